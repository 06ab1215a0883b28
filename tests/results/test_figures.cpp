// The arithmetic of the figures: latency percentiles, rate summaries and baseline ratios.
#include "baseline.h"
#include "statistics.h"

#include <chrono>
#include <gtest/gtest.h>
#include <initializer_list>
#include <optional>
#include <vector>

namespace {

std::vector<std::chrono::nanoseconds> Microseconds(std::initializer_list<int> values) {
    std::vector<std::chrono::nanoseconds> durations;
    for (int value : values) {
        durations.push_back(std::chrono::microseconds(value));
    }
    return durations;
}

TEST(Latency, PercentilesAreByNearestRank) {
    std::vector<std::chrono::nanoseconds> hundred;
    for (int value = 100; value >= 1; --value) {
        hundred.push_back(std::chrono::microseconds(value));
    }
    struct Case {
        std::vector<std::chrono::nanoseconds> durations;
        double mean, p50, p99, max;
    };
    const Case cases[] = {
        {Microseconds({7}), 7, 7, 7, 7},
        {Microseconds({4, 2}), 3, 2, 4, 4},
        {Microseconds({5, 1, 3}), 3, 3, 5, 5},
        {hundred, 50.5, 50, 99, 100},
    };
    for (Case item : cases) {
        const LatencyFigures figures =
            SummarizeLatency(item.durations.data(), item.durations.size());
        SCOPED_TRACE(testing::Message() << item.durations.size() << " durations");
        EXPECT_TRUE(figures.present);
        EXPECT_DOUBLE_EQ(figures.meanUs, item.mean);
        EXPECT_DOUBLE_EQ(figures.p50Us, item.p50);
        EXPECT_DOUBLE_EQ(figures.p99Us, item.p99);
        EXPECT_DOUBLE_EQ(figures.maxUs, item.max);
    }
    EXPECT_FALSE(SummarizeLatency(nullptr, 0).present);
}

TEST(Latency, OnlyTheExchangesDoneCount) {
    // Entries past the count are what an earlier, longer run left in the array.
    std::vector<std::chrono::nanoseconds> durations = Microseconds({2, 4, 1000, 1000});
    const LatencyFigures figures = SummarizeLatency(durations.data(), 2);
    EXPECT_DOUBLE_EQ(figures.maxUs, 4);
    EXPECT_DOUBLE_EQ(figures.meanUs, 3);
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
