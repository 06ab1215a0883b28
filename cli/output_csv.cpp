#include "output.h"

#include <QStringList>

namespace {

QString Latency(const LatencyFigures &latency, double value) {
    return latency.present ? FormatFixed(value, kMicrosecondsDecimals) : QString();
}

QString Row(const QStringList &fields) {
    return fields.join(QLatin1Char(',')) + '\n';
}

// Two tables, the second after a blank line, so that a reader of the first can stop there.
class CsvWriter final : public ResultWriter {
  public:
    CsvWriter(std::FILE *out, const OutputContext &context) : out_(out), context_(context) {}

    void WriteRun(const RunRecord &run) override {
        WriteHeaderOnce();
        const RunResult &result = run.result;
        WriteUtf8(out_, Row({QString::number(run.size), QString::number(run.repeat),
                             QString::number(result.exchangesDone),
                             QString::number(qulonglong(result.bytesSent)),
                             QString::number(qulonglong(result.bytesReceived)),
                             FormatFixed(result.elapsedSeconds, kSecondsDecimals),
                             FormatFixed(result.megabytesPerSecond, kRateDecimals),
                             Latency(run.latency, run.latency.meanUs),
                             Latency(run.latency, run.latency.p50Us),
                             Latency(run.latency, run.latency.p99Us),
                             Latency(run.latency, run.latency.maxUs), result.failed ? "1" : "0",
                             QString::number(context_.queueDepth), ReplyCheckName(context_.check),
                             result.failed ? FailureKindName(result.failure.kind) : "",
                             result.failed ? QString::number(result.failure.exchange) : "",
                             result.failed ? OperationText(result.failure.step) : "",
                             FailedWithPlatformError(result) ? QString::number(result.failure.error)
                                                             : QString(),
                             FailedWithPlatformError(result) ? ErrorNameText(result.failure.error)
                                                             : QString()}));
    }

    void Finish(const std::vector<RunRecord> &,
                const std::vector<RateSummary> &summaries) override {
        WriteHeaderOnce();
        if (context_.repeat <= 1) {
            return;
        }
        QString text = '\n' + Row({Field::kSize, Field::kRuns, Field::kRateMin, Field::kRateMedian,
                                   Field::kRateMax});
        for (const RateSummary &summary : summaries) {
            text += Row({QString::number(summary.size), QString::number(qulonglong(summary.runs)),
                         FormatFixed(summary.minMegabytesPerSecond, kRateDecimals),
                         FormatFixed(summary.medianMegabytesPerSecond, kRateDecimals),
                         FormatFixed(summary.maxMegabytesPerSecond, kRateDecimals)});
        }
        WriteUtf8(out_, text);
    }

  private:
    void WriteHeaderOnce() {
        if (headerWritten_) {
            return;
        }
        headerWritten_ = true;
        WriteUtf8(
            out_,
            Row({Field::kSize, Field::kRepeat, Field::kExchangesDone, Field::kBytesSent,
                 Field::kBytesReceived, Field::kElapsedSeconds, Field::kRate, Field::kLatencyMean,
                 Field::kLatencyP50, Field::kLatencyP99, Field::kLatencyMax, Field::kFailed,
                 Field::kQueue, Field::kCheck, Field::kFailureClass, Field::kFailureExchange,
                 Field::kFailureOperation, Field::kFailureError, Field::kFailureErrorName}));
    }

    std::FILE *out_;
    OutputContext context_;
    bool headerWritten_ = false;
};

} // namespace

std::unique_ptr<ResultWriter> CreateCsvWriter(std::FILE *out, const OutputContext &context) {
    return std::make_unique<CsvWriter>(out, context);
}
