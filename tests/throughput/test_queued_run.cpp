// The queued loop on the fake, whose transfers end only when waited for and in the order a test
// scripts: what is in flight when, in which order replies are taken, and what a failure leaves.
#include "fixtures.h"
#include "open_sequence.h"
#include "queued_run.h"

#include <algorithm>

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

class QueuedRunTest : public FakeBackendTest {
  protected:
    void SetUp() override {
        FakeBackendTest::SetUp();
        fake().devices = FakeDevices(1);
        StdoutCapture out;
        ASSERT_EQ(OpenDeviceSequence(state, DiscardView, usbLog), 1);
        log.clear();
        fake().calls.clear();
    }
    RunResult Run(uint32_t queueDepth, uint32_t exchanges, ReplyCheck check = ReplyCheck::Pattern) {
        RunSettings settings;
        settings.replySize = 512;
        settings.exchanges = exchanges;
        settings.check = check;
        return RunQueuedExchanges(state, settings, queueDepth, ScriptedClock({milliseconds(0)}),
                                  CollectInto(view), usbLog);
    }
    // The transfer calls in order, one letter each: W write, R read, G a result waited for.
    std::string Transfers() {
        std::string letters;
        for (const std::string &call : fake().calls) {
            if (call == "WinUsb_WritePipe") {
                letters += 'W';
            } else if (call == "WinUsb_ReadPipe") {
                letters += 'R';
            } else if (call == "WinUsb_GetOverlappedResult") {
                letters += 'G';
            }
        }
        return letters;
    }
    void ExpectNothingLeft() {
        EXPECT_EQ(fake().PendingTransfers(), 0u);
        EXPECT_EQ(fake().OpenFiles() + fake().OpenInterfaces(), 0u);
    }

    QString view;
};

TEST_F(QueuedRunTest, KeepsTheQueueFullAndTakesEachReplyBeforeItsSlotGoesAgain) {
    const RunResult result = Run(3, 5);
    EXPECT_FALSE(result.failed);
    EXPECT_EQ(result.exchangesDone, 5u);
    EXPECT_EQ(result.bytesSent, 5u * 64);
    EXPECT_EQ(result.bytesReceived, 5u * 512);
    // Three exchanges go out at once; each reply taken sends the next exchange in its slot.
    EXPECT_EQ(Transfers(), "WRWRWR"
                           "GGWR"
                           "GGWR"
                           "GG"
                           "GG"
                           "GG");
    EXPECT_EQ(fake().lastCommandByte1, 2);
    EXPECT_TRUE(fake().abortedPipes.empty());
    EXPECT_EQ(fake().PendingTransfers(), 0u);
    EXPECT_EQ(view, FormatResultLine(5 * 64, 5 * 512, result.megabytesPerSecond));
}

TEST_F(QueuedRunTest, AQueueDeeperThanTheRunSubmitsEachExchangeOnce) {
    for (uint32_t exchanges : {0u, 1u, 3u}) {
        fake().calls.clear();
        const RunResult result = Run(kMostQueuedExchanges, exchanges);
        EXPECT_FALSE(result.failed);
        EXPECT_EQ(result.exchangesDone, exchanges);
        EXPECT_EQ(fake().CallCount("WinUsb_WritePipe"), exchanges);
        EXPECT_EQ(fake().CallCount("WinUsb_ReadPipe"), exchanges);
        EXPECT_EQ(fake().PendingTransfers(), 0u);
    }
}

TEST_F(QueuedRunTest, RepliesAreTakenInOrderWhateverOrderTheTransfersEndIn) {
    fake().completionOrder = {"R3", "W1", "R1", "R2", "W3"};
    const RunResult result = Run(4, 8);
    EXPECT_FALSE(result.failed) << result.failureMessage.toStdString();
    EXPECT_EQ(result.exchangesDone, 8u);
    ASSERT_GE(fake().ended.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(fake().ended.begin(), fake().ended.begin() + 6),
              (std::vector<std::string>{"R3", "W1", "R1", "R2", "W3", "W0"}));
}

TEST_F(QueuedRunTest, LatencyRunsFromEachSubmissionAndTheIntervalFromTheReplyBefore) {
    std::vector<nanoseconds> latencies(3);
    std::vector<nanoseconds> intervals(3);
    RunSettings settings;
    settings.replySize = 512;
    settings.exchanges = 3;
    settings.exchangeDurations = latencies.data();
    settings.replyIntervals = intervals.data();
    // Start, the two first submissions, the three replies taken, end; the third exchange goes
    // out as the first reply is taken.
    const ScriptedClock clock({milliseconds(10), milliseconds(10), milliseconds(11),
                               milliseconds(14), milliseconds(15), milliseconds(19),
                               milliseconds(19)});
    const RunResult result = RunQueuedExchanges(state, settings, 2, clock, DiscardView, usbLog);
    EXPECT_EQ(latencies,
              (std::vector<nanoseconds>{milliseconds(4), milliseconds(4), milliseconds(5)}));
    EXPECT_EQ(intervals,
              (std::vector<nanoseconds>{milliseconds(4), milliseconds(1), milliseconds(4)}));
    EXPECT_DOUBLE_EQ(result.elapsedSeconds, 0.009);
}

struct FailureCase {
    const char *name;
    void (*script)(FakeBackend &fake); // in terms of the 21st exchange, number 20
    FailureKind kind;
    TransferStep step;
    DWORD error;
    uint64_t bytesSent;
    uint64_t bytesReceived;
    std::vector<UCHAR> resets;
};

void PrintTo(const FailureCase &failure, std::ostream *out) {
    *out << failure.name;
}

class QueuedRunFailureTest : public QueuedRunTest,
                             public testing::WithParamInterface<FailureCase> {};

// Exchange 21 of 100 fails while 8 are in flight: everything behind it is aborted and collected,
// and the figures count the 20 exchanges before it and what exchange 21 itself moved.
TEST_P(QueuedRunFailureTest, EndsWithEverythingAbortedCollectedAndCountedUpToTheFailure) {
    const FailureCase &c = GetParam();
    c.script(fake());
    const RunResult result = Run(8, 100);
    EXPECT_TRUE(result.failed);
    EXPECT_EQ(result.exchangesDone, 20u);
    EXPECT_EQ(result.failure.exchange, 21u);
    EXPECT_EQ(result.failure.kind, c.kind);
    EXPECT_EQ(result.failure.step, c.step);
    EXPECT_EQ(result.failure.error, c.error);
    EXPECT_EQ(result.bytesSent, c.bytesSent);
    EXPECT_EQ(result.bytesReceived, c.bytesReceived);
    EXPECT_EQ(fake().abortedPipes, (std::vector<UCHAR>{0x01, 0x81}));
    EXPECT_EQ(fake().resetPipes, c.resets);
    // Nothing was submitted after the failure, and what was in flight was all collected.
    EXPECT_LE(fake().writes, 28);
    ExpectNothingLeft();
    const std::vector<std::string> calls = fake().CallsWithoutTransfers();
    std::vector<std::string> ending = {"WinUsb_AbortPipe", "WinUsb_AbortPipe"};
    if (!c.resets.empty()) {
        ending.push_back("WinUsb_ResetPipe");
    }
    for (const char *release : {"CloseHandle", "WinUsb_Free", "SetupDiDestroyDeviceInfoList"}) {
        ending.push_back(release);
    }
    EXPECT_EQ(calls, ending);
    EXPECT_TRUE(view.endsWith(
        FormatResultLine(c.bytesSent, c.bytesReceived, result.lineMegabytesPerSecond)));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, QueuedRunFailureTest,
    testing::Values(FailureCase{"ReadStalls",
                                [](FakeBackend &fake) {
                                    fake.failReadNumber = 20;
                                    fake.bytesOnFailedRead = 100;
                                },
                                FailureKind::Stall,
                                TransferStep::ReplyRead,
                                ERROR_GEN_FAILURE,
                                21 * 64,
                                20 * 512 + 100,
                                {0x81}},
                    FailureCase{"WriteFails",
                                [](FakeBackend &fake) {
                                    fake.failWriteNumber = 20;
                                    fake.transferError = ERROR_IO_DEVICE;
                                },
                                FailureKind::Other,
                                TransferStep::CommandWrite,
                                ERROR_IO_DEVICE,
                                20 * 64,
                                20 * 512,
                                {}},
                    FailureCase{"WriteSubmissionRefused",
                                [](FakeBackend &fake) {
                                    fake.failWriteNumber = 20;
                                    fake.failuresAtSubmission = true;
                                    fake.transferError = ERROR_DEVICE_NOT_CONNECTED;
                                },
                                FailureKind::DeviceGone,
                                TransferStep::CommandWrite,
                                ERROR_DEVICE_NOT_CONNECTED,
                                20 * 64,
                                20 * 512,
                                {}},
                    FailureCase{"ReadSubmissionRefused",
                                [](FakeBackend &fake) {
                                    fake.failReadNumber = 20;
                                    fake.failuresAtSubmission = true;
                                    fake.transferError = ERROR_NOT_ENOUGH_MEMORY;
                                },
                                FailureKind::Other,
                                TransferStep::ReplyRead,
                                ERROR_NOT_ENOUGH_MEMORY,
                                21 * 64,
                                20 * 512,
                                {}},
                    // The device goes silent: every read from the 21st on ends at its own time-out.
                    FailureCase{"TimeOutBehindAFullQueue",
                                [](FakeBackend &fake) { fake.silentFromRead = 20; },
                                FailureKind::Timeout,
                                TransferStep::ReplyRead,
                                ERROR_SEM_TIMEOUT,
                                21 * 64,
                                20 * 512,
                                {}},
                    FailureCase{"ShortReply",
                                [](FakeBackend &fake) { fake.replyLengths[20] = 256; },
                                FailureKind::ShortReply,
                                TransferStep::ReplyRead,
                                ERROR_SUCCESS,
                                21 * 64,
                                20 * 512 + 256,
                                {}},
                    FailureCase{"WrongWord",
                                [](FakeBackend &fake) { fake.corruptWordAt[20] = 508; },
                                FailureKind::DataMismatch,
                                TransferStep::ReplyRead,
                                ERROR_SUCCESS,
                                21 * 64,
                                21 * 512,
                                {}}),
    [](const testing::TestParamInfo<FailureCase> &info) { return std::string(info.param.name); });

} // namespace
