// What both runs keep: the opening (the logged size, the command, the reply check), each
// exchange's count and time, and the closing (the split of the time, the rate, the latencies,
// the report).
#pragma once

#include "process_cpu_time.h"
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
        if (recorder_ != nullptr) {
            cpuAtStart_ = ReadProcessCpuTime();
        }
        start_ = clock_.Now();
        lastReply_ = start_;
        if (recorder_ != nullptr) {
            submissions_[0] = start_;
            deadline_ = settings_.duration.count() > 0 ? start_ + settings_.duration
                                                       : std::chrono::nanoseconds::max();
            recorder_->Begin(start_);
        }
    }
    // Exchange `exchange`, one of the first `inFlight`, is about to be submitted.
    void Submitting(uint32_t exchange) {
        if (recorder_ != nullptr) {
            submissions_[exchange] = clock_.Now();
        }
    }
    // A timed run's time is up: no exchange is to be submitted any more.
    bool Expired() const { return expired_; }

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
        return Done(bytes);
    }
    // The oldest exchange is done, having moved `bytes`, without a reply to check (mode out):
    // the count, the time and the progress.
    bool Done(ULONG bytes) {
        ++result_.exchangesDone;
        completedBytes_ = settings_.rateOfSentBytes ? result_.bytesSent : result_.bytesReceived;
        if (recorder_ != nullptr) {
            const std::chrono::nanoseconds now = clock_.Now();
            // The slot held this exchange's submission and now holds that of the exchange
            // `inFlight` later, which goes out as this reply is taken.
            std::chrono::nanoseconds &submission = submissions_[slot_];
            recorder_->Exchange(now - submission, now, bytes);
            submission = now;
            slot_ = slot_ + 1 == inFlight_ ? 0 : slot_ + 1;
            lastReply_ = now;
            expired_ = now >= deadline_;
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
    void Stop() {
        end_ = clock_.Now();
        if (recorder_ != nullptr) {
            cpuAtStop_ = ReadProcessCpuTime();
        }
    }

    // The figures from Start to Stop, the recorder closed, then Report.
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
    CommandPacket packet_;
    ReplyChecker checker_;
    RunResult result_;
    uint64_t completedBytes_ = 0;
    const uint32_t inFlight_;
    ExchangeRecorder *const recorder_;
    // The submission times of the exchanges in flight, by slot; allocated before the timed span,
    // only for a recorder.
    std::vector<std::chrono::nanoseconds> submissions_;
    uint32_t slot_ = 0;
    bool expired_ = false;
    std::chrono::nanoseconds deadline_ = std::chrono::nanoseconds::max();
    std::chrono::nanoseconds lastReply_{0};
    ProcessCpuTime cpuAtStart_;
    ProcessCpuTime cpuAtStop_;
    std::chrono::nanoseconds start_{0};
    std::chrono::nanoseconds end_{0};
};
