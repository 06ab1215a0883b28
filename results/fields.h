// The names of columns and fields that scripts read: they never change meaning.
#pragma once

namespace Field {

// Per run.
constexpr char kSize[] = "size";
constexpr char kRepeat[] = "repeat";
constexpr char kExchangesDone[] = "exchanges_done";
constexpr char kBytesSent[] = "bytes_sent";
constexpr char kBytesReceived[] = "bytes_received";
constexpr char kElapsedSeconds[] = "elapsed_s";
constexpr char kRate[] = "rate_mb_s"; // rounded to 3 decimals, as it always was
// The same rate in bytes per second at full precision (json: the shortest text that reads back as
// the same double); a saved result's comparison reads it where it is there.
constexpr char kRateBytes[] = "rate_bytes_s";
constexpr char kLatencyMean[] = "latency_mean_us";
constexpr char kLatencyP50[] = "latency_p50_us";
constexpr char kLatencyP99[] = "latency_p99_us";
constexpr char kLatencyMax[] = "latency_max_us";
constexpr char kFailed[] = "failed";
constexpr char kFailureClass[] = "failure_class";
constexpr char kFailureExchange[] = "failure_exchange";
constexpr char kFailureOperation[] = "failure_operation";
constexpr char kFailureError[] = "failure_error";
constexpr char kFailureErrorName[] = "failure_error_name";
constexpr char kFailureMessage[] = "failure_message"; // json only
constexpr char kFailureWait[] = "failure_wait_s";
constexpr char kIntervalMean[] = "interval_mean_us";
constexpr char kIntervalP50[] = "interval_p50_us";
constexpr char kIntervalP99[] = "interval_p99_us";
constexpr char kIntervalMax[] = "interval_max_us";
// Per size, over its completed runs.
constexpr char kRuns[] = "runs";
constexpr char kRateMin[] = "rate_min_mb_s";
constexpr char kRateMedian[] = "rate_median_mb_s";
constexpr char kRateMax[] = "rate_max_mb_s";
constexpr char kRateMinBytes[] = "rate_min_bytes_s";
constexpr char kRateMedianBytes[] = "rate_median_bytes_s";
constexpr char kRateMaxBytes[] = "rate_max_bytes_s";
// Per listed device.
constexpr char kIndex[] = "index";
constexpr char kPath[] = "path";
constexpr char kSpeed[] = "speed";
constexpr char kPipeIn[] = "pipe_in";
constexpr char kPipeOut[] = "pipe_out";

// The csv columns in their order: the run table, then the summary table of --summary; each is
// followed by the metadata columns, and then by the columns added since, so that every column
// that scripts find by its position keeps it.
constexpr const char *kRunColumns[] = {kSize,         kRepeat,          kExchangesDone,
                                       kBytesSent,    kBytesReceived,   kElapsedSeconds,
                                       kRate,         kLatencyMean,     kLatencyP50,
                                       kLatencyP99,   kLatencyMax,      kFailed,
                                       kFailureClass, kFailureExchange, kFailureOperation,
                                       kFailureError, kFailureErrorName};
constexpr const char *kSummaryColumns[] = {kSize, kRuns, kRateMin, kRateMedian, kRateMax};
constexpr const char *kRunColumnsAfterMetadata[] = {kRateBytes,   kFailureWait, kIntervalMean,
                                                    kIntervalP50, kIntervalP99, kIntervalMax};
constexpr const char *kSummaryColumnsAfterMetadata[] = {kRateMinBytes, kRateMedianBytes,
                                                        kRateMaxBytes};

} // namespace Field
