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
        // What the open's drain did.
        fake().calls.clear();
        fake().abortedPipes.clear();
        fake().ended.clear();
        fake().timeoutPolicies.clear();
    }
    RunResult Run(uint32_t queueDepth, uint32_t exchanges, ReplyCheck check = ReplyCheck::Pattern) {
        RunSettings settings;
        settings.replySize = 512;
        settings.exchanges = exchanges;
        settings.check = check;
        return RunQueuedExchanges(state, settings, queueDepth, ScriptedClock({milliseconds(0)}),
                                  CollectInto(view), usbLog);
    }
    // The transfer calls in order, one letter each: W write, R read, G a result asked for (twice
    // for each transfer on the fake, which ends one only when it is waited for: before the wait
    // and after it).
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
                           "GGGGWR"
                           "GGGGWR"
                           "GGGG"
                           "GGGG"
                           "GGGG");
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
    std::vector<nanoseconds> latencies;
    std::vector<nanoseconds> intervals;
    ExchangeRecorder recorder;
    recorder.eachExchange = [&](const ExchangeTiming &timing) {
        latencies.push_back(timing.latency);
        intervals.push_back(timing.interval);
    };
    RunSettings settings;
    settings.replySize = 512;
    settings.exchanges = 3;
    settings.recorder = &recorder;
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

// The run bounds each transfer by its pipe's own time-out, which it clears for its span and sets
// again after it: every wait has a bound, none above that time-out.
TEST_F(QueuedRunTest, EachWaitIsBoundedByThePipesTimeOutWhichTheRunSetsAgain) {
    ReleaseDevice(state);
    OpenOptions options;
    options.transferTimeoutMs = 250;
    StdoutCapture out;
    ASSERT_EQ(OpenDeviceSequence(state, DiscardView, usbLog, options), 1);
    fake().timeoutPolicies.clear();
    fake().transferWaits.clear();
    fake().silentFromRead = fake().reads + 5;
    const RunResult result = Run(8, 100);
    EXPECT_EQ(result.failure.kind, FailureKind::Timeout);
    EXPECT_EQ(result.failure.exchange, 6u);
    EXPECT_EQ(fake().timeoutPolicies, (std::vector<ULONG>{0, 0, 250, 250}));
    ASSERT_FALSE(fake().transferWaits.empty());
    for (DWORD wait : fake().transferWaits) {
        EXPECT_GT(wait, 0u);
        EXPECT_LE(wait, 250u);
    }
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
    // Replies still owed once the device is released: none once drained, but those of a device
    // that has gone (not drained) or is silent (it answers no drain read either).
    int owedAfter;
};

void PrintTo(const FailureCase &failure, std::ostream *out) {
    *out << failure.name;
}

class QueuedRunFailureTest : public QueuedRunTest,
                             public testing::WithParamInterface<FailureCase> {};

// Exchange 21 of 100 fails while 8 are in flight: everything behind it is aborted and collected,
// the figures count the 20 exchanges before it and what exchange 21 itself moved, and the replies
// that the aborted reads leave owed are drained before the release.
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
    const bool drains = c.kind != FailureKind::DeviceGone;
    std::vector<UCHAR> aborted = {0x01, 0x81};
    if (drains) {
        aborted.push_back(0x81); // the drain's last read, which finds nothing
    }
    EXPECT_EQ(fake().abortedPipes, aborted);
    EXPECT_EQ(fake().resetPipes, c.resets);
    EXPECT_EQ(fake().owedReplies, c.owedAfter);
    // Nothing was submitted after the failure, and what was in flight was all collected.
    EXPECT_LE(fake().writes, 28);
    ExpectNothingLeft();
    // The pipes' own time-outs are cleared for the run and set again before the release.
    EXPECT_EQ(fake().timeoutPolicies,
              (std::vector<ULONG>{0, 0, kTransferTimeoutMs, kTransferTimeoutMs}));
    std::vector<std::string> calls = {"WinUsb_GetPipePolicy", "WinUsb_GetPipePolicy",
                                      "WinUsb_SetPipePolicy", "WinUsb_SetPipePolicy",
                                      "WinUsb_AbortPipe",     "WinUsb_AbortPipe",
                                      "WinUsb_SetPipePolicy", "WinUsb_SetPipePolicy"};
    if (c.error == ERROR_GEN_FAILURE) {
        calls.push_back("WinUsb_ControlTransfer");
    }
    if (!c.resets.empty()) {
        calls.push_back("WinUsb_ResetPipe");
    }
    if (drains) {
        calls.push_back("WinUsb_AbortPipe");
    }
    for (const char *release : {"CloseHandle", "WinUsb_Free", "SetupDiDestroyDeviceInfoList"}) {
        calls.push_back(release);
    }
    EXPECT_EQ(fake().CallsWithoutTransfers(), calls);
    EXPECT_TRUE(view.endsWith(
        FormatResultLine(c.bytesSent, c.bytesReceived, result.lineMegabytesPerSecond)));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, QueuedRunFailureTest,
    testing::Values(FailureCase{"ReadStalls",
                                [](FakeBackend &fake) {
                                    fake.failReadNumber = 20;
                                    fake.bytesOnFailedRead = 100;
                                    fake.controlAnswers.push_back(EndpointStatus(true));
                                },
                                FailureKind::Stall,
                                TransferStep::ReplyRead,
                                ERROR_GEN_FAILURE,
                                21 * 64,
                                20 * 512 + 100,
                                {0x81},
                                0},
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
                                {},
                                0},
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
                                {},
                                7},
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
                                {},
                                0},
                    // The device goes silent: the 21st read outlives its time-out, counted from
                    // when the 20th reply came.
                    FailureCase{"TimeOutBehindAFullQueue",
                                [](FakeBackend &fake) { fake.silentFromRead = 20; },
                                FailureKind::Timeout,
                                TransferStep::ReplyRead,
                                ERROR_SEM_TIMEOUT,
                                21 * 64,
                                20 * 512,
                                {},
                                8},
                    FailureCase{"ShortReply",
                                [](FakeBackend &fake) { fake.replyLengths[20] = 256; },
                                FailureKind::ShortReply,
                                TransferStep::ReplyRead,
                                ERROR_SUCCESS,
                                21 * 64,
                                20 * 512 + 256,
                                {},
                                0},
                    FailureCase{"WrongWord",
                                [](FakeBackend &fake) { fake.corruptWordAt[20] = 508; },
                                FailureKind::DataMismatch,
                                TransferStep::ReplyRead,
                                ERROR_SUCCESS,
                                21 * 64,
                                21 * 512,
                                {},
                                0}),
    [](const testing::TestParamInfo<FailureCase> &info) { return std::string(info.param.name); });

} // namespace

namespace {

// Both loops: once a reply is taken at or after the duration, nothing more is submitted; the
// exchanges in flight are collected, and the run ends complete with nothing left in flight.
TEST_F(QueuedRunTest, ATimedRunStopsSubmittingWhenItsTimeIsUpAndCollectsWhatIsInFlight) {
    for (uint32_t queueDepth : {1u, 4u}) {
        SCOPED_TRACE(testing::Message() << "queue " << queueDepth);
        ExchangeRecorder recorder;
        RunSettings settings;
        settings.replySize = 512;
        settings.exchanges = 1000;
        settings.recorder = &recorder;
        settings.duration = milliseconds(10);
        // The start and the first submissions at 0, then one reply a millisecond.
        std::vector<nanoseconds> readings(1 + (queueDepth == 1 ? 0 : queueDepth), nanoseconds(0));
        for (int reply = 1; reply <= 100; ++reply) {
            readings.push_back(milliseconds(reply));
        }
        const ScriptedClock clock(readings);
        const RunResult result =
            queueDepth == 1
                ? RunExchanges(state, settings, clock, DiscardView, usbLog)
                : RunQueuedExchanges(state, settings, queueDepth, clock, DiscardView, usbLog);
        EXPECT_FALSE(result.failed) << result.failureMessage.toStdString();
        // The tenth reply is taken at 10 ms; the three behind it in the queue still come.
        EXPECT_EQ(result.exchangesDone, 10u + (queueDepth - 1));
        EXPECT_EQ(recorder.Latencies().Count(), result.exchangesDone);
        EXPECT_EQ(fake().PendingTransfers(), 0u);
    }
}

} // namespace
