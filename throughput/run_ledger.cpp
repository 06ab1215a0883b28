#include "run_ledger.h"

#include <string>

namespace {

CommandPacket LoggedPacket(const RunSettings &settings, const UsbLogSink &log) {
    Log(log, LogStyle::Literal, std::to_string(settings.replySize));
    return BuildCommandPacket(settings.replySize);
}

} // namespace

RunLedger::RunLedger(UsbDeviceState &state, const RunSettings &settings,
                     const MonotonicClock &clock, const ViewTextSink &view, const UsbLogSink &log,
                     uint32_t exchangesInFlight)
    : state_(state), settings_(settings), clock_(clock), view_(view), log_(log),
      exchangesInFlight_(exchangesInFlight), packet_(LoggedPacket(settings, log)),
      checker_(settings.check, ULONG(packet_.replySizeUnits) * kSizeUnit) {}

RunResult RunLedger::Finish() {
    result_.elapsedSeconds = std::chrono::duration<double>(end_ - start_).count();
    result_.megabytesPerSecond =
        RateInMegabytesPerSecond(result_.bytesReceived, result_.elapsedSeconds);
    return Report();
}

RunResult RunLedger::Report() {
    ReportRun(state_, result_, exchangesInFlight_, view_, log_);
    return result_;
}
