// What both runs keep: the opening (the logged size, the command, the reply check), each
// exchange's count and duration, and the closing (elapsed time, rate, the report).
#pragma once

#include "throughput_run.h"

#include <chrono>

class RunLedger {
  public:
    // Logs the reply size and builds the command and the reply check for it. A run that keeps
    // `exchangesInFlight` exchanges in flight may leave as many replies owed when it fails.
    RunLedger(UsbDeviceState &state, const RunSettings &settings, const MonotonicClock &clock,
              const ViewTextSink &view, const UsbLogSink &log, uint32_t exchangesInFlight = 1);

    const CommandPacket &Packet() const { return packet_; }

    // The timed span starts here; so does the first exchange's duration.
    void Start() {
        start_ = clock_.Now();
        previousEnd_ = start_;
    }

    void CommandSent() { result_.bytesSent += kCommandLength; }
    void ReplyRead(ULONG bytes) { result_.bytesReceived += bytes; }
    void Fail(const RunFailure &failure) { result_.failure = failure; }
    bool Failed() const { return result_.failure.kind != FailureKind::None; }

    // Exchange `exchange` (0-based) has its reply: the check, then the count, the duration (from
    // the previous exchange's end) and the progress. False, with the failure kept, when the reply
    // failed its check. Inline: it runs in the timed loop.
    bool ReplyTaken(uint32_t exchange, const UCHAR *reply, ULONG bytes) {
        if (settings_.check != ReplyCheck::None &&
            !checker_.Check(reply, bytes, &result_.failure)) {
            result_.failure.exchange = exchange + 1;
            return false;
        }
        ++result_.exchangesDone;
        if (settings_.exchangeDurations != nullptr) {
            const std::chrono::nanoseconds now = clock_.Now();
            settings_.exchangeDurations[exchange] = now - previousEnd_;
            previousEnd_ = now;
        }
        if (settings_.progressInterval != 0 &&
            result_.exchangesDone % settings_.progressInterval == 0) {
            settings_.progress(result_.exchangesDone);
        }
        return true;
    }

    // The timed span ends here, before whatever the run still does to clean up.
    void Stop() { end_ = clock_.Now(); }

    // The elapsed time and the rate from Start to Stop, then Report.
    RunResult Finish();
    // ReportRun on the figures as they are: the failure to the log and the view, the stall mend,
    // the drain and the release, then the result line.
    RunResult Report();

  private:
    UsbDeviceState &state_;
    const RunSettings &settings_;
    const MonotonicClock &clock_;
    const ViewTextSink &view_;
    const UsbLogSink &log_;
    uint32_t exchangesInFlight_;
    CommandPacket packet_;
    ReplyChecker checker_;
    RunResult result_;
    std::chrono::nanoseconds start_{0};
    std::chrono::nanoseconds end_{0};
    std::chrono::nanoseconds previousEnd_{0};
};
