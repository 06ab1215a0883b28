#include "throughput_run.h"

#include "run_ledger.h"
#include "winusb_device.h"

#include <vector>

QString FormatResultLine(uint64_t bytesSent, uint64_t bytesReceived, double megabytesPerSecond) {
    return QString("send: %1,recived: %2,speed: %3 MB/s \n")
        .arg(qulonglong(bytesSent))
        .arg(qulonglong(bytesReceived))
        .arg(megabytesPerSecond);
}

RunResult RunExchanges(UsbDeviceState &state, const RunSettings &settings,
                       const MonotonicClock &clock, const ViewTextSink &view,
                       const UsbLogSink &log) {
    RunLedger ledger(state, settings, clock, view, log);
    CommandPacket packet = ledger.Packet();
    std::vector<UCHAR> receiveBuffer(kReceiveLength);

    const std::atomic<bool> *stop = settings.stop;
    ledger.Start();
    for (uint32_t exchange = 0; exchange < settings.exchanges && !ledger.Expired(); ++exchange) {
        if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
            ledger.Fail(InterruptionAt(exchange));
            break;
        }
        ULONG replyBytes = 0;
        state.lastResult = WriteToBulkEndpoint(state.winUsbHandle, &state.pipeId.pipeOutId,
                                               reinterpret_cast<UCHAR *>(&packet), kCommandLength);
        if (!state.lastResult) {
            ledger.Fail(TransferFailure(TransferStep::CommandWrite, exchange));
            break;
        }
        ledger.CommandSent();
        state.lastResult = ReadFromBulkEndpoint(state.winUsbHandle, &state.pipeId.pipeInId,
                                                receiveBuffer.data(), kReceiveLength, &replyBytes);
        ledger.ReplyRead(replyBytes);
        if (!state.lastResult) {
            ledger.Fail(TransferFailure(TransferStep::ReplyRead, exchange));
            break;
        }
        if (!ledger.ReplyTaken(exchange, receiveBuffer.data(), replyBytes)) {
            break;
        }
    }
    ledger.Stop();
    return ledger.Finish();
}

void ReportRun(UsbDeviceState &state, RunResult &result, uint32_t exchangesInFlight,
               const ViewTextSink &view, const UsbLogSink &log) {
    if (result.failure.kind != FailureKind::None) {
        result.failed = true;
        // The window's two messages name the step only; the others say what happened.
        const bool transferFailed = IsTransferFailure(result.failure.kind);
        result.failureMessage = !transferFailed ? DescribeFailure(result.failure)
                                : result.failure.step == TransferStep::CommandWrite
                                    ? QString::fromUtf8("获取WriteToBulkEndpoint句柄错误")
                                    : QString::fromUtf8("获取ReadFromBulkEndpoint句柄错误");
        Log(log, transferFailed ? LogStyle::Literal : LogStyle::Formatted,
            result.failureMessage.toStdString());
        EndFailedRun(state, result.failure, exchangesInFlight, log);
        view(result.failureMessage.toStdString() + "\r\n");
    }
    view(FormatResultLine(result.bytesSent, result.bytesReceived, result.lineMegabytesPerSecond)
             .toStdString());
}
