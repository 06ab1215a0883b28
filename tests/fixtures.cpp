#include "fixtures.h"

#include <QMutex>
#include <QMutexLocker>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

QMutex logMutex;
QStringList capturedMessages;
QtMessageHandler previousHandler = nullptr;

void CaptureMessage(QtMsgType, const QMessageLogContext &, const QString &message) {
    QMutexLocker lock(&logMutex);
    capturedMessages.append(message);
}

} // namespace

LogCapture::LogCapture() {
    clear();
    previousHandler = qInstallMessageHandler(CaptureMessage);
}

LogCapture::~LogCapture() {
    qInstallMessageHandler(previousHandler);
}

QStringList LogCapture::messages() const {
    QMutexLocker lock(&logMutex);
    return capturedMessages;
}

void LogCapture::clear() {
    QMutexLocker lock(&logMutex);
    capturedMessages.clear();
}

StdoutCapture::StdoutCapture() {
    std::fflush(stdout);
    char pattern[] = "/tmp/brenvik-stdout-XXXXXX";
    captureFd_ = mkstemp(pattern);
    path_ = pattern;
    savedStdout_ = dup(1);
    dup2(captureFd_, 1);
}

StdoutCapture::~StdoutCapture() {
    std::fflush(stdout);
    dup2(savedStdout_, 1);
    close(savedStdout_);
    close(captureFd_);
    unlink(path_.c_str());
}

std::string StdoutCapture::text() {
    std::fflush(stdout);
    std::ifstream file(path_);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

void FakeBackendTest::SetUp() {
    auto fake = std::make_unique<FakeBackend>();
    fake_ = fake.get();
    previous_ = Platform::InstallBackend(std::move(fake));
    usbDeviceState = InitialUsbDeviceState();
    Platform::SetLastError(ERROR_SUCCESS);
}

void FakeBackendTest::TearDown() {
    EXPECT_TRUE(fake_->allocationErrors.empty());
    EXPECT_EQ(fake_->transferErrors, std::vector<std::string>{});
    usbDeviceState = InitialUsbDeviceState();
    Platform::InstallBackend(std::move(previous_));
}

void FakeBackendTest::ExpectBalancedAllocations() const {
    EXPECT_EQ(fake_->LiveAllocations(), 0u);
    EXPECT_TRUE(fake_->allocationErrors.empty());
}

void InstallSimulated(const SimulatedDeviceSettings &settings) {
    Platform::InstallBackend(CreateSimulatedBackend(settings));
    usbDeviceState = InitialUsbDeviceState();
}

std::vector<FakeDevice> FakeDevices(int count) {
    std::vector<FakeDevice> devices(static_cast<size_t>(count));
    for (int index = 0; index < count; ++index) {
        devices[size_t(index)].path = "\\\\?\\fake#" + std::to_string(index);
    }
    return devices;
}
