#include "keep_going.h"

#include <thread>

namespace {

double Seconds(std::chrono::nanoseconds duration) {
    return std::chrono::duration<double>(duration).count();
}

bool Stopped(const std::atomic<bool> *stop) {
    return stop != nullptr && stop->load(std::memory_order_relaxed);
}

// Adds a stretch's figures to the run's, the rate's bytes as its own rate and time give them.
void Add(const RunResult &stretch, RunResult *total, double *completedMegabytes) {
    total->bytesSent += stretch.bytesSent;
    total->bytesReceived += stretch.bytesReceived;
    total->exchangesDone += stretch.exchangesDone;
    total->cpuMeasured = stretch.cpuMeasured;
    total->cpuUserSeconds += stretch.cpuUserSeconds;
    total->cpuSystemSeconds += stretch.cpuSystemSeconds;
    *completedMegabytes += stretch.megabytesPerSecond * stretch.elapsedSeconds;
}

} // namespace

RunResult RunKeepingGoing(const KeepGoingRun &run, FailureTally *tally) {
    const SteadyClock clock;
    tally->present = true;
    RunResult total;
    double completedMegabytes = 0;
    // The deadline is known once the first stretch has set the recorder's start.
    std::chrono::nanoseconds deadline = std::chrono::nanoseconds::max();
    std::chrono::nanoseconds lastFailure{0};
    std::chrono::nanoseconds remaining = run.duration;
    for (;;) {
        const RunResult stretch = run.runFor(remaining);
        Add(stretch, &total, &completedMegabytes);
        if (deadline == std::chrono::nanoseconds::max()) {
            deadline = run.recorder->Started() + run.duration;
            lastFailure = run.recorder->Started();
        }
        if (!stretch.failed) {
            break;
        }
        if (stretch.failure.kind == FailureKind::Interrupted) {
            total.failed = true;
            total.failure = stretch.failure;
            total.failure.exchange = total.exchangesDone + 1;
            total.failureMessage = stretch.failureMessage;
            break;
        }
        const std::chrono::nanoseconds failedAt = run.recorder->Ended();
        tally->Count(stretch.failure.kind);
        tally->longestWithoutFailure =
            std::max(tally->longestWithoutFailure, failedAt - lastFailure);
        lastFailure = failedAt;
        run.recorder->Failure(failedAt);
        if (run.failed) {
            run.failed(stretch, failedAt - run.recorder->Started());
        }
        bool reopened = false;
        while (!Stopped(run.stop) && clock.Now() < deadline) {
            if (run.reopen()) {
                reopened = true;
                break;
            }
            std::this_thread::sleep_for(kReopenRetry);
        }
        const std::chrono::nanoseconds now = clock.Now();
        if (!reopened) {
            // The device did not come back in time, or a signal came: the run ends here.
            run.recorder->End(now);
            if (Stopped(run.stop)) {
                total.failed = true;
                total.failure = InterruptionAt(total.exchangesDone);
            }
            break;
        }
        remaining = deadline - now;
        if (remaining.count() <= 0) {
            run.recorder->End(now);
            break;
        }
    }
    const std::chrono::nanoseconds end = run.recorder->Ended();
    tally->longestWithoutFailure = std::max(tally->longestWithoutFailure, end - lastFailure);
    run.recorder->CloseTimeline();
    total.elapsedSeconds = Seconds(end - run.recorder->Started());
    total.megabytesPerSecond =
        total.elapsedSeconds > 0 ? completedMegabytes / total.elapsedSeconds : 0;
    total.lineMegabytesPerSecond =
        RateInMegabytesPerSecond(total.bytesReceived, total.elapsedSeconds);
    return total;
}
