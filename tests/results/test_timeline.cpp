// A timed run's buckets as the recorder closes them, and the gaps found in them.
#include "exchange_recorder.h"
#include "statistics.h"

#include <chrono>
#include <gtest/gtest.h>
#include <vector>

namespace {

using std::chrono::milliseconds;

// Replies at 10, 50, 150, 420, 520 and 700 ms, a failure at 250 ms, in at most five buckets of
// 100 ms: two empty ones, and the last takes what comes after its nominal end.
TEST(Timeline, BucketsCloseAtTheirEndsAndTheLastTakesTheRest) {
    ExchangeRecorder recorder(milliseconds(100), 5);
    std::vector<size_t> closed;
    recorder.bucketClosed = [&closed](const TimelineBucket &bucket) {
        closed.push_back(bucket.exchanges);
    };
    const milliseconds start(1000);
    recorder.Begin(start);
    for (int at : {10, 50, 150}) {
        recorder.Exchange(milliseconds(at == 150 ? 40 : 5), start + milliseconds(at), 512);
    }
    recorder.Failure(start + milliseconds(250));
    for (int at : {420, 520, 700}) {
        recorder.Exchange(milliseconds(at == 420 ? 9 : 5), start + milliseconds(at), 512);
    }
    recorder.End(start + milliseconds(700));
    recorder.CloseTimeline();

    const std::vector<TimelineBucket> &buckets = recorder.Timeline();
    ASSERT_EQ(buckets.size(), 5u);
    const struct {
        int start, length;
        uint32_t exchanges, failures;
    } expected[] = {
        {0, 100, 2, 0}, {100, 100, 1, 0}, {200, 100, 0, 1}, {300, 100, 0, 0}, {400, 300, 3, 0}};
    for (size_t index = 0; index < buckets.size(); ++index) {
        SCOPED_TRACE(testing::Message() << "bucket " << index + 1);
        EXPECT_EQ(buckets[index].start, milliseconds(expected[index].start));
        EXPECT_EQ(buckets[index].length, milliseconds(expected[index].length));
        EXPECT_EQ(buckets[index].exchanges, expected[index].exchanges);
        EXPECT_EQ(buckets[index].bytes, expected[index].exchanges * 512u);
        EXPECT_EQ(buckets[index].failures, expected[index].failures);
    }
    // Each latency is of the bucket its reply ends in, also the one that closes the bucket
    // before.
    EXPECT_NEAR(buckets[0].latencyP99Ns, 5e6, 5e4);
    EXPECT_NEAR(buckets[1].latencyP99Ns, 40e6, 4e5);
    EXPECT_EQ(buckets[2].latencyP99Ns, 0);
    EXPECT_NEAR(buckets[4].latencyP99Ns, 9e6, 9e4);
    EXPECT_EQ(closed, (std::vector<size_t>{2, 1, 0, 0, 3}));
    EXPECT_EQ(recorder.LongestQuiet().start, milliseconds(150));
    EXPECT_EQ(recorder.LongestQuiet().length, milliseconds(270));
    EXPECT_EQ(recorder.Latencies().Count(), 6u);
}

// The wait from the last reply to the end (a failing transfer's, say) is quiet time too.
TEST(Timeline, TheWaitAfterTheLastReplyCountsAsQuiet) {
    ExchangeRecorder recorder;
    recorder.Begin(milliseconds(0));
    recorder.Exchange(milliseconds(1), milliseconds(1), 512);
    recorder.End(milliseconds(301));
    EXPECT_EQ(recorder.LongestQuiet().start, milliseconds(1));
    EXPECT_EQ(recorder.LongestQuiet().length, milliseconds(300));
    EXPECT_FALSE(recorder.HasTimeline());
    EXPECT_TRUE(recorder.Timeline().empty());
}

TimelineBucket Bucket(int index, double megabytesPerSecond, int lengthMs = 100) {
    TimelineBucket bucket;
    bucket.start = milliseconds(100 * index);
    bucket.length = milliseconds(lengthMs);
    bucket.bytes = uint64_t(megabytesPerSecond * 1048576 * lengthMs / 1000);
    return bucket;
}

// Consecutive slow buckets make one gap; a last bucket shorter than half the others is not
// judged, nor counted in the median.
TEST(Timeline, SlowBucketsBelowTheThresholdOfTheMedianAreGaps) {
    const std::vector<TimelineBucket> buckets = {Bucket(0, 10), Bucket(1, 10),   Bucket(2, 2),
                                                 Bucket(3, 1),  Bucket(4, 10),   Bucket(5, 4.9),
                                                 Bucket(6, 10), Bucket(7, 0, 20)};
    const RunTimeline timeline = AnalyzeTimeline(buckets, milliseconds(100), 0.5);
    EXPECT_NEAR(timeline.medianMegabytesPerSecond, 10, 1e-4);
    ASSERT_EQ(timeline.slowSpans.size(), 2u);
    EXPECT_EQ(timeline.slowSpans[0].start, milliseconds(200));
    EXPECT_EQ(timeline.slowSpans[0].length, milliseconds(200));
    EXPECT_EQ(timeline.slowSpans[0].firstBucket, 2u);
    EXPECT_EQ(timeline.slowSpans[0].buckets, 2u);
    EXPECT_NEAR(timeline.slowSpans[0].lowestMegabytesPerSecond, 1, 1e-4);
    EXPECT_EQ(timeline.slowSpans[1].firstBucket, 5u);
    EXPECT_EQ(timeline.slowSpans[1].buckets, 1u);
    EXPECT_TRUE(AnalyzeTimeline({}, milliseconds(100), 0.5).slowSpans.empty());
}

} // namespace
