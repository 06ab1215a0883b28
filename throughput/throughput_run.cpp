#include "throughput_run.h"

#include "command_packet.h"
#include "winusb_device.h"

#include <QDebug>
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
                       const MonotonicClock &clock, const ViewTextSink &view) {
    qDebug() << settings.replySize;
    CommandPacket packet = BuildCommandPacket(settings.replySize);
    std::vector<UCHAR> receiveBuffer(kReceiveLength);
    const char *failure = nullptr;
    RunResult result;

    const std::chrono::nanoseconds start = clock.Now();
    std::chrono::nanoseconds exchangeStart = start;
    for (uint32_t exchange = 0; exchange < settings.exchanges; ++exchange) {
        ULONG replyBytes = 0;
        state.lastResult = WriteToBulkEndpoint(state.winUsbHandle, &state.pipeId.pipeOutId,
                                               reinterpret_cast<UCHAR *>(&packet), kCommandLength);
        if (!state.lastResult) {
            failure = "获取WriteToBulkEndpoint句柄错误";
            result.failureError = Platform::GetLastError();
            break;
        }
        result.bytesSent += kCommandLength;
        state.lastResult = ReadFromBulkEndpoint(state.winUsbHandle, &state.pipeId.pipeInId,
                                                receiveBuffer.data(), kReceiveLength, &replyBytes);
        result.bytesReceived += replyBytes;
        if (!state.lastResult) {
            failure = "获取ReadFromBulkEndpoint句柄错误";
            result.failureError = Platform::GetLastError();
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
    if (failure != nullptr) {
        result.failed = true;
        result.failureMessage = QString::fromUtf8(failure);
        qDebug() << failure;
        ReleaseDevice(state);
        view(result.failureMessage + "\r\n");
    }
    view(FormatResultLine(result.bytesSent, result.bytesReceived, result.megabytesPerSecond));
    return result;
}
