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
      inFlight_(inFlight), times_(settings.exchangeDurations),
      firstSubmissions_(times_ != nullptr ? inFlight : 0) {
    if (settings.transferLength != 0) {
        checker_.StartAt(0);
    }
}

RunResult RunLedger::Finish() {
    const std::chrono::nanoseconds span = end_ - start_;
    std::chrono::nanoseconds completed = span;
    const uint32_t done = result_.exchangesDone;
    if (Failed() && times_ != nullptr) {
        completed = done == 0 ? std::chrono::nanoseconds(0) : times_[done - 1] - start_;
        result_.failureWaitSeconds = Seconds(span - completed);
    }
    result_.elapsedSeconds = Seconds(completed);
    result_.megabytesPerSecond =
        Failed() && done == 0 ? 0
                              : RateInMegabytesPerSecond(completedBytes_, result_.elapsedSeconds);
    result_.lineMegabytesPerSecond = RateInMegabytesPerSecond(result_.bytesReceived, Seconds(span));
    ConvertTimes();
    return Report();
}

void RunLedger::ConvertTimes() {
    if (times_ == nullptr) {
        return;
    }
    const uint32_t done = result_.exchangesDone;
    std::chrono::nanoseconds *intervals = settings_.replyIntervals;
    if (intervals != nullptr) {
        std::chrono::nanoseconds previous = start_;
        for (uint32_t exchange = 0; exchange < done; ++exchange) {
            intervals[exchange] = times_[exchange] - previous;
            previous = times_[exchange];
        }
    }
    // Backwards: the reply whose time an exchange's submission is comes earlier, so it still
    // holds its time when it is read.
    for (uint32_t exchange = done; exchange-- > 0;) {
        times_[exchange] -=
            exchange >= inFlight_ ? times_[exchange - inFlight_] : firstSubmissions_[exchange];
    }
}

RunResult RunLedger::Report() {
    ReportRun(state_, result_, inFlight_, view_, log_);
    return result_;
}
