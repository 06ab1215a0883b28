// The figures derived from runs once they are over, never inside a timed span.
#pragma once

#include "exchange_recorder.h"
#include "throughput_run.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

struct LatencyFigures {
    bool present = false; // false when no exchange was done
    double meanUs = 0;
    double p50Us = 0;
    double p99Us = 0;
    double maxUs = 0;
};

// Percentiles by nearest rank: the smallest duration that at least p % of the exchanges do not
// exceed, within 1 % (the histogram's bucket); the mean and the max are exact.
LatencyFigures SummarizeLatency(const LatencyHistogram &durations);

// A stretch of consecutive timeline buckets whose rate fell below the threshold's fraction of
// the median bucket rate.
struct SlowSpan {
    std::chrono::nanoseconds start{0}; // from the run's start
    std::chrono::nanoseconds length{0};
    size_t firstBucket = 0; // 0-based
    size_t buckets = 0;
    double lowestMegabytesPerSecond = 0;
};

// What a run that goes on after its failures (--keep-going) counts of them.
struct FailureTally {
    bool present = false;
    uint32_t total = 0;
    // Per class, in the order they were first seen.
    std::vector<std::pair<FailureKind, uint32_t>> counts;
    // From the start, or a failure, to the next failure, or the end.
    std::chrono::nanoseconds longestWithoutFailure{0};

    void Count(FailureKind kind);
};

// What a timed run (--duration) adds to its record.
struct RunTimeline {
    bool present = false;
    std::chrono::nanoseconds bucketLength{0};
    std::vector<TimelineBucket> buckets;
    double medianMegabytesPerSecond = 0; // of the buckets
    double threshold = 0;                 // the fraction of the median below which a bucket is slow
    std::vector<SlowSpan> slowSpans;
};

struct RunRecord {
    int size = 0;
    uint32_t repeat = 0; // 1-based run among those of its size
    RunResult result;
    // From the submission of each exchange's command to the taking of its reply.
    LatencyFigures latency;
    // From one reply taken to the next (the first from the start): with a queue, what the
    // device and the bus give each exchange; without, the same as the latency.
    LatencyFigures interval;
    // The longest time without a completed reply, the failing wait included.
    QuietSpan longestQuiet;
    RunTimeline timeline;
    FailureTally failures;
};

double BucketMegabytesPerSecond(const TimelineBucket &bucket);
// The buckets' median rate and the stretches below `threshold` times it. A last bucket shorter
// than half the bucket length is too short to judge and is left out of both.
RunTimeline AnalyzeTimeline(const std::vector<TimelineBucket> &buckets,
                            std::chrono::nanoseconds bucketLength, double threshold);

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
