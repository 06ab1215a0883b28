#include "throughput_run.h"

#include "command_packet.h"
#include "winusb_device.h"

#include <string>
#include <vector>

double RateInMegabytesPerSecond(uint64_t bytesReceived, double elapsedSeconds) {
    return double(bytesReceived) / elapsedSeconds / 1024 / 1024;
}

QString FormatResultLine(uint64_t bytesSent, uint64_t bytesReceived, double megabytesPerSecond) {
    return QString("send: %1,recived: %2,speed: %3 MB/s \n")
        .arg(qulonglong(bytesSent))
        .arg(qulonglong(bytesReceived))
        .arg(megabytesPerSecond);
}

RunResult RunExchanges(UsbDeviceState &state, const RunSettings &settings,
                       const MonotonicClock &clock, const ViewTextSink &view,
                       const UsbLogSink &log) {
    Log(log, LogStyle::Literal, std::to_string(settings.replySize));
    CommandPacket packet = BuildCommandPacket(settings.replySize);
    std::vector<UCHAR> receiveBuffer(kReceiveLength);
    ReplyChecker checker(settings.check, ULONG(packet.replySizeUnits) * 256);
    RunResult result;

    const std::chrono::nanoseconds start = clock.Now();
    std::chrono::nanoseconds exchangeStart = start;
    for (uint32_t exchange = 0; exchange < settings.exchanges; ++exchange) {
        ULONG replyBytes = 0;
        state.lastResult = WriteToBulkEndpoint(state.winUsbHandle, &state.pipeId.pipeOutId,
                                               reinterpret_cast<UCHAR *>(&packet), kCommandLength);
        if (!state.lastResult) {
            result.failure = TransferFailure(TransferStep::CommandWrite, exchange);
            break;
        }
        result.bytesSent += kCommandLength;
        state.lastResult = ReadFromBulkEndpoint(state.winUsbHandle, &state.pipeId.pipeInId,
                                                receiveBuffer.data(), kReceiveLength, &replyBytes);
        result.bytesReceived += replyBytes;
        if (!state.lastResult) {
            result.failure = TransferFailure(TransferStep::ReplyRead, exchange);
            break;
        }
        if (settings.check != ReplyCheck::None &&
            !checker.Check(receiveBuffer.data(), replyBytes, &result.failure)) {
            result.failure.exchange = exchange + 1;
            break;
        }
        ++result.exchangesDone;
        if (settings.exchangeDurations != nullptr) {
            const std::chrono::nanoseconds now = clock.Now();
            settings.exchangeDurations[exchange] = now - exchangeStart;
            exchangeStart = now;
        }
        if (settings.progressInterval != 0 &&
            result.exchangesDone % settings.progressInterval == 0) {
            settings.progress(result.exchangesDone);
        }
    }
    const std::chrono::nanoseconds end = clock.Now();

    result.elapsedSeconds = std::chrono::duration<double>(end - start).count();
    result.megabytesPerSecond =
        RateInMegabytesPerSecond(result.bytesReceived, result.elapsedSeconds);
    ReportRun(state, result, view, log);
    return result;
}

void ReportRun(UsbDeviceState &state, RunResult &result, const ViewTextSink &view,
               const UsbLogSink &log) {
    if (result.failure.kind != FailureKind::None) {
        result.failed = true;
        // The window's two messages name the step only; a reply check says what it found.
        const bool transferFailed = !IsReplyCheckFailure(result.failure.kind);
        result.failureMessage = !transferFailed ? DescribeFailure(result.failure)
                                : result.failure.step == TransferStep::CommandWrite
                                    ? QString::fromUtf8("获取WriteToBulkEndpoint句柄错误")
                                    : QString::fromUtf8("获取ReadFromBulkEndpoint句柄错误");
        Log(log, transferFailed ? LogStyle::Literal : LogStyle::Formatted,
            result.failureMessage.toStdString());
        ClearStallAndRelease(state, result.failure, log);
        view(result.failureMessage.toStdString() + "\r\n");
    }
    view(FormatResultLine(result.bytesSent, result.bytesReceived, result.megabytesPerSecond)
             .toStdString());
}
