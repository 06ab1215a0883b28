// A timed run that goes on after a failure (--keep-going): each failure is counted and marked in
// its bucket, the device is opened again (waiting for it while it is gone), and the run goes on
// with the time that is left, into the same recorder.
#pragma once

#include "statistics.h"
#include "throughput_run.h"

#include <atomic>
#include <chrono>
#include <functional>

struct KeepGoingRun {
    // Runs until a failure or the end of `remaining`; the device is open.
    std::function<RunResult(std::chrono::nanoseconds remaining)> runFor;
    // Opens the device again after a failed stretch; false while it cannot be opened.
    std::function<bool()> reopen;
    // Told of each failure that the run goes on after.
    std::function<void(const RunResult &stretch, std::chrono::nanoseconds at)> failed;
    ExchangeRecorder *recorder = nullptr;
    std::chrono::nanoseconds duration{0};
    const std::atomic<bool> *stop = nullptr;
};

// How long to wait before trying again to open a device that has gone.
constexpr std::chrono::milliseconds kReopenRetry(100);

// The stretches' figures as one run's: their bytes and exchanges added up, the rate over the
// whole run; failed only when interrupted. Closes the recorder's timeline.
RunResult RunKeepingGoing(const KeepGoingRun &run, FailureTally *tally);
