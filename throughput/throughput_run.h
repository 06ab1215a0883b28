// The measurement run: exchanges of one 64-byte command and one reply read, timed on a monotonic
// clock. Blocks for the whole run; GUI thread (or the CLI's one thread).
#pragma once

#include "command_packet.h"
#include "exchange_recorder.h"
#include "monotonic_clock.h"
#include "open_sequence.h"
#include "reply_check.h"

#include <atomic>
#include <cstdint>
#include <functional>

constexpr uint32_t kExchangesPerRun = 1000;
constexpr ULONG kCommandLength = 64;
constexpr ULONG kReceiveLength = 81920;

struct RunSettings {
    int replySize = 512;
    uint32_t exchanges = kExchangesPerRun;
    // When set, is fed each exchange's latency, from the submission of its command to the taking
    // of its reply, and its reply's time; the run reads the clock once per reply for it. A
    // failed run's split of its time (RunResult::failureWaitSeconds) needs these times.
    ExchangeRecorder *recorder = nullptr;
    // With a recorder, when above 0: no exchange is submitted once a reply has been taken this
    // long after the start; those in flight are collected, and the run ends complete.
    std::chrono::nanoseconds duration{0};
    // Called after every `progressInterval` exchanges, inside the timed span: keep it cheap.
    std::function<void(uint32_t exchangesDone)> progress;
    uint32_t progressInterval = 0;
    // What each reply must be for the run to go on; the window checks nothing.
    ReplyCheck check = ReplyCheck::None;
    // Once it holds true, the run ends at the next exchange boundary as a failed run ends, with
    // FailureKind::Interrupted. The window sets none.
    const std::atomic<bool> *stop = nullptr;
    // A version 2 mode's transfer length, which its checks expect; 0 for the classic reply of
    // replySize.
    ULONG transferLength = 0;
    // The rate is of the bytes sent (mode out), not of those received.
    bool rateOfSentBytes = false;
};

// A failed run's time is split in two: the completed exchanges' (elapsedSeconds, over which
// megabytesPerSecond is reckoned, the figures of the CLI's records) and the failing transfer's
// wait. The window's result line shows every byte over the whole timed span, as it always has.
struct RunResult {
    // With the failing exchange's command and whatever its reply read reported.
    uint64_t bytesSent = 0;
    uint64_t bytesReceived = 0;
    uint32_t exchangesDone = 0;
    // From the start to the last good reply; a complete run's is the whole timed span, and so is
    // a failed run's whose exchange times were not recorded.
    double elapsedSeconds = 0;
    // The completed exchanges' reply bytes over elapsedSeconds; 0 when none completed.
    double megabytesPerSecond = 0;
    // A failed run with recorded exchange times: from the last good reply (or the start) to the
    // failure. elapsedSeconds + failureWaitSeconds is the whole timed span.
    double failureWaitSeconds = 0;
    // With a recorder: the process's CPU time over the timed span.
    bool cpuMeasured = false;
    double cpuUserSeconds = 0;
    double cpuSystemSeconds = 0;
    // The result line's: bytesReceived over the whole timed span.
    double lineMegabytesPerSecond = 0;
    bool failed = false;
    // What the run wrote to the log and the view: the window's message for a failed transfer.
    QString failureMessage;
    RunFailure failure;
};

// 1 MB = 1024 x 1024 bytes; a zero elapsed time gives infinity or NaN, as IEEE arithmetic does.
// Inline: the results layer reads saved rates with it, without linking the run.
inline double RateInMegabytesPerSecond(uint64_t bytesReceived, double elapsedSeconds) {
    return double(bytesReceived) / elapsedSeconds / 1024 / 1024;
}
QString FormatResultLine(uint64_t bytesSent, uint64_t bytesReceived, double megabytesPerSecond);

// Runs on a device that OpenDeviceSequence has opened, one transfer at a time. The first failed
// transfer or reply check, or a stop asked for, ends the run: it is logged, a stalled pipe is
// reset, the device is released and the message goes to the view before the result line. The reply
// size is logged before the run starts, the failure message when it fails.
RunResult RunExchanges(UsbDeviceState &state, const RunSettings &settings,
                       const MonotonicClock &clock, const ViewTextSink &view,
                       const UsbLogSink &log);

// What ends a failed run: the message to the log and the view, EndFailedRun (the stall settled
// and mended, the replies still owed for up to `exchangesInFlight` commands drained, the
// release), then the result line, for both loops.
void ReportRun(UsbDeviceState &state, RunResult &result, uint32_t exchangesInFlight,
               const ViewTextSink &view, const UsbLogSink &log);
