#include "run_ledger.h"

#include <string>

namespace {

CommandPacket LoggedPacket(const RunSettings &settings, const UsbLogSink &log) {
    Log(log, LogStyle::Literal, std::to_string(settings.replySize));
    return BuildCommandPacket(settings.replySize);
}

double Seconds(std::chrono::nanoseconds duration) {
    return std::chrono::duration<double>(duration).count();
}

} // namespace

RunLedger::RunLedger(UsbDeviceState &state, const RunSettings &settings,
                     const MonotonicClock &clock, const ViewTextSink &view, const UsbLogSink &log,
                     uint32_t inFlight)
    : state_(state), settings_(settings), clock_(clock), view_(view), log_(log),
      packet_(LoggedPacket(settings, log)),
      checker_(settings.check, settings.transferLength != 0
                                   ? settings.transferLength
                                   : ULONG(packet_.replySizeUnits) * kSizeUnit),
      inFlight_(inFlight), recorder_(settings.recorder),
      submissions_(recorder_ != nullptr ? inFlight : 0) {
    if (settings.transferLength != 0) {
        checker_.StartAt(0);
    }
}

RunResult RunLedger::Finish() {
    const std::chrono::nanoseconds span = end_ - start_;
    std::chrono::nanoseconds completed = span;
    const uint32_t done = result_.exchangesDone;
    if (Failed() && recorder_ != nullptr) {
        completed = lastReply_ - start_;
        result_.failureWaitSeconds = Seconds(span - completed);
    }
    result_.elapsedSeconds = Seconds(completed);
    result_.megabytesPerSecond =
        Failed() && done == 0 ? 0
                              : RateInMegabytesPerSecond(completedBytes_, result_.elapsedSeconds);
    result_.lineMegabytesPerSecond = RateInMegabytesPerSecond(result_.bytesReceived, Seconds(span));
    if (recorder_ != nullptr) {
        recorder_->End(end_);
        result_.cpuMeasured = true;
        result_.cpuUserSeconds = Seconds(cpuAtStop_.user - cpuAtStart_.user);
        result_.cpuSystemSeconds = Seconds(cpuAtStop_.system - cpuAtStart_.system);
    }
    return Report();
}

RunResult RunLedger::Report() {
    ReportRun(state_, result_, inFlight_, view_, log_);
    return result_;
}
