#include "run_failure.h"

#include "owed_replies.h"
#include "winusb_device.h"

FailureKind KindOfTransferError(DWORD error) {
    switch (error) {
    case ERROR_SEM_TIMEOUT:
        return FailureKind::Timeout;
    case ERROR_GEN_FAILURE:
        return FailureKind::Stall;
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_NO_SUCH_DEVICE:
    case ERROR_BAD_COMMAND:
        return FailureKind::DeviceGone;
    default:
        return FailureKind::Other;
    }
}

bool IsReplyCheckFailure(FailureKind kind) {
    return kind == FailureKind::ShortReply || kind == FailureKind::LongReply ||
           kind == FailureKind::DataMismatch;
}

bool IsTransferFailure(FailureKind kind) {
    return kind != FailureKind::None && kind != FailureKind::Interrupted &&
           !IsReplyCheckFailure(kind);
}

const char *TransferStepName(TransferStep step) {
    return step == TransferStep::CommandWrite ? "command write" : "reply read";
}

RunFailure TransferFailure(TransferStep step, uint32_t exchangeIndex) {
    return TransferFailure(step, exchangeIndex, Platform::GetLastError());
}

RunFailure TransferFailure(TransferStep step, uint32_t exchangeIndex, DWORD error) {
    RunFailure failure;
    failure.error = error;
    failure.kind = KindOfTransferError(failure.error);
    failure.step = step;
    failure.exchange = exchangeIndex + 1;
    return failure;
}

RunFailure InterruptionAt(uint32_t exchangeIndex) {
    RunFailure failure;
    failure.kind = FailureKind::Interrupted;
    failure.exchange = exchangeIndex + 1;
    return failure;
}

QString DescribeFailure(const RunFailure &failure) {
    if (failure.kind == FailureKind::Interrupted) {
        return QString("interrupted at exchange %1: the run was asked to stop")
            .arg(failure.exchange);
    }
    QString text = QString("%1 at exchange %2, %3: ")
                       .arg(QLatin1String(FailureKindName(failure.kind)))
                       .arg(failure.exchange)
                       .arg(QLatin1String(TransferStepName(failure.step)));
    switch (failure.kind) {
    case FailureKind::ShortReply:
    case FailureKind::LongReply:
        return text + QString("the reply had %1 bytes, %2 were asked for")
                          .arg(failure.receivedBytes)
                          .arg(failure.askedBytes);
    case FailureKind::DataMismatch:
        if (failure.sinkHalted) {
            return text + QString("the device's sink halted its OUT endpoint, as gadget zero's "
                                  "does on data off its pattern");
        }
        if (failure.foundByDevice) {
            return text + QString("the device's sink counted %1 bad words, the first at byte %2 "
                                  "of the stream (byte %3 of this transfer)")
                              .arg(failure.badWords)
                              .arg(failure.deviceOffset)
                              .arg(failure.mismatchOffset);
        }
        return text + QString("byte %1 of the reply starts the word 0x%2, expected 0x%3")
                          .arg(failure.mismatchOffset)
                          .arg(failure.receivedWord, 8, 16, QLatin1Char('0'))
                          .arg(failure.expectedWord, 8, 16, QLatin1Char('0'));
    default:
        break;
    }
    const char *name = ErrorName(failure.error);
    return text + QString("error %1%2")
                      .arg(failure.error)
                      .arg(name ? QString(" (%1)").arg(QLatin1String(name)) : QString());
}

void EndFailedRun(UsbDeviceState &state, RunFailure &failure, uint32_t exchangesInFlight,
                  const UsbLogSink &log) {
    const UCHAR pipe =
        failure.step == TransferStep::CommandWrite ? state.pipeId.pipeOutId : state.pipeId.pipeInId;
    if (failure.error == ERROR_GEN_FAILURE) {
        bool halted = false;
        const bool asked = QueryEndpointHalted(state.winUsbHandle, pipe, &halted);
        failure.kind = asked && halted ? FailureKind::Stall : FailureKind::Other;
    }
    if (failure.kind == FailureKind::Stall) {
        ResetBulkEndpoint(state.winUsbHandle, pipe, log);
    }
    if (failure.kind != FailureKind::DeviceGone) {
        DrainOwedReplies(state, {exchangesInFlight + 1, kDrainAfterFailure});
    }
    ReleaseDevice(state);
}
