#include "latency_histogram.h"

#include <algorithm>

void LatencyHistogram::Merge(const LatencyHistogram &other) {
    for (unsigned bucket = 0; bucket < kBuckets; ++bucket) {
        counts_[bucket] += other.counts_[bucket];
    }
    count_ += other.count_;
    total_ += other.total_;
    max_ = std::max(max_, other.max_);
    min_ = std::min(min_, other.min_);
}

double LatencyHistogram::Middle(unsigned bucket) {
    if (bucket < kExactBuckets) {
        return double(bucket);
    }
    const unsigned shift = (bucket - kExactBuckets) / kPerOctave + 1;
    const uint64_t mantissa = (bucket - kExactBuckets) % kPerOctave + kPerOctave;
    const double width = double(uint64_t(1) << shift);
    return double(mantissa << shift) + (width - 1) / 2;
}

double LatencyHistogram::PercentileNanoseconds(unsigned percent) const {
    static const LatencyHistogram empty;
    return PercentileSinceNanoseconds(empty, percent);
}

double LatencyHistogram::PercentileSinceNanoseconds(const LatencyHistogram &earlier,
                                                    unsigned percent) const {
    const uint64_t count = count_ - earlier.count_;
    if (count == 0) {
        return 0;
    }
    const uint64_t rank = std::max<uint64_t>((uint64_t(percent) * count + 99) / 100, 1);
    uint64_t seen = 0;
    for (unsigned bucket = 0; bucket < kBuckets; ++bucket) {
        seen += counts_[bucket] - earlier.counts_[bucket];
        if (seen >= rank) {
            return std::clamp(Middle(bucket), double(min_), double(max_));
        }
    }
    return double(max_);
}
