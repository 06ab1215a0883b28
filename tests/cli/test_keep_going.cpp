// A run that goes on after its failures, on scripted stretches: what is counted, when the device
// is opened again, and how the stretches add up.
#include "keep_going.h"

#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

using std::chrono::milliseconds;

// A stretch as the ledger runs one: the recorder begun and ended on the real clock, one exchange
// in between; the first `failing` stretches fail with `kind`.
struct ScriptedStretches {
    ExchangeRecorder recorder{milliseconds(100)};
    FailureKind kind = FailureKind::DeviceGone;
    int failing = 1;
    int run = 0;
    std::vector<std::chrono::nanoseconds> remainders;

    RunResult operator()(std::chrono::nanoseconds remaining) {
        remainders.push_back(remaining);
        const SteadyClock clock;
        recorder.Begin(clock.Now());
        std::this_thread::sleep_for(milliseconds(20));
        recorder.Exchange(milliseconds(1), clock.Now(), 512);
        RunResult result;
        result.exchangesDone = 1;
        result.bytesReceived = 512;
        result.elapsedSeconds = 0.02;
        result.megabytesPerSecond = RateInMegabytesPerSecond(512, 0.02);
        if (run++ < failing) {
            result.failed = true;
            result.failure.kind = kind;
        } else {
            std::this_thread::sleep_for(remaining - milliseconds(20));
        }
        recorder.End(clock.Now());
        return result;
    }
};

TEST(KeepGoing, AFailureIsCountedTheDeviceWaitedForAndTheRunGoesOnWithTheTimeLeft) {
    ScriptedStretches stretches;
    int opens = 0;
    KeepGoingRun run;
    run.runFor = [&stretches](std::chrono::nanoseconds left) { return stretches(left); };
    // Gone for two tries.
    run.reopen = [&opens] { return ++opens > 2; };
    std::vector<FailureKind> told;
    run.failed = [&told](const RunResult &stretch, std::chrono::nanoseconds) {
        told.push_back(stretch.failure.kind);
    };
    run.recorder = &stretches.recorder;
    run.duration = milliseconds(600);
    FailureTally tally;
    const RunResult result = RunKeepingGoing(run, &tally);

    EXPECT_FALSE(result.failed);
    EXPECT_EQ(result.exchangesDone, 2u);
    EXPECT_EQ(result.bytesReceived, 1024u);
    EXPECT_NEAR(result.elapsedSeconds, 0.6, 0.05);
    EXPECT_EQ(opens, 3);
    EXPECT_EQ(told, std::vector<FailureKind>{FailureKind::DeviceGone});
    EXPECT_EQ(tally.total, 1u);
    ASSERT_EQ(tally.counts.size(), 1u);
    EXPECT_EQ(tally.counts[0].first, FailureKind::DeviceGone);
    // After the failure at 20 ms: two retries of 100 ms, then the rest of the time.
    ASSERT_EQ(stretches.remainders.size(), 2u);
    EXPECT_NEAR(std::chrono::duration<double>(stretches.remainders[1]).count(), 0.38, 0.05);
    EXPECT_NEAR(std::chrono::duration<double>(tally.longestWithoutFailure).count(), 0.58, 0.05);
    uint32_t failures = 0;
    for (const TimelineBucket &bucket : stretches.recorder.Timeline()) {
        failures += bucket.failures;
    }
    EXPECT_EQ(failures, 1u);
    EXPECT_EQ(stretches.recorder.Timeline().front().failures, 1u);
}

// A device that does not come back ends the run at its time; a signal while waiting for it ends
// the run as interrupted.
TEST(KeepGoing, ADeviceThatStaysAwayEndsTheRunAtItsTimeAndASignalAtOnce) {
    for (const bool signalled : {false, true}) {
        SCOPED_TRACE(signalled ? "signalled" : "stays away");
        ScriptedStretches stretches;
        stretches.kind = FailureKind::Timeout;
        std::atomic<bool> stop{false};
        KeepGoingRun run;
        run.runFor = [&stretches](std::chrono::nanoseconds left) { return stretches(left); };
        run.reopen = [&stop, signalled] {
            stop.store(signalled);
            return false;
        };
        run.recorder = &stretches.recorder;
        run.duration = milliseconds(300);
        run.stop = &stop;
        FailureTally tally;
        const SteadyClock clock;
        const std::chrono::nanoseconds began = clock.Now();
        const RunResult result = RunKeepingGoing(run, &tally);
        const double took = std::chrono::duration<double>(clock.Now() - began).count();

        EXPECT_EQ(result.failed, signalled);
        EXPECT_EQ(result.failure.kind, signalled ? FailureKind::Interrupted : FailureKind::None);
        EXPECT_EQ(tally.total, 1u);
        EXPECT_EQ(stretches.remainders.size(), 1u);
        // A signal is seen after the retry's wait at the latest; a device that stays away is
        // waited for until the time is up.
        if (signalled) {
            EXPECT_LT(took, 0.25);
        } else {
            EXPECT_GE(took, 0.3);
            EXPECT_LT(took, 0.6);
        }
    }
}

} // namespace
