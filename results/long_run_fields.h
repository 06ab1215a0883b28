// The names of the fields and columns of long runs: the gaps of every run, and the timeline of
// a timed one (--duration) in json and in the csv table of --timeline.
#pragma once

namespace Field {

// Per run, after the other columns: the longest time without a completed reply.
constexpr char kLongestGapStart[] = "longest_gap_start_s";
constexpr char kLongestGap[] = "longest_gap_s";
// Per timed run: the stretches of buckets below the gap threshold, in csv as START+LENGTH
// pairs in seconds separated by blanks.
constexpr char kGaps[] = "gaps";
constexpr char kTimeline[] = "timeline";
constexpr char kBuckets[] = "buckets";
constexpr char kIntervalSeconds[] = "interval_s";
constexpr char kBucketRateMedian[] = "rate_median_mb_s";
// Per bucket, and per gap where they apply.
constexpr char kBucket[] = "bucket"; // 1-based
constexpr char kStartSeconds[] = "start_s";
constexpr char kLengthSeconds[] = "length_s";
constexpr char kBytes[] = "bytes";
constexpr char kExchanges[] = "exchanges";
constexpr char kFailures[] = "failures";
constexpr char kSlow[] = "slow"; // the bucket is in a gap
constexpr char kGapBuckets[] = "buckets";

// Per run: the process's CPU time over the run, and per MB received and per exchange done.
constexpr char kCpuUser[] = "cpu_user_s";
constexpr char kCpuSystem[] = "cpu_system_s";
constexpr char kCpuUserPerMegabyte[] = "cpu_user_s_per_mb";
constexpr char kCpuSystemPerMegabyte[] = "cpu_system_s_per_mb";
constexpr char kCpuUserPerExchange[] = "cpu_user_us_per_exchange";
constexpr char kCpuSystemPerExchange[] = "cpu_system_us_per_exchange";

// Per run that kept going after its failures (--keep-going): their number, the count per class
// (json: an object; csv: CLASS=COUNT pairs separated by ';') and the longest stretch without one.
constexpr char kFailuresTotal[] = "failures_total";
constexpr char kFailuresPerClass[] = "failures_per_class";
constexpr char kLongestWithoutFailure[] = "longest_without_failure_s";

constexpr const char *kRunColumnsOfLongRuns[] = {kLongestGapStart,
                                                 kLongestGap,
                                                 kGaps,
                                                 kCpuUser,
                                                 kCpuSystem,
                                                 kCpuUserPerMegabyte,
                                                 kCpuSystemPerMegabyte,
                                                 kCpuUserPerExchange,
                                                 kCpuSystemPerExchange,
                                                 kFailuresTotal,
                                                 kFailuresPerClass,
                                                 kLongestWithoutFailure};
// The --timeline table: these, the metadata columns, then what is added later.
constexpr const char *kTimelineColumns[] = {
    "size",           "repeat",   kBucket,     kStartSeconds,  kLengthSeconds,
    kBytes,           kExchanges, "rate_mb_s", "rate_bytes_s", "latency_p50_us",
    "latency_p99_us", kFailures,  kSlow};

} // namespace Field
