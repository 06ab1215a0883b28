#include "format.h"
#include "long_run_fields.h"
#include "safe_files.h"
#include "timeline_format.h"

#include <QFile>

namespace {

QString Row(const QStringList &fields) {
    return fields.join(QLatin1Char(',')) + '\n';
}

QString BucketLatency(const TimelineBucket &bucket, double nanoseconds) {
    return bucket.exchanges == 0 ? QString()
                                 : FormatFixed(nanoseconds / 1000, kMicrosecondsDecimals);
}

} // namespace

bool WriteTimelineCsv(const QString &file, const std::vector<RunRecord> &runs,
                      const ResultMetadata &metadata, QString *error) {
    QString text = Row(NameList(Field::kTimelineColumns) + MetadataColumnNames(metadata));
    const QStringList metadataCells = MetadataCells(metadata);
    for (const RunRecord &run : runs) {
        const std::vector<TimelineBucket> &buckets = run.timeline.buckets;
        for (size_t index = 0; index < buckets.size(); ++index) {
            const TimelineBucket &bucket = buckets[index];
            const double rate = BucketMegabytesPerSecond(bucket);
            const QStringList cells = {QString::number(run.size),
                                       QString::number(run.repeat),
                                       QString::number(qulonglong(index + 1)),
                                       FormatFixed(Seconds(bucket.start), kSecondsDecimals),
                                       FormatFixed(Seconds(bucket.length), kSecondsDecimals),
                                       QString::number(qulonglong(bucket.bytes)),
                                       QString::number(bucket.exchanges),
                                       FormatFixed(rate, kRateDecimals),
                                       FormatExact(rate * kBytesPerMegabyte),
                                       BucketLatency(bucket, bucket.latencyP50Ns),
                                       BucketLatency(bucket, bucket.latencyP99Ns),
                                       QString::number(bucket.failures),
                                       InGap(run.timeline, index) ? "1" : "0"};
            text += Row(cells + metadataCells);
        }
    }
    // Opened without blocking: a named pipe that no process reads is refused, not waited on.
    QString writeError;
    if (!WriteOutputFile(file, text.toUtf8(), &writeError)) {
        *error = QString("--timeline %1: cannot be written: %2").arg(file, writeError);
        return false;
    }
    return true;
}
