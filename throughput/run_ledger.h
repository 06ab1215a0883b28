// What both runs keep: the opening (the logged size, the command, the reply check), each
// exchange's count and time, and the closing (the split of the time, the rate, the latencies,
// the report).
#pragma once

#include "throughput_run.h"

#include <chrono>
#include <vector>

class RunLedger {
  public:
    // Logs the reply size and builds the command and the reply check for it. The run submits
    // `inFlight` exchanges at its start and each later one as soon as the reply `inFlight`
    // exchanges before it has been taken, so that reply's time is the later one's submission; a
    // run that fails may leave as many replies owed.
    RunLedger(UsbDeviceState &state, const RunSettings &settings, const MonotonicClock &clock,
              const ViewTextSink &view, const UsbLogSink &log, uint32_t inFlight = 1);

    const CommandPacket &Packet() const { return packet_; }
    ReplyChecker &Checker() { return checker_; }

    // The timed span starts here; so does the first exchange's latency.
    void Start() {
        start_ = clock_.Now();
        if (!firstSubmissions_.empty()) {
            firstSubmissions_[0] = start_;
        }
    }
    // Exchange `exchange`, one of the first `inFlight`, is about to be submitted.
    void Submitting(uint32_t exchange) {
        if (times_ != nullptr) {
            firstSubmissions_[exchange] = clock_.Now();
        }
    }

    void CommandSent() { result_.bytesSent += kCommandLength; }
    void Sent(ULONG bytes) { result_.bytesSent += bytes; }
    void ReplyRead(ULONG bytes) { result_.bytesReceived += bytes; }
    void Fail(const RunFailure &failure) { result_.failure = failure; }
    bool Failed() const { return result_.failure.kind != FailureKind::None; }

    // Exchange `exchange` (0-based) has its reply: the check, then the count, the time and the
    // progress. False, with the failure kept, when the reply failed its check. Inline: it runs
    // in the timed loop.
    bool ReplyTaken(uint32_t exchange, const UCHAR *reply, ULONG bytes) {
        if (settings_.check != ReplyCheck::None &&
            !checker_.Check(reply, bytes, &result_.failure)) {
            result_.failure.exchange = exchange + 1;
            return false;
        }
        return Done(exchange);
    }
    // Exchange `exchange` is done without a reply to check (mode out): the count, the time and
    // the progress.
    bool Done(uint32_t exchange) {
        ++result_.exchangesDone;
        completedBytes_ = settings_.rateOfSentBytes ? result_.bytesSent : result_.bytesReceived;
        if (times_ != nullptr) {
            times_[exchange] = clock_.Now();
        }
        if (settings_.progressInterval != 0 &&
            result_.exchangesDone % settings_.progressInterval == 0) {
            settings_.progress(result_.exchangesDone);
        }
        return true;
    }

    // A failure found once the transfers were done (the device's counters): the run's figures
    // become those of the `done` exchanges before it, which moved `completedBytes`.
    void FailAfterwards(const RunFailure &failure, uint32_t done, uint64_t completedBytes) {
        result_.failure = failure;
        result_.exchangesDone = done;
        completedBytes_ = completedBytes;
    }

    // The timed span ends here, before whatever the run still does to clean up.
    void Stop() { end_ = clock_.Now(); }

    // The figures from Start to Stop and the recorded times, then Report.
    RunResult Finish();
    // ReportRun on the figures as they are: the failure to the log and the view, the stall mend,
    // the drain and the release, then the result line.
    RunResult Report();

  private:
    // The reply times become latencies and intervals.
    void ConvertTimes();

    UsbDeviceState &state_;
    const RunSettings &settings_;
    const MonotonicClock &clock_;
    const ViewTextSink &view_;
    const UsbLogSink &log_;
    CommandPacket packet_;
    ReplyChecker checker_;
    RunResult result_;
    uint64_t completedBytes_ = 0;
    const uint32_t inFlight_;
    std::chrono::nanoseconds *const times_;
    // Allocated before the timed span, only when the times are recorded.
    std::vector<std::chrono::nanoseconds> firstSubmissions_;
    std::chrono::nanoseconds start_{0};
    std::chrono::nanoseconds end_{0};
};
