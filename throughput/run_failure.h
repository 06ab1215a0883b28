// What ended a run before its last exchange, in a form that says what happened.
#pragma once

#include "device_state.h"
#include "log_sink.h"

#include <QString>
#include <chrono>
#include <cstdint>

enum class FailureKind {
    None,
    Timeout,
    Stall,
    DeviceGone,
    ShortReply,
    LongReply,
    DataMismatch,
    // The run was asked to stop (RunSettings::stop) and ended at an exchange boundary.
    Interrupted,
    Other
};

enum class TransferStep { CommandWrite, ReplyRead };

struct RunFailure {
    FailureKind kind = FailureKind::None;
    uint32_t exchange = 0; // 1-based
    TransferStep step = TransferStep::ReplyRead;
    // The platform's last error of the failed transfer; ERROR_SUCCESS for a reply that arrived
    // but failed its check.
    DWORD error = ERROR_SUCCESS;
    // Short or long reply: what was asked for and what came.
    ULONG askedBytes = 0;
    ULONG receivedBytes = 0;
    // Data mismatch: the first wrong word, at its byte offset in the reply.
    ULONG mismatchOffset = 0;
    uint32_t expectedWord = 0;
    uint32_t receivedWord = 0;
    // Data mismatch that the device's sink found (its counters, mode out), rather than the host:
    // the first bad word's offset in the stream the host sent, and how many words were bad.
    bool foundByDevice = false;
    // Gadget zero's sink: it halts its OUT endpoint at the first byte off its pattern, which is
    // all it tells.
    bool sinkHalted = false;
    uint64_t deviceOffset = 0;
    uint64_t badWords = 0;
};

// WinUSB reports the end of a pipe's time-out as ERROR_SEM_TIMEOUT; a device that has gone as
// ERROR_DEVICE_NOT_CONNECTED, ERROR_FILE_NOT_FOUND, ERROR_NO_SUCH_DEVICE or, once its handle is
// stale, ERROR_BAD_COMMAND; and every other error of a read or write, a stall as much as a CRC
// error or babble, as ERROR_GEN_FAILURE. That one is Stall here until EndFailedRun has asked the
// endpoint whether it is halted.
FailureKind KindOfTransferError(DWORD error);

// A reply that arrived but failed its check, rather than a transfer that failed.
bool IsReplyCheckFailure(FailureKind kind);
// A transfer that failed, with the platform's error: neither a reply check nor an interruption.
bool IsTransferFailure(FailureKind kind);

// "timeout", "stall", "device-gone", "short-reply", "long-reply", "data-mismatch",
// "interrupted", "other"; "none" for FailureKind::None.
// Inline: saved results are read, and fuzzed, without the rest of the run.
inline const char *FailureKindName(FailureKind kind) {
    switch (kind) {
    case FailureKind::None:
        return "none";
    case FailureKind::Timeout:
        return "timeout";
    case FailureKind::Stall:
        return "stall";
    case FailureKind::DeviceGone:
        return "device-gone";
    case FailureKind::ShortReply:
        return "short-reply";
    case FailureKind::LongReply:
        return "long-reply";
    case FailureKind::DataMismatch:
        return "data-mismatch";
    case FailureKind::Interrupted:
        return "interrupted";
    case FailureKind::Other:
        break;
    }
    return "other";
}

// "command write", "reply read".
const char *TransferStepName(TransferStep step);

// The failure of the transfer that `step` of exchange `exchangeIndex` (0-based) just made, from
// the platform's last error (call it before anything else can change that error), or from
// `error`.
RunFailure TransferFailure(TransferStep step, uint32_t exchangeIndex);
RunFailure TransferFailure(TransferStep step, uint32_t exchangeIndex, DWORD error);
// The run stopped before taking the reply of exchange `exchangeIndex` (0-based).
RunFailure InterruptionAt(uint32_t exchangeIndex);

// One line for people: "stall at exchange 4, reply read: error 31 (ERROR_GEN_FAILURE)".
QString DescribeFailure(const RunFailure &failure);

// Replies still owed after a failed run are drained for at most this long; a later one is left to
// the next open's drain.
constexpr std::chrono::milliseconds kDrainAfterFailure{200};

// The end of every failed run, once the caller has collected every transfer it had in flight:
// - ERROR_GEN_FAILURE is settled by the endpoint's GET_STATUS: Stall when it reports the halt,
//   Other when it does not or cannot be asked, the same on every backend;
// - a stalled pipe is reset, so that the next open finds it usable (a failed reset is logged and
//   changes nothing else);
// - unless the device has gone, the replies it may still owe are drained: at most
//   exchangesInFlight + 1 reads (the last to find nothing) within kDrainAfterFailure;
// - the device is released.
void EndFailedRun(UsbDeviceState &state, RunFailure &failure, uint32_t exchangesInFlight,
                  const UsbLogSink &log);
