#include "saved_file.h"

#include "accepted_limits.h"
#include "fields.h"
#include "format.h"
#include "host_cost.h"
#include "long_run_fields.h"
#include "queued_run.h"
#include "safe_files.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <cmath>
#include <limits>
#include <new>
#include <optional>
#include <utility>

namespace {

constexpr double kMostDword = 4294967295.0;
// Doubles hold every whole number up to here exactly.
constexpr double kMostExactWhole = 9007199254740992.0;

// A value as a message shows it: numbers as they read back, strings quoted and cut short.
QString Shown(const QJsonValue &value) {
    switch (value.type()) {
    case QJsonValue::Null:
        return "null";
    case QJsonValue::Bool:
        return value.toBool() ? "true" : "false";
    case QJsonValue::Double:
        return QString::number(value.toDouble(), 'g', QLocale::FloatingPointShortest);
    case QJsonValue::String: {
        constexpr int kShown = 40;
        QString text = value.toString();
        const bool cut = text.size() > kShown;
        text = QString::fromUtf8(
                   QJsonDocument(QJsonArray{text.left(kShown)}).toJson(QJsonDocument::Compact))
                   .mid(1)
                   .chopped(1);
        return cut ? text.chopped(1) + "...\"" : text;
    }
    case QJsonValue::Array:
        return "an array";
    case QJsonValue::Object:
        return "an object";
    case QJsonValue::Undefined:
        break;
    }
    return "missing";
}

bool Absent(const QJsonValue &value) {
    return value.isUndefined() || value.isNull();
}

// The fields of one json object, checked one by one. Each check returns false after writing the
// one message: "FILE: WHERE FIELD: what is wrong".
class Fields {
  public:
    Fields(const QJsonObject &object, QString prefix, QString where, QString *error)
        : object_(object), prefix_(std::move(prefix)), where_(std::move(where)), error_(error) {}

    QJsonValue Value(const char *name) const { return object_.value(QLatin1String(name)); }

    bool Refuse(const char *name, const QString &problem) const {
        *error_ = where_ + prefix_ + QLatin1String(name) + ": " + problem;
        return false;
    }

    bool Missing(const char *name) const { return Refuse(name, "missing"); }

    bool Wrong(const char *name, const QString &rule) const {
        return Refuse(name, Shown(Value(name)) + " is not " + rule);
    }

    // A whole number from `least` to `most`; null or missing leave `value` empty, unless required.
    bool Whole(const char *name, double least, double most, bool required,
               std::optional<double> *value) const {
        const QJsonValue field = Value(name);
        if (Absent(field)) {
            return required ? (field.isNull() ? Wrong(name, WholeRule(least, most)) : Missing(name))
                            : true;
        }
        const double number = field.toDouble();
        if (!field.isDouble() || !std::isfinite(number) || number != std::floor(number) ||
            number < least || number > most) {
            return Wrong(name, WholeRule(least, most));
        }
        *value = number + 0.0; // no negative zero
        return true;
    }

    // A finite number of 0 or more.
    bool Rate(const char *name, bool required, std::optional<double> *value) const {
        const QJsonValue field = Value(name);
        if (Absent(field)) {
            return required ? (field.isNull() ? Wrong(name, kFiniteRule) : Missing(name)) : true;
        }
        const double number = field.toDouble();
        if (!field.isDouble() || !std::isfinite(number) || number < 0) {
            return Wrong(name, kFiniteRule);
        }
        *value = number + 0.0;
        return true;
    }

    // A time in seconds from 0 to what a count of nanoseconds holds, with room to spare.
    bool Time(const char *name, bool required, std::optional<double> *value) const {
        constexpr double kMostSeconds = 1e9;
        if (!Rate(name, required, value)) {
            return false;
        }
        if (*value && !(**value <= kMostSeconds)) {
            return Wrong(name, "a time from 0 to 1000000000 s");
        }
        return true;
    }

    bool Boolean(const char *name, bool *value) const {
        const QJsonValue field = Value(name);
        if (field.isUndefined()) {
            return Missing(name);
        }
        if (!field.isBool()) {
            return Wrong(name, "true or false (a json boolean)");
        }
        *value = field.toBool();
        return true;
    }

    bool Size(const char *name, int *size) const {
        const QJsonValue field = Value(name);
        if (field.isUndefined()) {
            return Missing(name);
        }
        const double number = field.toDouble();
        if (!field.isDouble() || !std::isfinite(number) || number != std::floor(number) ||
            std::fabs(number) > kMostExactWhole || !Limits::IsMeasurableSize(int64_t(number))) {
            return Wrong(name, SizeRule());
        }
        *size = int(number);
        return true;
    }

    // A string, or null or missing (empty). `allowed`, when given, is what it may be.
    bool Text(const char *name, QString *value, const QStringList &allowed = {}) const {
        const QJsonValue field = Value(name);
        if (Absent(field)) {
            return true;
        }
        if (!field.isString()) {
            return Wrong(name, allowed.isEmpty() ? "a string" : "one of " + allowed.join(", "));
        }
        if (!allowed.isEmpty() && !allowed.contains(field.toString())) {
            return Wrong(name, "one of " + allowed.join(", "));
        }
        *value = field.toString();
        return true;
    }

    bool Matching(const char *name, const QRegularExpression &pattern, const QString &rule,
                  QString *value) const {
        const QJsonValue field = Value(name);
        if (Absent(field)) {
            return true;
        }
        if (!field.isString() || !pattern.match(field.toString()).hasMatch()) {
            return Wrong(name, rule);
        }
        *value = field.toString();
        return true;
    }

    // A nested object, or null or missing (`present` false).
    bool Object(const char *name, QJsonObject *value, bool *present) const {
        const QJsonValue field = Value(name);
        *present = !Absent(field);
        if (!*present) {
            return true;
        }
        if (!field.isObject()) {
            return Wrong(name, "an object");
        }
        *value = field.toObject();
        return true;
    }

    // The fields of a nested object, named by their dotted path.
    Fields Inner(const QJsonObject &object, const char *name) const {
        return Fields(object, prefix_ + QLatin1String(name) + '.', where_, error_);
    }

    static QString SizeRule() {
        return QString("a whole number from 1 to %1 (a size --size takes)")
            .arg(Limits::kLargestTransfer);
    }

  private:
    static QString WholeRule(double least, double most) {
        return QString("a whole number from %1 to %2")
            .arg(qint64(least))
            .arg(QString::number(most, 'f', 0));
    }

    static constexpr char kFiniteRule[] = "a finite number of 0 or more";

    QJsonObject object_;
    QString prefix_;
    QString where_;
    QString *error_;
};

// The four latency figures come together, or not at all (a run of no exchanges).
bool ReadLatency(const Fields &fields, LatencyFigures *latency) {
    const char *const names[] = {Field::kLatencyMean, Field::kLatencyP50, Field::kLatencyP99,
                                 Field::kLatencyMax};
    std::optional<double> values[4];
    for (int index = 0; index < 4; ++index) {
        if (!fields.Rate(names[index], false, &values[index])) {
            return false;
        }
    }
    const bool present = values[0].has_value();
    const auto kind = [](bool number) { return number ? "a number" : "null or missing"; };
    for (int index = 1; index < 4; ++index) {
        if (values[index].has_value() != present) {
            return fields.Refuse(names[index],
                                 QString("%1 while %2 is %3")
                                     .arg(kind(!present), QLatin1String(names[0]), kind(present)));
        }
    }
    if (present) {
        latency->present = true;
        latency->meanUs = *values[0];
        latency->p50Us = *values[1];
        latency->p99Us = *values[2];
        latency->maxUs = *values[3];
    }
    return true;
}

// Fields that come as a pair or not at all: both numbers (of seconds with `times`), or both null
// or missing.
bool ReadPair(const Fields &fields, const char *first, const char *second, bool times,
              std::optional<double> *firstValue, std::optional<double> *secondValue) {
    const auto read = [&fields, times](const char *name, std::optional<double> *value) {
        return times ? fields.Time(name, false, value) : fields.Rate(name, false, value);
    };
    if (!read(first, firstValue) || !read(second, secondValue)) {
        return false;
    }
    if (firstValue->has_value() == secondValue->has_value()) {
        return true;
    }
    const auto kind = [](bool number) { return number ? "a number" : "null or missing"; };
    return fields.Refuse(second, QString("%1 while %2 is %3")
                                     .arg(kind(secondValue->has_value()), QLatin1String(first),
                                          kind(firstValue->has_value())));
}

std::chrono::nanoseconds Nanoseconds(double seconds) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(seconds));
}

bool ReadLongestGap(const Fields &fields, QuietSpan *gap) {
    std::optional<double> start;
    std::optional<double> length;
    if (!ReadPair(fields, Field::kLongestGap, Field::kLongestGapStart, true, &length, &start)) {
        return false;
    }
    if (length) {
        *gap = {Nanoseconds(*start), Nanoseconds(*length)};
    }
    return true;
}

// The CPU time's totals are read; the figures per MB and per exchange are derived from them, and
// where a file has them they must be what the totals give, within the rounding of the figure and
// of the totals (6 decimals: Windows counts in 100 ns).
bool ReadHostCost(const Fields &fields, RunResult *result) {
    std::optional<double> user;
    std::optional<double> system;
    if (!ReadPair(fields, Field::kCpuUser, Field::kCpuSystem, false, &user, &system)) {
        return false;
    }
    if (user) {
        result->cpuMeasured = true;
        result->cpuUserSeconds = *user;
        result->cpuSystemSeconds = *system;
    }
    const HostCost cost = HostCostOf(*result);
    const double megabytes = result->megabytesPerSecond * result->elapsedSeconds;
    const double exchanges = result->exchangesDone;
    // A rate of 3 decimals alone makes the MB approximate: their figures are not compared.
    const bool exactRate = !Absent(fields.Value(Field::kRateBytes));
    constexpr double kTotalRounding = 0.5e-6;
    struct Derived {
        const char *name;
        const std::optional<double> &value;
        const char *divisor; // what the run has none of when the figure is none
        const double &divisorAmount;
        double figureRounding;
        double totalScale; // seconds of the totals to the figure's unit
        bool compared;
    };
    const Derived derived[] = {
        {Field::kCpuUserPerMegabyte, cost.userSecondsPerMegabyte, "no MB received", megabytes,
         0.5e-9, 1, exactRate},
        {Field::kCpuSystemPerMegabyte, cost.systemSecondsPerMegabyte, "no MB received", megabytes,
         0.5e-9, 1, exactRate},
        {Field::kCpuUserPerExchange, cost.userMicrosecondsPerExchange, "no exchange done",
         exchanges, 0.5e-3, 1e6, true},
        {Field::kCpuSystemPerExchange, cost.systemMicrosecondsPerExchange, "no exchange done",
         exchanges, 0.5e-3, 1e6, true},
    };
    for (const Derived &figure : derived) {
        std::optional<double> saved;
        if (!fields.Rate(figure.name, false, &saved)) {
            return false;
        }
        if (!saved) {
            continue; // derived again from the totals
        }
        if (!cost.present) {
            return fields.Refuse(figure.name, QString("a number while %1 is null or missing")
                                                  .arg(QLatin1String(Field::kCpuUser)));
        }
        if (!figure.value) {
            return fields.Refuse(figure.name,
                                 QString("a number while the run has %1").arg(figure.divisor));
        }
        const double allowed = figure.figureRounding +
                               kTotalRounding * figure.totalScale / figure.divisorAmount +
                               1e-9 * std::max(*saved, *figure.value);
        if (figure.compared && !(std::fabs(*saved - *figure.value) <= allowed)) {
            return fields.Refuse(
                figure.name,
                QString("%1 disagrees with the CPU time over what the run did (%2)")
                    .arg(Shown(fields.Value(figure.name)), QString::number(*figure.value, 'g', 9)));
        }
    }
    return true;
}

// The rate in MB/s: from rate_bytes_s at full precision where it is there, else rate_mb_s as
// saved (rounded to 3 decimals). With both, they must agree to that rounding.
bool ReadRate(const Fields &fields, bool failed, SavedRole role, double *rate) {
    std::optional<double> megabytes;
    std::optional<double> bytes;
    if (!fields.Rate(Field::kRate, false, &megabytes) ||
        !fields.Rate(Field::kRateBytes, false, &bytes)) {
        return false;
    }
    if (!megabytes && !bytes) {
        return fields.Value(Field::kRate).isNull() ? fields.Wrong(Field::kRate, "a rate")
                                                   : fields.Missing(Field::kRate);
    }
    if (megabytes && bytes) {
        const double fromBytes = *bytes / kBytesPerMegabyte;
        const double allowed = 0.0005 + 1e-9 * std::max(fromBytes, *megabytes);
        if (!(std::fabs(fromBytes - *megabytes) <= allowed)) {
            return fields.Refuse(Field::kRateBytes, QString("%1 (%2 MB/s) disagrees with %3 %4")
                                                        .arg(Shown(fields.Value(Field::kRateBytes)),
                                                             FormatFixed(fromBytes, kRateDecimals),
                                                             QLatin1String(Field::kRate),
                                                             Shown(fields.Value(Field::kRate))));
        }
    }
    *rate = bytes ? *bytes / kBytesPerMegabyte : *megabytes;
    // A failed run is left out of the medians, so its rate divides nothing.
    if (role == SavedRole::Baseline && !failed && !(*rate > 0)) {
        const char *name = bytes ? Field::kRateBytes : Field::kRate;
        return fields.Refuse(name, Shown(fields.Value(name)) +
                                       ": a complete run of a baseline must have a rate above 0; "
                                       "no ratio can be taken against it");
    }
    return true;
}

// The failure fields are not read, but are what the tool writes or refused.
bool CheckFailureFields(const Fields &fields) {
    QString text;
    std::optional<double> number;
    return fields.Text(Field::kFailureClass, &text) &&
           fields.Whole(Field::kFailureExchange, 1, double(Limits::kMostExchangesDone), false,
                        &number) &&
           fields.Text(Field::kFailureOperation, &text, {"command-write", "reply-read"}) &&
           fields.Whole(Field::kFailureError, 0, kMostDword, false, &number) &&
           fields.Text(Field::kFailureErrorName, &text) &&
           fields.Text(Field::kFailureMessage, &text);
}

// A timed run's buckets, checked whole, with what each says of being in a gap. The rates are
// derived and not read.
bool ReadTimeline(const Fields &fields, RunTimeline *timeline,
                  std::vector<std::optional<bool>> *slow) {
    QJsonObject object;
    bool present = false;
    if (!fields.Object(Field::kTimeline, &object, &present)) {
        return false;
    }
    if (!present) {
        return true;
    }
    const Fields inner = fields.Inner(object, Field::kTimeline);
    std::optional<double> interval;
    if (!inner.Time(Field::kIntervalSeconds, true, &interval)) {
        return false;
    }
    if (!(*interval > 0)) {
        return inner.Wrong(Field::kIntervalSeconds, "a length above 0");
    }
    const QJsonValue buckets = inner.Value(Field::kBuckets);
    if (!buckets.isArray() || uint64_t(buckets.toArray().size()) > Limits::kMostBuckets) {
        return inner.Wrong(
            Field::kBuckets,
            QString("an array of at most %1 buckets").arg(qulonglong(Limits::kMostBuckets)));
    }
    timeline->present = true;
    timeline->bucketLength = Nanoseconds(*interval);
    const QJsonArray array = buckets.toArray();
    for (int index = 0; index < array.size(); ++index) {
        const QString name = QString("%1.%2").arg(Field::kBuckets).arg(index + 1);
        if (!array[index].isObject()) {
            return inner.Refuse(name.toUtf8().constData(),
                                Shown(array[index]) + " is not an object");
        }
        const Fields bucketFields = inner.Inner(array[index].toObject(), name.toUtf8().constData());
        std::optional<double> start, length, bytes, exchanges, failures, p50, p99;
        if (!bucketFields.Time(Field::kStartSeconds, true, &start) ||
            !bucketFields.Time(Field::kLengthSeconds, true, &length) ||
            !bucketFields.Whole(Field::kBytes, 0,
                                double(Limits::kMostExchangesDone) * kReceiveLength, true,
                                &bytes) ||
            !bucketFields.Whole(Field::kExchanges, 0, double(Limits::kMostExchangesDone), true,
                                &exchanges) ||
            !bucketFields.Whole(Field::kFailures, 0, double(Limits::kMostExchangesDone), false,
                                &failures) ||
            !bucketFields.Rate(Field::kLatencyP50, false, &p50) ||
            !bucketFields.Rate(Field::kLatencyP99, false, &p99)) {
            return false;
        }
        const QJsonValue inGap = bucketFields.Value(Field::kSlow);
        if (!Absent(inGap) && !inGap.isBool()) {
            return bucketFields.Wrong(Field::kSlow, "true or false (a json boolean)");
        }
        slow->push_back(inGap.isBool() ? std::optional<bool>(inGap.toBool()) : std::nullopt);
        TimelineBucket bucket;
        bucket.start = Nanoseconds(*start);
        bucket.length = Nanoseconds(*length);
        bucket.bytes = uint64_t(*bytes);
        bucket.exchanges = uint32_t(*exchanges);
        bucket.failures = uint32_t(failures.value_or(0));
        bucket.latencyP50Ns = p50.value_or(0) * 1000;
        bucket.latencyP99Ns = p99.value_or(0) * 1000;
        timeline->buckets.push_back(bucket);
    }
    return true;
}

// A timed run's gaps as it found them, which the chart shades: each starts at a bucket after
// the previous gap and spans whole buckets, and the buckets' own "slow" agree. A file without
// them has them found again from its buckets.
bool ReadGaps(const Fields &fields, const std::vector<std::optional<bool>> &slow,
              RunTimeline *timeline) {
    const QJsonValue gaps = fields.Value(Field::kGaps);
    if (Absent(gaps)) {
        return true;
    }
    if (!timeline->present) {
        return fields.Refuse(Field::kGaps, QString("%1 while %2 is null or missing")
                                               .arg(Shown(gaps), QLatin1String(Field::kTimeline)));
    }
    const std::vector<TimelineBucket> &buckets = timeline->buckets;
    if (!gaps.isArray() || size_t(gaps.toArray().size()) > buckets.size()) {
        return fields.Wrong(Field::kGaps, "an array of gaps, at most one per bucket");
    }
    const QJsonArray array = gaps.toArray();
    std::vector<SlowSpan> spans;
    size_t next = 0; // the first bucket that a gap may start at
    for (int index = 0; index < array.size(); ++index) {
        const QByteArray name = QString("%1.%2").arg(Field::kGaps).arg(index + 1).toUtf8();
        if (!array[index].isObject()) {
            return fields.Refuse(name.constData(), Shown(array[index]) + " is not an object");
        }
        const Fields gapFields = fields.Inner(array[index].toObject(), name.constData());
        std::optional<double> start, length, count, lowest;
        if (!gapFields.Time(Field::kStartSeconds, true, &start) ||
            !gapFields.Time(Field::kLengthSeconds, true, &length) ||
            !gapFields.Whole(Field::kGapBuckets, 1, double(buckets.size()), true, &count) ||
            !gapFields.Rate("rate_min_mb_s", true, &lowest)) {
            return false;
        }
        SlowSpan span;
        span.start = Nanoseconds(*start);
        span.buckets = size_t(*count);
        span.lowestMegabytesPerSecond = *lowest;
        while (next < buckets.size() && buckets[next].start != span.start) {
            ++next;
        }
        if (next == buckets.size()) {
            return gapFields.Refuse(Field::kStartSeconds,
                                    Shown(gapFields.Value(Field::kStartSeconds)) +
                                        " is not the start of a bucket after the previous gap");
        }
        span.firstBucket = next;
        if (span.buckets > buckets.size() - next) {
            return gapFields.Refuse(Field::kGapBuckets,
                                    QString("%1 from bucket %2 go past the last bucket, %3")
                                        .arg(span.buckets)
                                        .arg(next + 1)
                                        .arg(buckets.size()));
        }
        next += span.buckets;
        const TimelineBucket &last = buckets[next - 1];
        const std::chrono::nanoseconds spanned = last.start + last.length - span.start;
        span.length = Nanoseconds(*length);
        // Both ends are rounded to the nanosecond.
        if (std::chrono::abs(span.length - spanned) > std::chrono::microseconds(1)) {
            return gapFields.Refuse(
                Field::kLengthSeconds,
                QString("%1 is not the length of its buckets (%2)")
                    .arg(Shown(gapFields.Value(Field::kLengthSeconds)),
                         FormatFixed(std::chrono::duration<double>(spanned).count(),
                                     kSecondsDecimals)));
        }
        spans.push_back(span);
    }
    size_t gap = 0;
    for (size_t index = 0; index < slow.size(); ++index) {
        while (gap < spans.size() && spans[gap].firstBucket + spans[gap].buckets <= index) {
            ++gap;
        }
        const bool inGap = gap < spans.size() && spans[gap].firstBucket <= index;
        if (slow[index] && *slow[index] != inGap) {
            const QByteArray name =
                QString("%1.%2.%3").arg(Field::kTimeline, Field::kBuckets).arg(index + 1).toUtf8();
            return fields.Inner(QJsonObject(), name.constData())
                .Refuse(Field::kSlow,
                        inGap ? QString("false while gap %1 holds the bucket").arg(gap + 1)
                              : QString("true while no gap holds the bucket"));
        }
    }
    timeline->slowSpans = std::move(spans);
    return true;
}

// The failures a run counted and went on after (--keep-going): the three fields come together or
// not at all, each class is one brenvik writes, and the classes' counts add up to the total.
bool ReadFailureTally(const Fields &fields, double elapsedSeconds, FailureTally *tally) {
    std::optional<double> total;
    QJsonObject perClass;
    bool perClassPresent = false;
    std::optional<double> longest;
    if (!fields.Whole(Field::kFailuresTotal, 0, double(Limits::kMostExchangesDone), false,
                      &total) ||
        !fields.Object(Field::kFailuresPerClass, &perClass, &perClassPresent) ||
        !fields.Time(Field::kLongestWithoutFailure, false, &longest)) {
        return false;
    }
    const auto kind = [](bool number) { return number ? "given" : "null or missing"; };
    if (perClassPresent != total.has_value() || longest.has_value() != total.has_value()) {
        const char *odd = perClassPresent != total.has_value() ? Field::kFailuresPerClass
                                                               : Field::kLongestWithoutFailure;
        return fields.Refuse(odd, QString("%1 while %2 is %3")
                                      .arg(kind(!total.has_value()),
                                           QLatin1String(Field::kFailuresTotal),
                                           kind(total.has_value())));
    }
    if (!total) {
        return true;
    }
    const Fields classes = fields.Inner(perClass, Field::kFailuresPerClass);
    constexpr FailureKind kCounted[] = {FailureKind::Timeout,    FailureKind::Stall,
                                        FailureKind::DeviceGone, FailureKind::ShortReply,
                                        FailureKind::LongReply,  FailureKind::DataMismatch,
                                        FailureKind::Other};
    QStringList known;
    for (FailureKind counted : kCounted) {
        known << QLatin1String(FailureKindName(counted));
    }
    uint64_t sum = 0;
    tally->counts.clear();
    for (auto entry = perClass.begin(); entry != perClass.end(); ++entry) {
        const QByteArray name = entry.key().toUtf8();
        const int index = int(known.indexOf(entry.key()));
        if (index < 0) {
            return classes.Refuse(name.constData(),
                                  "not a failure class (" + known.join(", ") + ")");
        }
        std::optional<double> count;
        if (!classes.Whole(name.constData(), 1, double(Limits::kMostExchangesDone), true, &count)) {
            return false;
        }
        sum += uint64_t(*count);
        tally->counts.emplace_back(kCounted[index], uint32_t(*count));
    }
    if (sum != uint64_t(*total)) {
        return fields.Refuse(Field::kFailuresTotal,
                             QString("%1 is not the sum of failures_per_class (%2)")
                                 .arg(Shown(fields.Value(Field::kFailuresTotal)))
                                 .arg(sum));
    }
    // Both are rounded to the nanosecond.
    if (*longest > elapsedSeconds + 1e-6) {
        return fields.Refuse(Field::kLongestWithoutFailure,
                             QString("%1 s is longer than the run (%2 s)")
                                 .arg(Shown(fields.Value(Field::kLongestWithoutFailure)))
                                 .arg(elapsedSeconds));
    }
    tally->present = true;
    tally->total = uint32_t(*total);
    tally->longestWithoutFailure = Nanoseconds(*longest);
    return true;
}

bool ReadRun(const QJsonValue &value, const QString &where, SavedRole role, double gapThreshold,
             RunRecord *run, QString *error) {
    if (!value.isObject()) {
        *error = where.chopped(2) + ": " + Shown(value) + " is not an object";
        return false;
    }
    const Fields fields(value.toObject(), QString(), where, error);
    std::optional<double> repeat;
    std::optional<double> exchangesDone;
    std::optional<double> bytesSent;
    std::optional<double> bytesReceived;
    std::optional<double> elapsed;
    std::vector<std::optional<bool>> slow;
    if (!fields.Size(Field::kSize, &run->size) ||
        !fields.Whole(Field::kRepeat, 1, double(Limits::kMostRepeats), false, &repeat) ||
        !fields.Whole(Field::kExchangesDone, 0, double(Limits::kMostExchangesDone), false,
                      &exchangesDone) ||
        !fields.Whole(Field::kBytesSent, 0, double(Limits::kMostExchangesDone) * kCommandLength,
                      false, &bytesSent) ||
        !fields.Whole(Field::kBytesReceived, 0, double(Limits::kMostExchangesDone) * kReceiveLength,
                      false, &bytesReceived) ||
        !fields.Rate(Field::kElapsedSeconds, false, &elapsed) ||
        !fields.Boolean(Field::kFailed, &run->result.failed) ||
        !ReadRate(fields, run->result.failed, role, &run->result.megabytesPerSecond) ||
        !ReadLatency(fields, &run->latency) || !CheckFailureFields(fields) ||
        !ReadLongestGap(fields, &run->longestQuiet) ||
        !ReadTimeline(fields, &run->timeline, &slow)) {
        return false;
    }
    run->repeat = uint32_t(repeat.value_or(1));
    run->result.exchangesDone = uint32_t(exchangesDone.value_or(0));
    run->result.bytesSent = uint64_t(bytesSent.value_or(0));
    run->result.bytesReceived = uint64_t(bytesReceived.value_or(0));
    run->result.elapsedSeconds = elapsed.value_or(0);
    if (run->timeline.present) {
        // The median and the threshold the chart names; the gaps as saved where they are.
        run->timeline =
            AnalyzeTimeline(run->timeline.buckets, run->timeline.bucketLength, gapThreshold);
    }
    return ReadHostCost(fields, &run->result) && ReadGaps(fields, slow, &run->timeline) &&
           ReadFailureTally(fields, run->result.elapsedSeconds, &run->failures);
}

QJsonValue OrNull(const QJsonValue &value) {
    return value.isUndefined() ? QJsonValue() : value;
}

QJsonValue TextOrNull(const QString &text) {
    return text.isNull() ? QJsonValue() : QJsonValue(text);
}

bool ReadTool(const Fields &root) {
    QJsonObject tool;
    bool present = false;
    QString text;
    if (!root.Object("tool", &tool, &present)) {
        return false;
    }
    const Fields fields = root.Inner(tool, "tool");
    return fields.Text("name", &text) && fields.Text("version", &text);
}

bool ReadHost(const Fields &root, SavedResult *read) {
    QJsonObject host;
    bool present = false;
    QString text;
    QString backend;
    if (!root.Object("host", &host, &present)) {
        return false;
    }
    const Fields fields = root.Inner(host, "host");
    if (!fields.Text("os", &text) || !fields.Text("kernel", &text) ||
        !fields.Text("backend", &backend)) {
        return false;
    }
    read->settings.backend = TextOrNull(backend);
    return true;
}

bool ReadPipes(const Fields &device) {
    QJsonObject pipes;
    bool present = false;
    if (!device.Object("pipes", &pipes, &present)) {
        return false;
    }
    static const QRegularExpression pipeId("^0x[0-9a-f]{2}$");
    const Fields fields = device.Inner(pipes, "pipes");
    for (const char *direction : {"in", "out"}) {
        QJsonObject pipe;
        QString id;
        std::optional<double> packetSize;
        if (!fields.Object(direction, &pipe, &present)) {
            return false;
        }
        const Fields pipeFields = fields.Inner(pipe, direction);
        if (!pipeFields.Matching("id", pipeId, "a pipe id such as \"0x81\"", &id) ||
            !pipeFields.Whole("max_packet_size", 0, 65535, false, &packetSize)) {
            return false;
        }
    }
    return true;
}

bool ReadDevice(const Fields &root, SavedResult *read) {
    QJsonObject device;
    bool present = false;
    if (!root.Object("device", &device, &present)) {
        return false;
    }
    static const QRegularExpression vidPid("^[0-9a-f]{4}:[0-9a-f]{4}$");
    static const QRegularExpression speed("^(low|full|high|super|[0-9]{1,3})$");
    const Fields fields = root.Inner(device, "device");
    if (!fields.Text("path", &read->devicePath) ||
        !fields.Matching("vid_pid", vidPid, "a VID:PID such as \"1209:0001\"", &read->vidPid) ||
        !fields.Matching("speed", speed, "low, full, high, super or a speed code", &read->speed) ||
        !ReadPipes(fields)) {
        return false;
    }
    read->settings.speed = TextOrNull(read->speed);
    read->settings.vidPid = TextOrNull(read->vidPid);
    return true;
}

bool ReadSizes(const Fields &settings) {
    const QJsonValue sizes = settings.Value("sizes");
    if (Absent(sizes)) {
        return true;
    }
    if (!sizes.isArray()) {
        return settings.Wrong("sizes", "an array of sizes");
    }
    for (const QJsonValue &size : sizes.toArray()) {
        const double number = size.toDouble();
        if (!size.isDouble() || !std::isfinite(number) || number != std::floor(number) ||
            std::fabs(number) > kMostExactWhole || !Limits::IsMeasurableSize(int64_t(number))) {
            return settings.Refuse("sizes", Shown(size) + " is not " + Fields::SizeRule());
        }
    }
    return true;
}

bool ReadDeviceSetting(const Fields &settings) {
    const QJsonValue device = settings.Value("device");
    if (Absent(device) || device.isString()) {
        return true;
    }
    std::optional<double> index;
    return settings.Whole("device", 0, kMostDword, false, &index);
}

bool ReadEnvironment(const Fields &settings) {
    QJsonObject environment;
    bool present = false;
    if (!settings.Object("environment", &environment, &present)) {
        return false;
    }
    for (auto entry = environment.begin(); entry != environment.end(); ++entry) {
        if (!entry.value().isString()) {
            return settings.Refuse(
                "environment",
                QString("%1 is %2, not a string").arg(Shown(entry.key()), Shown(entry.value())));
        }
    }
    return true;
}

QJsonValue Number(const std::optional<double> &value) {
    return value ? QJsonValue(*value) : QJsonValue();
}

// A file that has settings but not one of these was written before the option existed, when
// there was one loop (queue 1) and no reply check.
bool ReadSettings(const Fields &root, const std::optional<double> &exchangesPerRun,
                  SavedResult *read) {
    QJsonObject settings;
    bool present = false;
    if (!root.Object("settings", &settings, &present)) {
        return false;
    }
    FigureSettings &figures = read->settings;
    figures.exchanges = Number(exchangesPerRun);
    figures.mode = kClassicMode;
    if (!present) {
        return true; // written before the metadata: nothing else is known
    }
    const Fields fields = root.Inner(settings, "settings");
    std::optional<double> exchanges;
    std::optional<double> repeat;
    std::optional<double> timeout;
    std::optional<double> queue;
    QString check;
    QString mode;
    QString protocol;
    // As the writer names them; a battery's file says "battery".
    const QStringList modes = {"reply", "in", "out", "loopback", "battery"};
    if (!ReadSizes(fields) ||
        !fields.Whole("exchanges", 1, double(Limits::kMostExchanges), false, &exchanges) ||
        !fields.Whole("repeat", 1, double(Limits::kMostRepeats), false, &repeat) ||
        !fields.Whole("timeout_ms", 1, kMostDword, false, &timeout) ||
        !fields.Whole("queue", 1, kMostQueuedExchanges, false, &queue) ||
        !fields.Text("check", &check, {"length", "pattern", "none"}) ||
        !ReadDeviceSetting(fields) || !ReadEnvironment(fields) ||
        !fields.Text("mode", &mode, modes) ||
        !fields.Text("protocol", &protocol, {kClassicProtocol, "brenvik-2", "zero"})) {
        return false;
    }
    // The classic protocol knows no other mode.
    if (protocol == kClassicProtocol && !mode.isNull() && mode != kClassicMode &&
        mode != "battery") {
        return fields.Refuse("protocol", QString("\"classic\" has no mode \"%1\"").arg(mode));
    }
    if (exchanges && exchangesPerRun && *exchanges != *exchangesPerRun) {
        return root.Refuse("exchanges_per_run", QString("%1 disagrees with settings.exchanges %2")
                                                    .arg(*exchangesPerRun)
                                                    .arg(*exchanges));
    }
    if (exchanges) {
        figures.exchanges = *exchanges;
    }
    figures.queue = queue.value_or(1);
    figures.check = check.isNull() ? QString("none") : check;
    figures.timeoutMs = Number(timeout);
    if (!mode.isNull()) {
        figures.mode = mode;
    }
    if (!protocol.isNull()) {
        read->protocol = protocol;
    } else if (!mode.isNull() && mode != kClassicMode && mode != "battery") {
        // Written before settings.protocol, when version 2 was the only one with these modes.
        read->protocol = "brenvik-2";
    }
    return true;
}

bool ParseChecked(const QByteArray &bytes, const QString &file, SavedRole role, SavedResult *result,
                  QString *error) {
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        *error = QString("%1: not json (%2 at byte %3); save results with --format json")
                     .arg(file, parseError.errorString())
                     .arg(parseError.offset);
        return false;
    }
    if (!document.isObject()) {
        *error = QString("%1: not a json object; save results with --format json").arg(file);
        return false;
    }
    const QJsonObject object = document.object();
    const QJsonValue runs = object.value("runs");
    if (!runs.isArray()) {
        *error = QString("%1: no \"runs\" array; save results with --format json").arg(file);
        return false;
    }
    SavedResult read;
    read.file = file;
    const Fields root(object, QString(), file + ": ", error);
    std::optional<double> exchangesPerRun;
    QString startedAt;
    if (!ReadTool(root) || !root.Text("started_at", &startedAt) || !ReadHost(root, &read) ||
        !ReadDevice(root, &read) ||
        !root.Whole("exchanges_per_run", 1, double(Limits::kMostExchanges), false,
                    &exchangesPerRun) ||
        !ReadSettings(root, exchangesPerRun, &read)) {
        return false;
    }
    if (!startedAt.isNull()) {
        read.startedAt = QDateTime::fromString(startedAt, Qt::ISODateWithMs);
        if (!read.startedAt.isValid()) {
            return root.Wrong("started_at", "a time in ISO 8601");
        }
    }
    for (const char *name : {"tool", "started_at", "host", "device", "settings"}) {
        read.metadata.insert(QLatin1String(name), OrNull(object.value(QLatin1String(name))));
    }
    // The threshold the gaps of timed runs were found at.
    std::optional<double> gapThreshold;
    const QJsonObject settingsObject = object.value("settings").toObject();
    const Fields settingsFields = root.Inner(settingsObject, "settings");
    if (!settingsFields.Rate("gap_threshold", false, &gapThreshold)) {
        return false;
    }
    if (gapThreshold && !(*gapThreshold > 0 && *gapThreshold < 1)) {
        return settingsFields.Wrong("gap_threshold", "a number above 0 and below 1");
    }
    const QJsonArray runArray = runs.toArray();
    read.runs.reserve(size_t(runArray.size()));
    for (const QJsonValue &value : runArray) {
        RunRecord run;
        if (!ReadRun(value, QString("%1: run %2: ").arg(file).arg(read.runs.size() + 1), role,
                     gapThreshold.value_or(0.5), &run, error)) {
            return false;
        }
        read.runs.push_back(std::move(run));
    }
    *result = std::move(read);
    return true;
}

QString OutOfMemory(const QString &file) {
    return QString("%1: not enough memory to read it").arg(file);
}

} // namespace

bool ParseSavedResult(const QByteArray &bytes, const QString &file, SavedRole role,
                      SavedResult *result, QString *error) {
    try {
        return ParseChecked(bytes, file, role, result, error);
    } catch (const std::bad_alloc &) {
        *error = OutOfMemory(file);
        return false;
    }
}

bool ReadSavedResult(const QString &file, SavedRole role, SavedResult *result, QString *error) {
    try {
        QByteArray bytes;
        if (!ReadInputFile(file, Limits::kMostSavedBytes, &bytes, error)) {
            *error = QString("%1: %2").arg(file, *error);
            return false;
        }
        return ParseChecked(bytes, file, role, result, error);
    } catch (const std::bad_alloc &) {
        *error = OutOfMemory(file);
        return false;
    }
}

bool ReadSavedResult(const QString &file, SavedResult *result, QString *error) {
    return ReadSavedResult(file, SavedRole::Drawn, result, error);
}
