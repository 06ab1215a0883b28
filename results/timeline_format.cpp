#include "timeline_format.h"

#include "format.h"
#include "host_cost.h"
#include "long_run_fields.h"

#include <QJsonArray>

double Seconds(std::chrono::nanoseconds duration) {
    return std::chrono::duration<double>(duration).count();
}

bool InGap(const RunTimeline &timeline, size_t index) {
    for (const SlowSpan &span : timeline.slowSpans) {
        if (index >= span.firstBucket && index < span.firstBucket + span.buckets) {
            return true;
        }
    }
    return false;
}

namespace {

double RoundedSeconds(std::chrono::nanoseconds duration) {
    return RoundedTo(Seconds(duration), kSecondsDecimals);
}

QJsonValue BucketLatency(const TimelineBucket &bucket, double nanoseconds) {
    return bucket.exchanges == 0 ? QJsonValue()
                                 : QJsonValue(RoundedTo(nanoseconds / 1000, kMicrosecondsDecimals));
}

QJsonObject BucketObject(const TimelineBucket &bucket, size_t index, bool slow) {
    const double rate = BucketMegabytesPerSecond(bucket);
    return {
        {Field::kBucket, qint64(index + 1)},
        {Field::kStartSeconds, RoundedSeconds(bucket.start)},
        {Field::kLengthSeconds, RoundedSeconds(bucket.length)},
        {Field::kBytes, qint64(bucket.bytes)},
        {Field::kExchanges, qint64(bucket.exchanges)},
        {"rate_mb_s", RoundedTo(rate, kRateDecimals)},
        {"rate_bytes_s", rate * kBytesPerMegabyte},
        {"latency_p50_us", BucketLatency(bucket, bucket.latencyP50Ns)},
        {"latency_p99_us", BucketLatency(bucket, bucket.latencyP99Ns)},
        {Field::kFailures, qint64(bucket.failures)},
        {Field::kSlow, slow},
    };
}

QJsonObject GapObject(const SlowSpan &span) {
    return {
        {Field::kStartSeconds, RoundedSeconds(span.start)},
        {Field::kLengthSeconds, RoundedSeconds(span.length)},
        {Field::kGapBuckets, qint64(span.buckets)},
        {"rate_min_mb_s", RoundedTo(span.lowestMegabytesPerSecond, kRateDecimals)},
    };
}

QStringList TallyCells(const FailureTally &tally) {
    if (!tally.present) {
        return {QString(), QString(), QString()};
    }
    QStringList perClass;
    for (const auto &count : tally.counts) {
        perClass << QString("%1=%2").arg(FailureKindName(count.first)).arg(count.second);
    }
    return {QString::number(tally.total), perClass.join(';'),
            FormatFixed(Seconds(tally.longestWithoutFailure), kSecondsDecimals)};
}

QString TallyText(const FailureTally &tally) {
    QStringList perClass;
    for (const auto &count : tally.counts) {
        perClass << QString("%1 %2").arg(FailureKindName(count.first)).arg(count.second);
    }
    return QString("%1 failures%2, longest stretch without one %3 s")
        .arg(tally.total)
        .arg(perClass.isEmpty() ? QString() : " (" + perClass.join(", ") + ")")
        .arg(FormatFixed(Seconds(tally.longestWithoutFailure), 3));
}

} // namespace

void AddLongRunFields(const RunRecord &run, QJsonObject *object) {
    AddHostCostFields(HostCostOf(run.result), object);
    const FailureTally &tally = run.failures;
    QJsonObject perClass;
    for (const auto &count : tally.counts) {
        perClass.insert(FailureKindName(count.first), qint64(count.second));
    }
    object->insert(Field::kFailuresTotal,
                   tally.present ? QJsonValue(qint64(tally.total)) : QJsonValue());
    object->insert(Field::kFailuresPerClass, tally.present ? QJsonValue(perClass) : QJsonValue());
    object->insert(Field::kLongestWithoutFailure,
                   tally.present ? QJsonValue(RoundedSeconds(tally.longestWithoutFailure))
                                 : QJsonValue());
    object->insert(Field::kLongestGapStart, RoundedSeconds(run.longestQuiet.start));
    object->insert(Field::kLongestGap, RoundedSeconds(run.longestQuiet.length));
    const RunTimeline &timeline = run.timeline;
    if (!timeline.present) {
        object->insert(Field::kGaps, QJsonValue());
        object->insert(Field::kTimeline, QJsonValue());
        return;
    }
    QJsonArray gaps;
    for (const SlowSpan &span : timeline.slowSpans) {
        gaps.append(GapObject(span));
    }
    object->insert(Field::kGaps, gaps);
    QJsonArray buckets;
    for (size_t index = 0; index < timeline.buckets.size(); ++index) {
        buckets.append(BucketObject(timeline.buckets[index], index, InGap(timeline, index)));
    }
    object->insert(Field::kTimeline,
                   QJsonObject{{Field::kIntervalSeconds, Seconds(timeline.bucketLength)},
                               {Field::kBucketRateMedian,
                                RoundedTo(timeline.medianMegabytesPerSecond, kRateDecimals)},
                               {Field::kBuckets, buckets}});
}

QStringList LongRunCells(const RunRecord &run) {
    QStringList gaps;
    for (const SlowSpan &span : run.timeline.slowSpans) {
        gaps << FormatFixed(Seconds(span.start), kSecondsDecimals) + '+' +
                    FormatFixed(Seconds(span.length), kSecondsDecimals);
    }
    return QStringList{FormatFixed(Seconds(run.longestQuiet.start), kSecondsDecimals),
                       FormatFixed(Seconds(run.longestQuiet.length), kSecondsDecimals),
                       gaps.join(' ')} +
           HostCostCells(HostCostOf(run.result)) + TallyCells(run.failures);
}

QString LongRunText(const RunRecord &run, bool buckets) {
    const QString cost = HostCostText(HostCostOf(run.result));
    QString text =
        cost.isEmpty()
            ? QString()
            : QString("size %1, repeat %2: %3\n").arg(run.size).arg(run.repeat).arg(cost);
    const RunTimeline &timeline = run.timeline;
    if (!timeline.present) {
        return text;
    }
    QStringList gaps;
    for (const SlowSpan &span : timeline.slowSpans) {
        gaps << QString("%1 s at %2 s (lowest %3 MB/s)")
                    .arg(FormatFixed(Seconds(span.length), 3), FormatFixed(Seconds(span.start), 3),
                         FormatFixed(span.lowestMegabytesPerSecond, kRateDecimals));
    }
    text += QString("size %1, repeat %2: %3 buckets, median %4 MB/s, longest gap %5 s at %6 s, "
                    "gaps: %7\n")
                .arg(run.size)
                .arg(run.repeat)
                .arg(timeline.buckets.size())
                .arg(FormatFixed(timeline.medianMegabytesPerSecond, kRateDecimals),
                     FormatFixed(Seconds(run.longestQuiet.length), kSecondsDecimals),
                     FormatFixed(Seconds(run.longestQuiet.start), kSecondsDecimals),
                     gaps.isEmpty() ? QString("none") : gaps.join(", "));
    if (run.failures.present) {
        text.insert(text.size() - 1, ", " + TallyText(run.failures));
    }
    if (!buckets) {
        return text;
    }
    for (size_t index = 0; index < timeline.buckets.size(); ++index) {
        const TimelineBucket &bucket = timeline.buckets[index];
        const QString latency =
            bucket.exchanges == 0
                ? QString("latency us none")
                : QString("latency us p50 %1 p99 %2")
                      .arg(FormatFixed(bucket.latencyP50Ns / 1000, kMicrosecondsDecimals),
                           FormatFixed(bucket.latencyP99Ns / 1000, kMicrosecondsDecimals));
        text += QString("  bucket %1 at %2 s: %3 MB/s, %4 exchanges, %5, %6 failures%7\n")
                    .arg(index + 1)
                    .arg(FormatFixed(Seconds(bucket.start), 3),
                         FormatFixed(BucketMegabytesPerSecond(bucket), kRateDecimals))
                    .arg(bucket.exchanges)
                    .arg(latency)
                    .arg(bucket.failures)
                    .arg(InGap(timeline, index) ? QString(", gap") : QString());
    }
    return text;
}
