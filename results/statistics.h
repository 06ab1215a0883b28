// The figures derived from runs once they are over, never inside a timed span.
#pragma once

#include "throughput_run.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

struct LatencyFigures {
    bool present = false; // false when no exchange was done
    double meanUs = 0;
    double p50Us = 0;
    double p99Us = 0;
    double maxUs = 0;
};

// Percentiles by nearest rank: the smallest duration that at least p % of the exchanges do not
// exceed. Sorts the `count` durations in place.
LatencyFigures SummarizeLatency(std::chrono::nanoseconds *durations, size_t count);

struct RunRecord {
    int size = 0;
    uint32_t repeat = 0; // 1-based run among those of its size
    RunResult result;
    // From the submission of each exchange's command to the taking of its reply.
    LatencyFigures latency;
    // From one reply taken to the next (the first from the start): with a queue, what the
    // device and the bus give each exchange; without, the same as the latency.
    LatencyFigures interval;
};

struct RateSummary {
    int size = 0;
    size_t runs = 0; // completed runs, which alone are summarized
    double minMegabytesPerSecond = 0;
    double medianMegabytesPerSecond = 0;
    double maxMegabytesPerSecond = 0;
    // Medians of the runs' own p50 and p99, over the completed runs that did exchanges.
    bool latencyPresent = false;
    double latencyP50MedianUs = 0;
    double latencyP99MedianUs = 0;
};

// One entry per size that has a completed run, in the order the sizes were first run. The median
// of an even count is the mean of the middle two.
std::vector<RateSummary> SummarizeRates(const std::vector<RunRecord> &runs);
