#include "statistics.h"

#include <algorithm>

namespace {

double Microseconds(std::chrono::nanoseconds duration) {
    return std::chrono::duration<double, std::micro>(duration).count();
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    if (values.size() % 2 == 1) {
        return values[middle];
    }
    return (values[middle - 1] + values[middle]) / 2;
}

} // namespace

LatencyFigures SummarizeLatency(const LatencyHistogram &durations) {
    LatencyFigures figures;
    if (durations.Count() == 0) {
        return figures;
    }
    figures.present = true;
    figures.meanUs = durations.MeanNanoseconds() / 1000;
    figures.p50Us = durations.PercentileNanoseconds(50) / 1000;
    figures.p99Us = durations.PercentileNanoseconds(99) / 1000;
    figures.maxUs = Microseconds(durations.Max());
    return figures;
}

void FailureTally::Count(FailureKind kind) {
    ++total;
    for (auto &count : counts) {
        if (count.first == kind) {
            ++count.second;
            return;
        }
    }
    counts.emplace_back(kind, 1);
}

double BucketMegabytesPerSecond(const TimelineBucket &bucket) {
    return bucket.length.count() <= 0
               ? 0
               : RateInMegabytesPerSecond(bucket.bytes,
                                          std::chrono::duration<double>(bucket.length).count());
}

RunTimeline AnalyzeTimeline(const std::vector<TimelineBucket> &buckets,
                            std::chrono::nanoseconds bucketLength, double threshold) {
    RunTimeline timeline;
    timeline.present = true;
    timeline.bucketLength = bucketLength;
    timeline.threshold = threshold;
    timeline.buckets = buckets;
    size_t judged = buckets.size();
    if (judged > 0 && buckets.back().length * 2 < bucketLength) {
        --judged;
    }
    if (judged == 0) {
        return timeline;
    }
    std::vector<double> rates;
    for (size_t index = 0; index < judged; ++index) {
        rates.push_back(BucketMegabytesPerSecond(buckets[index]));
    }
    timeline.medianMegabytesPerSecond = Median(rates);
    const double limit = threshold * timeline.medianMegabytesPerSecond;
    for (size_t index = 0; index < judged; ++index) {
        if (!(rates[index] < limit)) {
            continue;
        }
        const bool extends =
            !timeline.slowSpans.empty() &&
            timeline.slowSpans.back().firstBucket + timeline.slowSpans.back().buckets == index;
        if (!extends) {
            SlowSpan span;
            span.start = buckets[index].start;
            span.firstBucket = index;
            span.lowestMegabytesPerSecond = rates[index];
            timeline.slowSpans.push_back(span);
        }
        SlowSpan &span = timeline.slowSpans.back();
        ++span.buckets;
        span.length = buckets[index].start + buckets[index].length - span.start;
        span.lowestMegabytesPerSecond = std::min(span.lowestMegabytesPerSecond, rates[index]);
    }
    return timeline;
}

std::vector<RateSummary> SummarizeRates(const std::vector<RunRecord> &runs) {
    std::vector<int> sizes;
    for (const RunRecord &run : runs) {
        if (!run.result.failed && std::find(sizes.begin(), sizes.end(), run.size) == sizes.end()) {
            sizes.push_back(run.size);
        }
    }
    std::vector<RateSummary> summaries;
    for (int size : sizes) {
        std::vector<double> rates;
        std::vector<double> p50s;
        std::vector<double> p99s;
        for (const RunRecord &run : runs) {
            if (!run.result.failed && run.size == size) {
                rates.push_back(run.result.megabytesPerSecond);
                if (run.latency.present) {
                    p50s.push_back(run.latency.p50Us);
                    p99s.push_back(run.latency.p99Us);
                }
            }
        }
        RateSummary summary;
        summary.size = size;
        summary.runs = rates.size();
        summary.minMegabytesPerSecond = *std::min_element(rates.begin(), rates.end());
        summary.maxMegabytesPerSecond = *std::max_element(rates.begin(), rates.end());
        summary.medianMegabytesPerSecond = Median(rates);
        if (!p50s.empty()) {
            summary.latencyPresent = true;
            summary.latencyP50MedianUs = Median(p50s);
            summary.latencyP99MedianUs = Median(p99s);
        }
        summaries.push_back(summary);
    }
    return summaries;
}
