// What a run keeps of its exchanges, in memory that does not grow with their number: the latency
// and interval histograms, the longest time without a completed reply and, for a timed run, a
// timeline of fixed-length buckets. The run's ledger feeds it inside the timed span.
#pragma once

#include "latency_histogram.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

struct TimelineBucket {
    std::chrono::nanoseconds start{0}; // from the run's start
    std::chrono::nanoseconds length{0};
    uint64_t bytes = 0; // reply bytes of the exchanges completed in it
    uint32_t exchanges = 0;
    uint32_t failures = 0;
    // Of the exchanges completed in it; 0 when it has none.
    double latencyP50Ns = 0;
    double latencyP99Ns = 0;
};

// The longest time from one completed reply (or the start) to the next (or the run's end).
struct QuietSpan {
    std::chrono::nanoseconds start{0}; // from the run's start
    std::chrono::nanoseconds length{0};
};

// One exchange as the run saw it, for those who want every one (--latency-log).
struct ExchangeTiming {
    uint64_t exchange = 0; // 0-based, over the recorder's whole life
    std::chrono::nanoseconds latency{0};
    std::chrono::nanoseconds interval{0};
};

class ExchangeRecorder {
  public:
    // With a bucket length, the timeline holds at most `mostBuckets` buckets (0: no bound); the
    // last one then takes whatever comes after its nominal end.
    explicit ExchangeRecorder(std::chrono::nanoseconds bucketLength = std::chrono::nanoseconds(0),
                              size_t mostBuckets = 0);

    // Called in the timed span, once per exchange; keep it cheap.
    std::function<void(const ExchangeTiming &)> eachExchange;
    // Called in the timed span as each bucket closes (at most once per bucket length).
    std::function<void(const TimelineBucket &)> bucketClosed;

    // The first call starts the timeline; a later one (a run that goes on after a failure)
    // resumes it, the time between counting as quiet.
    void Begin(std::chrono::nanoseconds start);
    // Inline: the timed loop's one call per exchange. `replyTime` is on the clock of Begin.
    void Exchange(std::chrono::nanoseconds latency, std::chrono::nanoseconds replyTime,
                  uint64_t bytes) {
        const std::chrono::nanoseconds interval = replyTime - previousReply_;
        // The buckets before this reply close first: its latency is of the bucket it ends in.
        if (replyTime >= bucketEnd_) {
            CloseBucketsBefore(replyTime);
        }
        latencies_.Add(latency);
        intervals_.Add(interval);
        if (interval > longestQuiet_.length) {
            longestQuiet_ = {previousReply_ - start_, interval};
        }
        previousReply_ = replyTime;
        if (eachExchange) {
            eachExchange({exchanges_, latency, interval});
        }
        ++exchanges_;
        current_.bytes += bytes;
        ++current_.exchanges;
    }
    // A failure that the run counted and went on after.
    void Failure(std::chrono::nanoseconds when);
    // A stretch of the run ends; the wait from the last reply counts as quiet.
    void End(std::chrono::nanoseconds end);
    // Once the run is over: the buckets up to the last End, the last one closed there.
    void CloseTimeline();

    const LatencyHistogram &Latencies() const { return latencies_; }
    const LatencyHistogram &Intervals() const { return intervals_; }
    const QuietSpan &LongestQuiet() const { return longestQuiet_; }
    const std::vector<TimelineBucket> &Timeline() const { return timeline_; }
    bool HasTimeline() const { return bucketLength_.count() != 0; }
    std::chrono::nanoseconds Started() const { return start_; }
    std::chrono::nanoseconds Ended() const { return end_; }

  private:
    void CloseBucketsBefore(std::chrono::nanoseconds time);
    void CloseBucket(std::chrono::nanoseconds end);

    const std::chrono::nanoseconds bucketLength_;
    const size_t mostBuckets_;
    LatencyHistogram latencies_;
    LatencyHistogram intervals_;
    // The latencies as they were when the current bucket opened: its own are the difference,
    // which costs a copy per bucket rather than a third histogram's entry per exchange.
    LatencyHistogram bucketOpened_;
    QuietSpan longestQuiet_;
    std::vector<TimelineBucket> timeline_;
    TimelineBucket current_;
    uint64_t exchanges_ = 0;
    bool begun_ = false;
    std::chrono::nanoseconds start_{0};
    std::chrono::nanoseconds end_{0};
    std::chrono::nanoseconds previousReply_{0};
    // No bucket closes before Begin, nor ever without a bucket length.
    std::chrono::nanoseconds bucketEnd_ = std::chrono::nanoseconds::max();
};
