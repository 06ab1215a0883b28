// Durations counted in log-linear buckets: 128 exact nanosecond buckets, then 64 buckets per
// power of two, so a bucket is never wider than 1/64 of the values it holds and its middle is
// within 0.8 % of each of them. Fixed size (about 30 KB), whatever the number of exchanges.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#ifdef _MSC_VER
#include <intrin.h>
#endif

class LatencyHistogram {
  public:
    // Inline and without a division: it runs once per exchange in the timed loop.
    void Add(std::chrono::nanoseconds duration) {
        const uint64_t value = duration.count() < 0 ? 0 : uint64_t(duration.count());
        ++counts_[BucketOf(value)];
        ++count_;
        total_ += value;
        if (value > max_) {
            max_ = value;
        }
        if (value < min_) {
            min_ = value;
        }
    }
    void Merge(const LatencyHistogram &other);

    uint64_t Count() const { return count_; }
    // Exact, as the sum and the extremes are kept beside the buckets.
    std::chrono::nanoseconds Max() const { return std::chrono::nanoseconds(max_); }
    double MeanNanoseconds() const { return count_ == 0 ? 0 : double(total_) / double(count_); }
    // By nearest rank, as the smallest duration that at least `percent` % of the entries do not
    // exceed: the middle of its bucket, kept within the exact extremes. 0 when empty.
    double PercentileNanoseconds(unsigned percent) const;
    // The same of the entries added since `earlier`, a copy of this histogram taken before
    // them; kept within this one's extremes.
    double PercentileSinceNanoseconds(const LatencyHistogram &earlier, unsigned percent) const;

  private:
    static constexpr unsigned kExactBuckets = 128;
    static constexpr unsigned kPerOctave = 64;
    static constexpr unsigned kBuckets = kExactBuckets + 57 * kPerOctave;

    static unsigned TopBit(uint64_t value) {
#ifdef _MSC_VER
        unsigned long index = 0;
        _BitScanReverse64(&index, value);
        return unsigned(index);
#else
        return 63 - unsigned(__builtin_clzll(value));
#endif
    }
    static unsigned BucketOf(uint64_t value) {
        if (value < kExactBuckets) {
            return unsigned(value);
        }
        const unsigned top = TopBit(value);
        const unsigned shift = top - 6;
        return kExactBuckets + (shift - 1) * kPerOctave + unsigned(value >> shift) - kPerOctave;
    }
    // The middle of the bucket, from its lowest value and width.
    static double Middle(unsigned bucket);

    std::array<uint64_t, kBuckets> counts_{};
    uint64_t count_ = 0;
    uint64_t total_ = 0;
    uint64_t max_ = 0;
    uint64_t min_ = UINT64_MAX;
};
