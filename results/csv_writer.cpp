#include "fields.h"
#include "format.h"
#include "long_run_fields.h"
#include "safe_files.h"
#include "timeline_format.h"
#include "writer.h"

#include <QFile>
#include <QStringList>

namespace {

QString Latency(const LatencyFigures &latency, double value) {
    return latency.present ? FormatFixed(value, kMicrosecondsDecimals) : QString();
}

QString Row(const QStringList &fields) {
    return fields.join(QLatin1Char(',')) + '\n';
}

// One table: readers such as csv.DictReader and spreadsheets take every line after the header
// as a row, so the metadata travels as columns of each row rather than as comment lines, and
// the summary goes to a file of its own (--summary).
class CsvWriter final : public ResultWriter {
  public:
    CsvWriter(std::FILE *out, const OutputContext &context) : out_(out), context_(context) {}

    void SetDevice(const DeviceFacts &device) override { context_.metadata.device = device; }

    void WriteRun(const RunRecord &run) override {
        WriteHeaderOnce();
        const RunResult &result = run.result;
        QStringList cells = {
            QString::number(run.size),
            QString::number(run.repeat),
            QString::number(result.exchangesDone),
            QString::number(qulonglong(result.bytesSent)),
            QString::number(qulonglong(result.bytesReceived)),
            FormatFixed(result.elapsedSeconds, kSecondsDecimals),
            FormatFixed(result.megabytesPerSecond, kRateDecimals),
            Latency(run.latency, run.latency.meanUs),
            Latency(run.latency, run.latency.p50Us),
            Latency(run.latency, run.latency.p99Us),
            Latency(run.latency, run.latency.maxUs),
            result.failed ? "1" : "0",
            result.failed ? FailureKindName(result.failure.kind) : "",
            result.failed ? QString::number(result.failure.exchange) : "",
            FailedAtAnOperation(result) ? OperationText(result.failure.step) : "",
            FailedWithPlatformError(result) ? QString::number(result.failure.error) : QString(),
            FailedWithPlatformError(result) ? ErrorNameText(result.failure.error) : QString()};
        const QStringList added = {
            FormatExact(result.megabytesPerSecond * kBytesPerMegabyte),
            result.failed ? FormatFixed(result.failureWaitSeconds, kSecondsDecimals) : QString(),
            Latency(run.interval, run.interval.meanUs),
            Latency(run.interval, run.interval.p50Us),
            Latency(run.interval, run.interval.p99Us),
            Latency(run.interval, run.interval.maxUs)};
        WriteUtf8(out_, Row(cells + MetadataCells(context_.metadata) + added + LongRunCells(run)));
    }

    void Finish(const std::vector<RunRecord> &, const std::vector<RateSummary> &,
                const BaselineComparison *) override {
        WriteHeaderOnce();
    }

  private:
    void WriteHeaderOnce() {
        if (headerWritten_) {
            return;
        }
        headerWritten_ = true;
        WriteUtf8(out_, Row(NameList(Field::kRunColumns) + MetadataColumnNames(context_.metadata) +
                            NameList(Field::kRunColumnsAfterMetadata) +
                            NameList(Field::kRunColumnsOfLongRuns)));
    }

    std::FILE *out_;
    OutputContext context_;
    bool headerWritten_ = false;
};

} // namespace

std::unique_ptr<ResultWriter> CreateCsvWriter(std::FILE *out, const OutputContext &context) {
    return std::make_unique<CsvWriter>(out, context);
}

bool WriteSummaryCsv(const QString &file, const std::vector<RateSummary> &summaries,
                     const ResultMetadata &metadata, QString *error) {
    QString text = Row(NameList(Field::kSummaryColumns) + MetadataColumnNames(metadata) +
                       NameList(Field::kSummaryColumnsAfterMetadata));
    const QStringList metadataCells = MetadataCells(metadata);
    for (const RateSummary &summary : summaries) {
        const QStringList cells = {QString::number(summary.size),
                                   QString::number(qulonglong(summary.runs)),
                                   FormatFixed(summary.minMegabytesPerSecond, kRateDecimals),
                                   FormatFixed(summary.medianMegabytesPerSecond, kRateDecimals),
                                   FormatFixed(summary.maxMegabytesPerSecond, kRateDecimals)};
        const QStringList added = {
            FormatExact(summary.minMegabytesPerSecond * kBytesPerMegabyte),
            FormatExact(summary.medianMegabytesPerSecond * kBytesPerMegabyte),
            FormatExact(summary.maxMegabytesPerSecond * kBytesPerMegabyte)};
        text += Row(cells + metadataCells + added);
    }
    // Opened without blocking: a named pipe that no process reads is refused, not waited on.
    QString writeError;
    if (!WriteOutputFile(file, text.toUtf8(), &writeError)) {
        *error = QString("--summary %1: cannot be written: %2").arg(file, writeError);
        return false;
    }
    return true;
}
