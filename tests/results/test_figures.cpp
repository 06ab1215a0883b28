// The arithmetic of the figures: latency percentiles, rate summaries and baseline ratios.
#include "baseline.h"
#include "statistics.h"

#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>
#include <optional>
#include <vector>

namespace {

LatencyHistogram HistogramOf(const std::vector<std::chrono::nanoseconds> &durations) {
    LatencyHistogram histogram;
    for (std::chrono::nanoseconds duration : durations) {
        histogram.Add(duration);
    }
    return histogram;
}

// Nearest rank within the 1 % the buckets allow; mean and max exact.
TEST(Latency, PercentilesAreByNearestRankWithinOnePercent) {
    using std::chrono::microseconds;
    std::vector<std::chrono::nanoseconds> hundred;
    for (int value = 100; value >= 1; --value) {
        hundred.push_back(microseconds(value));
    }
    struct Case {
        std::vector<std::chrono::nanoseconds> durations;
        double mean, p50, p99, max;
    };
    const Case cases[] = {
        {{microseconds(7)}, 7, 7, 7, 7},
        {{microseconds(4), microseconds(2)}, 3, 2, 4, 4},
        {{microseconds(5), microseconds(1), microseconds(3)}, 3, 3, 5, 5},
        {hundred, 50.5, 50, 99, 100},
        // Below 128 ns every nanosecond has its own bucket.
        {{std::chrono::nanoseconds(5), std::chrono::nanoseconds(100)}, 0.0525, 0.005, 0.1, 0.1},
    };
    for (const Case &item : cases) {
        const LatencyFigures figures = SummarizeLatency(HistogramOf(item.durations));
        SCOPED_TRACE(testing::Message() << item.durations.size() << " durations");
        EXPECT_TRUE(figures.present);
        EXPECT_DOUBLE_EQ(figures.meanUs, item.mean);
        EXPECT_NEAR(figures.p50Us, item.p50, item.p50 * 0.01);
        EXPECT_NEAR(figures.p99Us, item.p99, item.p99 * 0.01);
        EXPECT_DOUBLE_EQ(figures.maxUs, item.max);
    }
    EXPECT_FALSE(SummarizeLatency(LatencyHistogram()).present);
}

// Against the exact ranks of a spread from nanoseconds to an hour, in a histogram merged from
// two parts, and of the later part alone as the timeline's buckets take it.
TEST(Latency, HistogramStaysWithinOnePercentOverTheWholeRange) {
    std::vector<std::chrono::nanoseconds> durations;
    uint64_t value = 1;
    for (int index = 0; index < 20000; ++index) {
        value = value * 6364136223846793005ull + 1442695040888963407ull;
        const uint64_t upToAnHour = (value >> 22) % 3600000000000ull;
        durations.push_back(std::chrono::nanoseconds(1 + (upToAnHour >> (index % 40))));
    }
    LatencyHistogram first = HistogramOf({durations.begin(), durations.begin() + 7000});
    const LatencyHistogram earlier = first;
    first.Merge(HistogramOf({durations.begin() + 7000, durations.end()}));
    std::vector<std::chrono::nanoseconds> later(durations.begin() + 7000, durations.end());
    std::sort(later.begin(), later.end());
    const double laterMedian = double(later[(later.size() + 1) / 2 - 1].count());
    EXPECT_NEAR(first.PercentileSinceNanoseconds(earlier, 50), laterMedian, laterMedian * 0.01);
    std::sort(durations.begin(), durations.end());
    for (unsigned percent : {1u, 10u, 50u, 90u, 99u, 100u}) {
        const size_t rank = (percent * durations.size() + 99) / 100;
        const double exact = double(durations[rank - 1].count());
        EXPECT_NEAR(first.PercentileNanoseconds(percent), exact, exact * 0.01) << percent;
    }
    EXPECT_EQ(first.Max(), durations.back());
    EXPECT_EQ(first.Count(), durations.size());
}

RunRecord Record(int size, double rate, bool failed = false) {
    RunRecord record;
    record.size = size;
    record.result.megabytesPerSecond = rate;
    record.result.failed = failed;
    return record;
}

TEST(Rates, SummaryPerSizeOverCompletedRunsInTheOrderRun) {
    const std::vector<RateSummary> summaries =
        SummarizeRates({Record(1024, 8), Record(512, 3), Record(1024, 2), Record(512, 1),
                        Record(1024, 4), Record(1024, 6), Record(512, 100, true)});
    ASSERT_EQ(summaries.size(), 2u);
    EXPECT_EQ(summaries[0].size, 1024);
    EXPECT_EQ(summaries[0].runs, 4u);
    EXPECT_DOUBLE_EQ(summaries[0].minMegabytesPerSecond, 2);
    EXPECT_DOUBLE_EQ(summaries[0].medianMegabytesPerSecond, 5); // mean of the middle two
    EXPECT_DOUBLE_EQ(summaries[0].maxMegabytesPerSecond, 8);
    EXPECT_EQ(summaries[1].size, 512);
    EXPECT_EQ(summaries[1].runs, 2u);
    EXPECT_DOUBLE_EQ(summaries[1].maxMegabytesPerSecond, 3);
    EXPECT_TRUE(SummarizeRates({Record(512, 1, true)}).empty());
}

RateSummary Median(int size, double rate) {
    RateSummary summary;
    summary.size = size;
    summary.runs = 1;
    summary.medianMegabytesPerSecond = rate;
    return summary;
}

TEST(BaselineComparison, RatiosPerSizeAndTheVerdict) {
    const std::vector<RateSummary> current = {Median(512, 9), Median(1024, 18), Median(4096, 0)};
    const std::vector<RateSummary> baseline = {Median(4096, 0), Median(1024, 20), Median(512, 10),
                                               Median(8192, 40)};
    const BaselineComparison judged = CompareWithBaseline(current, baseline, "b.json", 0.9);
    ASSERT_EQ(judged.entries.size(), 3u);
    EXPECT_DOUBLE_EQ(judged.entries[0].ratio, 0.9);
    EXPECT_FALSE(judged.entries[0].below); // exactly at the minimum passes
    EXPECT_FALSE(judged.entries[1].below);
    EXPECT_TRUE(judged.entries[2].below); // 0 against 0 vouches for nothing
    EXPECT_EQ(judged.missingHere, std::vector<int>{8192});
    EXPECT_TRUE(judged.missingInBaseline.empty());
    EXPECT_TRUE(judged.Failed());

    EXPECT_FALSE(CompareWithBaseline(current, baseline, "b.json", std::nullopt).Failed());
    // Nothing in common: with a minimum, nothing vouches for the build either.
    const BaselineComparison apart =
        CompareWithBaseline({Median(256, 5)}, {Median(512, 5)}, "b.json", 0.5);
    EXPECT_TRUE(apart.entries.empty());
    EXPECT_TRUE(apart.Failed());
    EXPECT_EQ(apart.missingInBaseline, std::vector<int>{256});
}

} // namespace
