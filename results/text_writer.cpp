#include "fields.h"
#include "format.h"
#include "timeline_format.h"
#include "writer.h"

namespace {

// "latency us mean A p50 B p99 C max D", or "latency us none".
QString TimesText(const char *name, const LatencyFigures &latency) {
    if (!latency.present) {
        return QString("%1 us none").arg(QLatin1String(name));
    }
    return QString("%1 us mean %2 p50 %3 p99 %4 max %5")
        .arg(QLatin1String(name), FormatFixed(latency.meanUs, kMicrosecondsDecimals),
             FormatFixed(latency.p50Us, kMicrosecondsDecimals),
             FormatFixed(latency.p99Us, kMicrosecondsDecimals),
             FormatFixed(latency.maxUs, kMicrosecondsDecimals));
}

class TextWriter final : public ResultWriter {
  public:
    TextWriter(std::FILE *out, const OutputContext &context) : out_(out), context_(context) {}

    // The figures are the device's: named before its first run, as csv and json name it in their
    // device fields, so that a text result kept without its standard error still says whose
    // figures it has.
    void SetDevice(const DeviceFacts &device) override {
        QStringList details;
        if (!device.vidPid.isEmpty()) {
            details << device.vidPid;
        }
        details << SpeedText(device.speed) + " speed";
        WriteUtf8(out_, QString("device %1: %2\n").arg(details.join(", "), device.path));
    }

    void WriteRun(const RunRecord &run) override {
        const RunResult &result = run.result;
        // The window's line, line break included, with the rate of the CLI's records.
        QString text =
            FormatResultLine(result.bytesSent, result.bytesReceived, result.megabytesPerSecond);
        QString queue =
            context_.queueDepth > 1 ? QString(", queue %1").arg(context_.queueDepth) : QString();
        if (!context_.modeText.isEmpty()) {
            queue +=
                QString(", mode %1, protocol %2").arg(context_.modeText, context_.protocolText);
        }
        text += QString("size %1, repeat %2%3: %4 exchanges in %5 s, %6, %7")
                    .arg(run.size)
                    .arg(run.repeat)
                    .arg(queue)
                    .arg(result.exchangesDone)
                    .arg(FormatFixed(result.elapsedSeconds, kSecondsDecimals),
                         TimesText("latency", run.latency), TimesText("interval", run.interval));
        if (result.failed) {
            text += QString(", failed after waiting %1 s: %2")
                        .arg(FormatFixed(result.failureWaitSeconds, kSecondsDecimals),
                             DescribeFailure(result.failure));
        }
        WriteUtf8(out_, text + '\n' + LongRunText(run, context_.bucketLines));
    }

    void Finish(const std::vector<RunRecord> &, const std::vector<RateSummary> &summaries,
                const BaselineComparison *comparison) override {
        if (context_.repeat > 1) {
            WriteSummaries(summaries);
        }
        // A refused comparison has no lines here; its reasons go to standard error.
        const QStringList lines =
            comparison != nullptr ? BaselineLines(*comparison) : QStringList();
        if (!lines.isEmpty()) {
            WriteUtf8(out_, lines.join('\n') + '\n');
        }
    }

  private:
    void WriteSummaries(const std::vector<RateSummary> &summaries) {
        for (const RateSummary &summary : summaries) {
            WriteUtf8(out_, QString("size %1, %2 runs: rate MB/s min %3 median %4 max %5\n")
                                .arg(summary.size)
                                .arg(qulonglong(summary.runs))
                                .arg(FormatFixed(summary.minMegabytesPerSecond, kRateDecimals),
                                     FormatFixed(summary.medianMegabytesPerSecond, kRateDecimals),
                                     FormatFixed(summary.maxMegabytesPerSecond, kRateDecimals)));
        }
    }

    std::FILE *out_;
    OutputContext context_;
};

} // namespace

std::unique_ptr<ResultWriter> CreateTextWriter(std::FILE *out, const OutputContext &context) {
    return std::make_unique<TextWriter>(out, context);
}
