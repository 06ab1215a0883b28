// A run never starts on another run's replies: what a failed run leaves owed is drained before
// the release, and what comes later still by the next open's drain.
#include "fixtures.h"
#include "open_sequence.h"
#include "queued_run.h"

namespace {

using std::chrono::milliseconds;

class ResyncTest : public FakeBackendTest {
  protected:
    void Open() {
        StdoutCapture out;
        ASSERT_EQ(OpenDeviceSequence(state, DiscardView, usbLog), 1);
    }
    RunResult Run(uint32_t queueDepth, uint32_t exchanges) {
        RunSettings settings;
        settings.replySize = 512;
        settings.exchanges = exchanges;
        settings.check = ReplyCheck::Length;
        const ScriptedClock clock({milliseconds(0)});
        return queueDepth == 1
                   ? RunExchanges(state, settings, clock, DiscardView, usbLog)
                   : RunQueuedExchanges(state, settings, queueDepth, clock, DiscardView, usbLog);
    }
};

TEST_F(ResyncTest, TheRunAfterATimedOutOneTakesOnlyItsOwnReplies) {
    for (uint32_t queueDepth : {1u, 8u}) {
        SCOPED_TRACE(testing::Message() << "queue " << queueDepth);
        fake() = FakeBackend();
        fake().devices = FakeDevices(1);
        Open();
        // Exchange 5 times out: its reply, and with a queue those of the 7 commands behind it,
        // are owed when the run ends.
        fake().failReadNumber = fake().reads + 4;
        fake().transferError = ERROR_SEM_TIMEOUT;
        const RunResult timedOut = Run(queueDepth, 100);
        EXPECT_EQ(timedOut.failure.kind, FailureKind::Timeout);
        EXPECT_EQ(timedOut.exchangesDone, 4u);
        EXPECT_EQ(fake().owedReplies, 0);
        // Two replies come after that drain has ended, 1024 bytes each where 512 are asked for.
        fake().owedReplies = 2;
        fake().replyLengths[fake().reads] = 1024;
        fake().replyLengths[fake().reads + 1] = 1024;
        Open();
        const RunResult next = Run(queueDepth, 20);
        EXPECT_FALSE(next.failed) << next.failureMessage.toStdString();
        EXPECT_EQ(next.bytesReceived, 20u * 512);
        ReleaseDevice(state);
    }
}

} // namespace
