// Shared fixtures: a fake or simulated backend installed for one test, the debug log and
// standard output captured.
#pragma once

#include "debug_log.h"
#include "device_model.h"
#include "device_state.h"
#include "fake_backend.h"
#include "monotonic_clock.h"
#include "open_sequence.h"

#include <QString>
#include <QStringList>
#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

// A UTF-16 literal of the platform's WCHAR: wchar_t on Windows, char16_t elsewhere.
#ifdef _WIN32
#define WIDE(text) L##text
#else
#define WIDE(text) u##text
#endif

inline void DiscardView(const std::string &) {}

// A view that appends what it is shown to `view`.
inline ViewTextSink CollectInto(QString &view) {
    return [&view](const std::string &text) { view += QString::fromStdString(text); };
}

// Collects every debug-log message as the default handler would print it.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    QStringList messages() const;
    void clear();
};

// Redirects file descriptor 1 into a temporary file for its lifetime. The file is binary, so
// the text is what the program wrote, without Windows' CR before each line break.
class StdoutCapture {
  public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;
    std::string text(); // what has been written so far

  private:
    int savedStdout_ = -1;
    int captureFd_ = -1;
    std::string path_;
};

// Every test starts from the process's initial USB state on a fresh fake.
class FakeBackendTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // Installs the fake as it is scripted now; tests script `fake` before calling this.
    FakeBackend &fake() { return *fake_; }
    void ExpectBalancedAllocations() const;

    UsbDeviceState &state = usbDeviceState;
    LogCapture log;
    // The window's sink, so that `log` and standard output receive what the window writes.
    const UsbLogSink usbLog = QtDebugLog(stdout);

  private:
    FakeBackend *fake_ = nullptr;
    std::unique_ptr<UsbBackend> previous_;
};

void InstallSimulated(const SimulatedDeviceSettings &settings);

// Fake devices with paths "\\?\fake#0", "\\?\fake#1", ...
std::vector<FakeDevice> FakeDevices(int count);

// The fake's answer to an endpoint's GET_STATUS: its halt bit.
FakeBackend::ControlAnswer EndpointStatus(bool halted);

// Hands out its readings in order and repeats the last one.
class ScriptedClock final : public MonotonicClock {
  public:
    explicit ScriptedClock(std::vector<std::chrono::nanoseconds> readings)
        : readings_(std::move(readings)) {}
    std::chrono::nanoseconds Now() const override {
        const std::chrono::nanoseconds reading = readings_[std::min(next_, readings_.size() - 1)];
        ++next_;
        return reading;
    }

  private:
    std::vector<std::chrono::nanoseconds> readings_;
    mutable size_t next_ = 0;
};
