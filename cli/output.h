// The result formats on standard output. Names of columns and fields are what scripts read:
// they are listed in --help and never change meaning.
#pragma once

#include "baseline.h"
#include "device_list.h"
#include "metadata.h"
#include "options.h"
#include "statistics.h"

#include <QString>
#include <cstdio>
#include <memory>
#include <vector>

namespace Field {

// Per run.
constexpr char kSize[] = "size";
constexpr char kRepeat[] = "repeat";
constexpr char kExchangesDone[] = "exchanges_done";
constexpr char kBytesSent[] = "bytes_sent";
constexpr char kBytesReceived[] = "bytes_received";
constexpr char kElapsedSeconds[] = "elapsed_s";
constexpr char kRate[] = "rate_mb_s";
constexpr char kLatencyMean[] = "latency_mean_us";
constexpr char kLatencyP50[] = "latency_p50_us";
constexpr char kLatencyP99[] = "latency_p99_us";
constexpr char kLatencyMax[] = "latency_max_us";
constexpr char kFailed[] = "failed";
constexpr char kFailureMessage[] = "failure_message"; // json only
// Per size, over its completed runs.
constexpr char kRuns[] = "runs";
constexpr char kRateMin[] = "rate_min_mb_s";
constexpr char kRateMedian[] = "rate_median_mb_s";
constexpr char kRateMax[] = "rate_max_mb_s";
// Per listed device.
constexpr char kIndex[] = "index";
constexpr char kPath[] = "path";
constexpr char kSpeed[] = "speed";
constexpr char kPipeIn[] = "pipe_in";
constexpr char kPipeOut[] = "pipe_out";

} // namespace Field

constexpr int kSecondsDecimals = 9; // the clock counts nanoseconds
constexpr int kRateDecimals = 3;
constexpr int kMicrosecondsDecimals = 3;

struct OutputContext {
    uint32_t exchangesPerRun = 0;
    uint32_t repeat = 1; // summaries are shown in text only above 1
    ResultMetadata metadata;
};

class ResultWriter {
  public:
    virtual ~ResultWriter() = default;
    // Called once the device is open, before its first run.
    virtual void SetDevice(const DeviceFacts &) {}
    // Called as each run ends, so that a long measurement shows its results as it goes.
    virtual void WriteRun(const RunRecord &run) = 0;
    // Called once, also after a failed run or a failed open; `comparison` is null without
    // --baseline.
    virtual void Finish(const std::vector<RunRecord> &runs,
                        const std::vector<RateSummary> &summaries,
                        const BaselineComparison *comparison) = 0;
};

std::unique_ptr<ResultWriter> CreateResultWriter(OutputFormat format, std::FILE *out,
                                                 const OutputContext &context);
std::unique_ptr<ResultWriter> CreateTextWriter(std::FILE *out, const OutputContext &context);
std::unique_ptr<ResultWriter> CreateCsvWriter(std::FILE *out, const OutputContext &context);
std::unique_ptr<ResultWriter> CreateJsonWriter(std::FILE *out, const OutputContext &context);

void WriteDeviceList(OutputFormat format, std::FILE *out, const std::vector<ListedDevice> &devices);

// The per-size summary as a csv table of its own, with the metadata columns. Returns false with
// a message when the file cannot be written.
bool WriteSummaryCsv(const QString &file, const std::vector<RateSummary> &summaries,
                     const ResultMetadata &metadata, QString *error);

// Writes UTF-8 and flushes, so that a pipe's reader sees each result when it is ready.
void WriteUtf8(std::FILE *out, const QString &text);
QString FormatFixed(double value, int decimals);
// A csv cell: quoted, with its quotes doubled, when it holds a comma, a quote or a line break.
QString CsvField(const QString &text);
// The value as FormatFixed shows it, for formats that carry numbers.
double RoundedTo(double value, int decimals);
// The speed name, or the code itself when it has none.
QString SpeedText(UCHAR speed);
QString PipeIdText(UCHAR pipeId);
