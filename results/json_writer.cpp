#include "fields.h"
#include "format.h"
#include "timeline_format.h"
#include "writer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

QJsonValue Latency(const LatencyFigures &latency, double value) {
    return latency.present ? QJsonValue(RoundedTo(value, kMicrosecondsDecimals)) : QJsonValue();
}

QJsonValue WhenFailed(bool failed, const QJsonValue &value) {
    return failed ? value : QJsonValue();
}

QJsonObject RunObject(const RunRecord &run) {
    const RunResult &result = run.result;
    const bool failed = result.failed;
    const bool platformError = FailedWithPlatformError(result);
    QJsonObject object = {
        {Field::kSize, run.size},
        {Field::kRepeat, qint64(run.repeat)},
        {Field::kExchangesDone, qint64(result.exchangesDone)},
        {Field::kBytesSent, qint64(result.bytesSent)},
        {Field::kBytesReceived, qint64(result.bytesReceived)},
        {Field::kElapsedSeconds, RoundedTo(result.elapsedSeconds, kSecondsDecimals)},
        {Field::kRate, RoundedTo(result.megabytesPerSecond, kRateDecimals)},
        {Field::kRateBytes, result.megabytesPerSecond * kBytesPerMegabyte},
        {Field::kLatencyMean, Latency(run.latency, run.latency.meanUs)},
        {Field::kLatencyP50, Latency(run.latency, run.latency.p50Us)},
        {Field::kLatencyP99, Latency(run.latency, run.latency.p99Us)},
        {Field::kLatencyMax, Latency(run.latency, run.latency.maxUs)},
        {Field::kFailed, failed},
        {Field::kFailureClass, WhenFailed(failed, FailureKindName(result.failure.kind))},
        {Field::kFailureExchange, WhenFailed(failed, qint64(result.failure.exchange))},
        {Field::kFailureOperation,
         WhenFailed(FailedAtAnOperation(result), OperationText(result.failure.step))},
        {Field::kFailureError, WhenFailed(platformError, qint64(result.failure.error))},
        {Field::kFailureErrorName,
         WhenFailed(platformError && ErrorName(result.failure.error) != nullptr,
                    ErrorNameText(result.failure.error))},
        {Field::kFailureMessage, WhenFailed(failed, DescribeFailure(result.failure))},
        {Field::kFailureWait,
         WhenFailed(failed, RoundedTo(result.failureWaitSeconds, kSecondsDecimals))},
        {Field::kIntervalMean, Latency(run.interval, run.interval.meanUs)},
        {Field::kIntervalP50, Latency(run.interval, run.interval.p50Us)},
        {Field::kIntervalP99, Latency(run.interval, run.interval.p99Us)},
        {Field::kIntervalMax, Latency(run.interval, run.interval.maxUs)},
    };
    AddLongRunFields(run, &object);
    return object;
}

QJsonObject SummaryObject(const RateSummary &summary) {
    return {
        {Field::kSize, summary.size},
        {Field::kRuns, qint64(summary.runs)},
        {Field::kRateMin, RoundedTo(summary.minMegabytesPerSecond, kRateDecimals)},
        {Field::kRateMedian, RoundedTo(summary.medianMegabytesPerSecond, kRateDecimals)},
        {Field::kRateMax, RoundedTo(summary.maxMegabytesPerSecond, kRateDecimals)},
        {Field::kRateMinBytes, summary.minMegabytesPerSecond * kBytesPerMegabyte},
        {Field::kRateMedianBytes, summary.medianMegabytesPerSecond * kBytesPerMegabyte},
        {Field::kRateMaxBytes, summary.maxMegabytesPerSecond * kBytesPerMegabyte},
    };
}

// One document, so it is written when the measurement is over.
class JsonWriter final : public ResultWriter {
  public:
    JsonWriter(std::FILE *out, const OutputContext &context) : out_(out), context_(context) {}

    void SetDevice(const DeviceFacts &device) override { context_.metadata.device = device; }

    void WriteRun(const RunRecord &) override {}

    void Finish(const std::vector<RunRecord> &runs, const std::vector<RateSummary> &summaries,
                const BaselineComparison *comparison) override {
        QJsonArray runArray;
        for (const RunRecord &run : runs) {
            runArray.append(RunObject(run));
        }
        QJsonArray summaryArray;
        for (const RateSummary &summary : summaries) {
            summaryArray.append(SummaryObject(summary));
        }
        QJsonObject document = MetadataObject(context_.metadata);
        // A timed run counts no exchanges ahead.
        document.insert("exchanges_per_run", context_.exchangesPerRun == 0
                                                 ? QJsonValue()
                                                 : QJsonValue(qint64(context_.exchangesPerRun)));
        document.insert("runs", runArray);
        document.insert("summary", summaryArray);
        if (comparison != nullptr) {
            document.insert("baseline", BaselineObject(*comparison));
        }
        WriteUtf8(out_, QString::fromUtf8(QJsonDocument(document).toJson()));
    }

  private:
    std::FILE *out_;
    OutputContext context_;
};

} // namespace

std::unique_ptr<ResultWriter> CreateJsonWriter(std::FILE *out, const OutputContext &context) {
    return std::make_unique<JsonWriter>(out, context);
}
