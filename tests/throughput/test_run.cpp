#include "command_packet.h"
#include "fixtures.h"
#include "open_sequence.h"
#include "queued_run.h"
#include "throughput_run.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <map>

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

TEST(CommandPacket, ByteOneIsTheLowByteOfSizeOver256) {
    const struct {
        int size;
        UCHAR units;
    } cases[] = {{512, 2},    {1024, 4}, {2048, 8},  {4096, 16},  {8192, 32},
                 {10240, 40}, {600, 2},  {65536, 0}, {-512, 254}, {0, 0}};
    for (const auto &c : cases) {
        CommandPacket packet = BuildCommandPacket(c.size);
        const auto *bytes = reinterpret_cast<const UCHAR *>(&packet);
        EXPECT_EQ(bytes[1], c.units) << c.size;
        for (int index = 0; index < 64; ++index) {
            if (index != 1) {
                EXPECT_EQ(bytes[index], 0) << c.size << " byte " << index;
            }
        }
    }
}

class RunTest : public FakeBackendTest {
  protected:
    void OpenDevice() {
        fake().devices = FakeDevices(1);
        StdoutCapture out;
        ASSERT_EQ(OpenDeviceSequence(state, DiscardView, usbLog), 1);
        log.clear();
        fake().calls.clear();
    }
    RunResult Run(int size, std::vector<nanoseconds> readings) {
        RunSettings settings;
        settings.replySize = size;
        ScriptedClock clock(std::move(readings));
        return RunExchanges(state, settings, clock, CollectInto(view), usbLog);
    }
    QString view;
};

TEST_F(RunTest, CompleteRunsGiveTheResultLineOfTheWorkedExamples) {
    const struct {
        int size;
        milliseconds elapsed;
        const char *line;
    } cases[] = {
        {1024, milliseconds(250), "send: 64000,recived: 1024000,speed: 3.90625 MB/s \n"},
        {10240, milliseconds(700), "send: 64000,recived: 10240000,speed: 13.9509 MB/s \n"},
        {512, milliseconds(0), "send: 64000,recived: 512000,speed: inf MB/s \n"},
    };
    for (const auto &c : cases) {
        OpenDevice();
        view.clear();
        RunResult result = Run(c.size, {milliseconds(5), milliseconds(5) + c.elapsed});
        EXPECT_EQ(view, c.line);
        EXPECT_EQ(log.messages(), QStringList{QString::number(c.size)});
        EXPECT_EQ(fake().CallCount("WinUsb_WritePipe"), 1000u);
        EXPECT_EQ(fake().CallCount("WinUsb_ReadPipe"), 1000u);
        EXPECT_EQ(fake().lastCommandByte1, c.size / 256);
        EXPECT_FALSE(result.failed);
        EXPECT_EQ(result.exchangesDone, 1000u);
        ReleaseDevice(state);
    }
}

TEST_F(RunTest, NothingReceivedInNoTimeIsNotANumber) {
    OpenDevice();
    fake().replyLength = 0;
    Run(512, {milliseconds(1)});
    EXPECT_EQ(view, "send: 64000,recived: 0,speed: nan MB/s \n");
}

TEST_F(RunTest, FirstFailedWriteEndsTheRunWithItsPartialLine) {
    OpenDevice();
    fake().failWriteNumber = 500;
    RunResult result = Run(1024, {milliseconds(0), milliseconds(125)});
    EXPECT_EQ(view, QString::fromUtf8("获取WriteToBulkEndpoint句柄错误\r\n") +
                        "send: 32000,recived: 512000,speed: 3.90625 MB/s \n");
    EXPECT_EQ(log.messages(),
              (QStringList{"1024", QString::fromUtf8("获取WriteToBulkEndpoint句柄错误")}));
    EXPECT_EQ(fake().CallCount("WinUsb_WritePipe"), 501u);
    // And the drain's one read, which finds nothing owed.
    EXPECT_EQ(fake().CallCount("WinUsb_ReadPipe"), 501u);
    EXPECT_TRUE(result.failed);
    EXPECT_EQ(result.failure.error, fake().transferError);
    EXPECT_EQ(result.exchangesDone, 500u);
    // Released, latch included, so the next click opens again.
    EXPECT_EQ(state.winUsbHandle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(state.deviceHandle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(state.deviceInfoSet, nullptr);
    EXPECT_EQ(fake().OpenFiles() + fake().OpenInterfaces() + fake().LiveSets(), 0u);
}

TEST_F(RunTest, FailedReadCountsWhatItReportedAndEndsTheRun) {
    OpenDevice();
    fake().failReadNumber = 10;
    fake().bytesOnFailedRead = 100;
    Run(512, {milliseconds(0), milliseconds(1)});
    EXPECT_EQ(view,
              QString::fromUtf8("获取ReadFromBulkEndpoint句柄错误\r\n") +
                  FormatResultLine(11 * 64, 10 * 512 + 100, (10 * 512 + 100) / 0.001 / 1048576));
    EXPECT_EQ(fake().CallCount("WinUsb_WritePipe"), 11u);
}

TEST_F(RunTest, ExchangeDurationsAreRecordedWithoutChangingTheResult) {
    OpenDevice();
    std::vector<nanoseconds> readings;
    for (int reading = 0; reading <= 4; ++reading) {
        readings.push_back(milliseconds(reading * reading));
    }
    std::vector<nanoseconds> durations;
    std::vector<nanoseconds> intervals;
    ExchangeRecorder recorder;
    recorder.eachExchange = [&](const ExchangeTiming &timing) {
        durations.push_back(timing.latency);
        intervals.push_back(timing.interval);
    };
    RunSettings settings;
    settings.replySize = 512;
    settings.exchanges = 3;
    settings.recorder = &recorder;
    ScriptedClock clock(readings);
    RunResult result = RunExchanges(state, settings, clock, DiscardView, usbLog);
    EXPECT_EQ(durations,
              (std::vector<nanoseconds>{milliseconds(1), milliseconds(3), milliseconds(5)}));
    // One at a time, each exchange starts as the reply before it is taken.
    EXPECT_EQ(intervals, durations);
    EXPECT_EQ(result.bytesReceived, 3u * 512);
    EXPECT_DOUBLE_EQ(result.elapsedSeconds, 0.016);
}

RunResult RunWithQueue(uint32_t queueDepth, const RunSettings &settings,
                       const MonotonicClock &clock, const ViewTextSink &view,
                       const UsbLogSink &log) {
    return queueDepth == 1
               ? RunExchanges(usbDeviceState, settings, clock, view, log)
               : RunQueuedExchanges(usbDeviceState, settings, queueDepth, clock, view, log);
}

// Both loops: a failed run's time is split where its last good reply was taken, while the
// window's line keeps every byte over the whole run.
TEST_F(RunTest, AFailedRunsTimeIsSplitAtItsLastGoodReply) {
    for (uint32_t queueDepth : {1u, 2u}) {
        SCOPED_TRACE(testing::Message() << "queue " << queueDepth);
        OpenDevice();
        fake().failReadNumber = fake().reads + 3;
        fake().bytesOnFailedRead = 100;
        ExchangeRecorder recorder;
        RunSettings settings;
        settings.replySize = 512;
        settings.exchanges = 10;
        settings.recorder = &recorder;
        // The start (with a queue, its first submissions), three replies, then the failure.
        std::vector<nanoseconds> readings(queueDepth == 1 ? 1 : 1 + queueDepth, milliseconds(0));
        for (int reading : {1, 2, 3, 303}) {
            readings.push_back(milliseconds(reading));
        }
        view.clear();
        const RunResult result =
            RunWithQueue(queueDepth, settings, ScriptedClock(readings), CollectInto(view), usbLog);
        EXPECT_TRUE(result.failed);
        EXPECT_EQ(result.exchangesDone, 3u);
        EXPECT_EQ(result.bytesReceived, 3u * 512 + 100);
        EXPECT_DOUBLE_EQ(result.elapsedSeconds, 0.003);
        EXPECT_DOUBLE_EQ(result.failureWaitSeconds, 0.3);
        EXPECT_DOUBLE_EQ(result.megabytesPerSecond, RateInMegabytesPerSecond(3 * 512, 0.003));
        EXPECT_TRUE(view.endsWith(FormatResultLine(4 * 64, 3 * 512 + 100,
                                                   RateInMegabytesPerSecond(3 * 512 + 100, 0.303))))
            << view.toStdString();
    }
}

// Both loops: the stop flag is looked at between exchanges, and the run then ends as a failed
// run ends, with nothing left in flight and the device released.
TEST_F(RunTest, AStopAskedForEndsTheRunAtTheNextExchangeAsAFailedRunEnds) {
    const struct {
        uint32_t queueDepth;
        uint32_t stopAfter; // exchanges done when the stop is asked for; 0: before the run
    } cases[] = {{1, 5}, {4, 5}, {4, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "queue " << c.queueDepth << ", after " << c.stopAfter);
        OpenDevice();
        fake().abortedPipes.clear();
        std::atomic<bool> stop{c.stopAfter == 0};
        RunSettings settings;
        settings.replySize = 512;
        settings.exchanges = 100;
        settings.stop = &stop;
        settings.progressInterval = 1;
        settings.progress = [&stop, &c](uint32_t done) {
            if (done == c.stopAfter) {
                stop = true;
            }
        };
        view.clear();
        const RunResult result = RunWithQueue(
            c.queueDepth, settings, ScriptedClock({milliseconds(0)}), CollectInto(view), usbLog);
        EXPECT_TRUE(result.failed);
        EXPECT_EQ(result.failure.kind, FailureKind::Interrupted);
        EXPECT_EQ(result.exchangesDone, c.stopAfter);
        EXPECT_EQ(result.failure.exchange, c.stopAfter + 1);
        EXPECT_EQ(result.bytesSent, c.stopAfter * 64u);
        EXPECT_EQ(result.bytesReceived, c.stopAfter * 512u);
        EXPECT_EQ(
            result.failureMessage,
            QString("interrupted at exchange %1: the run was asked to stop").arg(c.stopAfter + 1));
        EXPECT_TRUE(view.startsWith(result.failureMessage + "\r\n")) << view.toStdString();
        // A queue's transfers in flight are aborted; then, as after any failure, the replies
        // still owed are drained before the release (the drain's last read is aborted).
        std::vector<UCHAR> aborted =
            c.queueDepth > 1 ? std::vector<UCHAR>{0x01, 0x81} : std::vector<UCHAR>{};
        aborted.push_back(0x81);
        EXPECT_EQ(fake().abortedPipes, aborted);
        EXPECT_EQ(fake().owedReplies, 0);
        EXPECT_TRUE(fake().resetPipes.empty());
        EXPECT_EQ(fake().PendingTransfers(), 0u);
        EXPECT_EQ(state.winUsbHandle, INVALID_HANDLE_VALUE);
        EXPECT_EQ(fake().OpenFiles() + fake().OpenInterfaces() + fake().LiveSets(), 0u);
    }
}

// The endpoint's GET_STATUS tells a stall from the other failures that WinUSB also reports as
// ERROR_GEN_FAILURE; only a stall resets a pipe, and every failure but a gone device drains.
TEST_F(RunTest, AStalledPipeIsResetBeforeTheReleaseAndNoOtherFailureResetsOne) {
    enum Status { Halted, NotHalted, Unreadable, NotAsked };
    const struct {
        bool write;
        DWORD error;
        Status status;
        FailureKind kind;
        std::vector<UCHAR> resets;
    } cases[] = {
        {false, ERROR_GEN_FAILURE, Halted, FailureKind::Stall, {0x81}},
        {true, ERROR_GEN_FAILURE, Halted, FailureKind::Stall, {0x01}},
        // A CRC error or babble on Windows.
        {false, ERROR_GEN_FAILURE, NotHalted, FailureKind::Other, {}},
        {true, ERROR_GEN_FAILURE, Unreadable, FailureKind::Other, {}},
        {false, ERROR_SEM_TIMEOUT, NotAsked, FailureKind::Timeout, {}},
        {true, ERROR_DEVICE_NOT_CONNECTED, NotAsked, FailureKind::DeviceGone, {}},
        {false, ERROR_BAD_COMMAND, NotAsked, FailureKind::DeviceGone, {}},
        {false, ERROR_FILE_NOT_FOUND, NotAsked, FailureKind::DeviceGone, {}},
        {true, ERROR_NO_SUCH_DEVICE, NotAsked, FailureKind::DeviceGone, {}},
        {false, ERROR_IO_DEVICE, NotAsked, FailureKind::Other, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.write ? "write " : "read ") << c.error);
        OpenDevice();
        fake().resetPipes.clear();
        fake().controlRequests.clear();
        fake().controlAnswers.clear();
        if (c.status == Halted || c.status == NotHalted) {
            fake().controlAnswers.push_back(EndpointStatus(c.status == Halted));
        }
        if (c.write) {
            fake().failWriteNumber = fake().writes + 7;
        } else {
            fake().failReadNumber = fake().reads + 7;
        }
        fake().transferError = c.error;
        const RunResult result = Run(512, {milliseconds(0)});
        EXPECT_EQ(result.failure.kind, c.kind);
        EXPECT_EQ(result.failure.step,
                  c.write ? TransferStep::CommandWrite : TransferStep::ReplyRead);
        EXPECT_EQ(result.failure.exchange, 8u);
        EXPECT_EQ(result.failure.error, c.error);
        EXPECT_EQ(fake().resetPipes, c.resets);
        std::vector<std::string> expected;
        if (c.status != NotAsked) {
            expected.push_back("WinUsb_ControlTransfer");
            ASSERT_EQ(fake().controlRequests.size(), 1u);
            const WINUSB_SETUP_PACKET &getStatus = fake().controlRequests[0].setup;
            EXPECT_EQ(getStatus.RequestType, 0x82);
            EXPECT_EQ(getStatus.Request, 0);
            EXPECT_EQ(getStatus.Value, 0);
            EXPECT_EQ(getStatus.Index, c.write ? 0x01 : 0x81);
            EXPECT_EQ(getStatus.Length, 2);
        }
        if (!c.resets.empty()) {
            expected.push_back("WinUsb_ResetPipe");
        }
        // The drain's read finds nothing owed, and is aborted.
        if (c.kind != FailureKind::DeviceGone) {
            expected.push_back("WinUsb_AbortPipe");
        }
        for (const char *release : {"CloseHandle", "WinUsb_Free", "SetupDiDestroyDeviceInfoList"}) {
            expected.push_back(release);
        }
        EXPECT_EQ(fake().CallsWithoutTransfers(), expected);
        EXPECT_EQ(log.messages().size(), 2);
        fake().failWriteNumber = fake().failReadNumber = -1;
    }
}

TEST_F(RunTest, AFailedResetIsLoggedAndTheRunEndsAsItWould) {
    OpenDevice();
    fake().failReadNumber = 2;
    fake().controlAnswers.push_back(EndpointStatus(true));
    fake().resetPipeError = ERROR_DEVICE_NOT_CONNECTED;
    const RunResult result = Run(512, {milliseconds(0), milliseconds(1)});
    EXPECT_EQ(log.messages(),
              (QStringList{"512", QString::fromUtf8("获取ReadFromBulkEndpoint句柄错误"),
                           R"("WinUsb_ResetPipe Error 1167")"}));
    EXPECT_EQ(result.failure.error, ERROR_GEN_FAILURE);
    EXPECT_EQ(result.exchangesDone, 2u);
    EXPECT_EQ(fake().OpenFiles() + fake().OpenInterfaces() + fake().LiveSets(), 0u);
}

TEST_F(RunTest, RepliesThatFailTheirCheckEndTheRunAndSayWhatCame) {
    const struct {
        ReplyCheck check;
        std::map<int, ULONG> lengths;
        std::map<int, ULONG> corrupt;
        FailureKind kind;
        const char *message;
    } cases[] = {
        {ReplyCheck::Length,
         {{3, 256}},
         {},
         FailureKind::ShortReply,
         "short-reply at exchange 4, reply read: the reply had 256 bytes, 512 were asked for"},
        {ReplyCheck::Pattern,
         {{2, 1024}},
         {},
         FailureKind::LongReply,
         "long-reply at exchange 3, reply read: the reply had 1024 bytes, 512 were asked for"},
        // The corrupt byte is the second of its word.
        {ReplyCheck::Pattern,
         {},
         {{5, 101}},
         FailureKind::DataMismatch,
         "data-mismatch at exchange 6, reply read: byte 100 of the reply starts the word 0x"},
        {ReplyCheck::Length, {}, {{5, 101}}, FailureKind::None, nullptr},
        {ReplyCheck::None, {{3, 256}}, {}, FailureKind::None, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(FailureKindName(c.kind));
        OpenDevice();
        fake().replyLengths.clear();
        for (const auto &entry : c.lengths) {
            fake().replyLengths[fake().reads + entry.first] = entry.second;
        }
        fake().corruptWordAt.clear();
        for (const auto &entry : c.corrupt) {
            fake().corruptWordAt[fake().reads + entry.first] = entry.second;
        }
        RunSettings settings;
        settings.replySize = 512;
        settings.check = c.check;
        settings.exchanges = 10;
        view.clear();
        const RunResult result = RunExchanges(state, settings, ScriptedClock({milliseconds(0)}),
                                              CollectInto(view), usbLog);
        EXPECT_EQ(result.failure.kind, c.kind);
        EXPECT_EQ(result.failed, c.kind != FailureKind::None);
        if (c.kind == FailureKind::DataMismatch) {
            EXPECT_EQ(result.failure.receivedWord, result.failure.expectedWord ^ 0xFF00);
        }
        if (c.message != nullptr) {
            EXPECT_TRUE(result.failureMessage.startsWith(c.message))
                << result.failureMessage.toStdString();
            EXPECT_TRUE(view.startsWith(result.failureMessage + "\r\n")) << view.toStdString();
            EXPECT_EQ(result.failure.error, ERROR_SUCCESS);
            // The device did nothing wrong on the bus: no pipe is reset.
            EXPECT_TRUE(fake().resetPipes.empty());
            EXPECT_EQ(state.winUsbHandle, INVALID_HANDLE_VALUE);
        }
        ReleaseDevice(state);
    }
}

TEST(ResultLine, RateIsFormattedAsQStringArgOfADouble) {
    EXPECT_EQ(FormatResultLine(64000, 1000, 1234567.0),
              "send: 64000,recived: 1000,speed: 1.23457e+06 MB/s \n");
    EXPECT_EQ(FormatResultLine(64000, 1000, 0.00001),
              "send: 64000,recived: 1000,speed: 1e-05 MB/s \n");
    EXPECT_TRUE(std::isinf(RateInMegabytesPerSecond(1, 0)));
    EXPECT_TRUE(std::isnan(RateInMegabytesPerSecond(0, 0)));
}

} // namespace
