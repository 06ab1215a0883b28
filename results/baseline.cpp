#include "baseline.h"

#include "format.h"

#include <QJsonArray>
#include <QLocale>
#include <algorithm>
#include <cmath>

namespace {

const RateSummary *FindSize(const std::vector<RateSummary> &summaries, int size) {
    const auto found =
        std::find_if(summaries.begin(), summaries.end(),
                     [size](const RateSummary &summary) { return summary.size == size; });
    return found == summaries.end() ? nullptr : &*found;
}

QString SizeList(const std::vector<int> &sizes) {
    QStringList items;
    for (int size : sizes) {
        items << QString::number(size);
    }
    return items.join(", ");
}

QJsonArray SizeArray(const std::vector<int> &sizes) {
    QJsonArray array;
    for (int size : sizes) {
        array.append(size);
    }
    return array;
}

// Ratios keep more digits than rates: 0.9 against 0.8995 must not round to a pass.
constexpr int kRatioDecimals = 4;

struct FigureSettingRow {
    const char *name;
    QJsonValue FigureSettings::*member;
    bool device; // known only once a measurement has opened its device
};

const FigureSettingRow kFigureSettingRows[] = {
    {"settings.queue", &FigureSettings::queue, false},
    {"settings.check", &FigureSettings::check, false},
    {"settings.exchanges", &FigureSettings::exchanges, false},
    {"settings.timeout_ms", &FigureSettings::timeoutMs, false},
    {"device.speed", &FigureSettings::speed, true},
    {"host.backend", &FigureSettings::backend, false},
    {"device.vid_pid", &FigureSettings::vidPid, true},
    {"settings.mode", &FigureSettings::mode, false},
};

bool Same(const QJsonValue &a, const QJsonValue &b) {
    if (a.isDouble() && b.isDouble()) {
        return a.toDouble() == b.toDouble();
    }
    return a == b;
}

QString SettingText(const QJsonValue &value) {
    switch (value.type()) {
    case QJsonValue::Double:
        return QString::number(value.toDouble(), 'g', QLocale::FloatingPointShortest);
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Bool:
        return value.toBool() ? "true" : "false";
    default:
        break;
    }
    return "not recorded";
}

QJsonValue OrNull(const QJsonValue &value) {
    return value.isUndefined() ? QJsonValue() : value;
}

// The rate of a median in bytes per second, for the fields that keep its full precision.
QJsonValue BytesPerSecond(double megabytesPerSecond) {
    return megabytesPerSecond * kBytesPerMegabyte;
}

} // namespace

bool BaselineComparison::Refused() const {
    return RefusesComparison(differences, minRatio, any);
}

bool BaselineComparison::Failed() const {
    if (!minRatio || Refused()) {
        return false;
    }
    return entries.empty() || std::any_of(entries.begin(), entries.end(),
                                          [](const BaselineEntry &entry) { return entry.below; });
}

BaselineComparison CompareWithBaseline(const std::vector<RateSummary> &current,
                                       const std::vector<RateSummary> &baseline,
                                       const QString &file, std::optional<double> minRatio) {
    BaselineComparison comparison;
    comparison.file = file;
    comparison.minRatio = minRatio;
    for (const RateSummary &summary : current) {
        const RateSummary *saved = FindSize(baseline, summary.size);
        if (saved == nullptr) {
            comparison.missingInBaseline.push_back(summary.size);
            continue;
        }
        BaselineEntry entry;
        entry.size = summary.size;
        entry.medianMegabytesPerSecond = summary.medianMegabytesPerSecond;
        entry.baselineMedianMegabytesPerSecond = saved->medianMegabytesPerSecond;
        entry.ratio = summary.medianMegabytesPerSecond / saved->medianMegabytesPerSecond;
        // A NaN or infinite ratio (a zero baseline) counts as below: nothing vouches for the size.
        entry.below = minRatio && !(std::isfinite(entry.ratio) && entry.ratio >= *minRatio);
        comparison.entries.push_back(entry);
    }
    for (const RateSummary &saved : baseline) {
        if (FindSize(current, saved.size) == nullptr) {
            comparison.missingHere.push_back(saved.size);
        }
    }
    return comparison;
}

std::vector<SettingDifference> DifferingSettings(const FigureSettings &here,
                                                 const FigureSettings &baseline, bool withDevice) {
    std::vector<SettingDifference> differences;
    for (const FigureSettingRow &row : kFigureSettingRows) {
        if (row.device && !withDevice) {
            continue;
        }
        const QJsonValue ours = OrNull(here.*row.member);
        const QJsonValue theirs = OrNull(baseline.*row.member);
        if (!Same(ours, theirs)) {
            differences.push_back({row.name, ours, theirs});
        }
    }
    return differences;
}

bool RefusesComparison(const std::vector<SettingDifference> &differences,
                       const std::optional<double> &minRatio, bool any) {
    return minRatio.has_value() && !any && !differences.empty();
}

BaselineComparison CompareWithSavedBaseline(const std::vector<RateSummary> &current,
                                            const FigureSettings &here, bool withDevice,
                                            const SavedResult &baseline, const QString &file,
                                            std::optional<double> minRatio, bool any) {
    const std::vector<SettingDifference> differences =
        DifferingSettings(here, baseline.settings, withDevice);
    BaselineComparison comparison;
    if (RefusesComparison(differences, minRatio, any)) {
        comparison.file = file;
        comparison.minRatio = minRatio;
    } else {
        comparison = CompareWithBaseline(current, SummarizeRates(baseline.runs), file, minRatio);
    }
    comparison.any = any;
    comparison.differences = differences;
    comparison.baselineMetadata = baseline.metadata;
    return comparison;
}

QStringList DifferenceLines(const QString &file, const std::vector<SettingDifference> &differences,
                            bool refused) {
    QStringList lines;
    const QString prefix = QString("baseline %1: ").arg(file);
    QStringList names;
    for (const SettingDifference &difference : differences) {
        lines << prefix + QString("%1 differs: this run %2, baseline %3")
                              .arg(difference.name, SettingText(difference.here),
                                   SettingText(difference.baseline));
        names << difference.name;
    }
    if (refused) {
        lines << prefix + QString("refused: measured with other settings (%1), so the rates are "
                                  "not alike; --baseline-any judges them all the same")
                              .arg(names.join(", "));
    }
    return lines;
}

QStringList DifferenceLines(const BaselineComparison &comparison) {
    return DifferenceLines(comparison.file, comparison.differences, comparison.Refused());
}

QStringList BaselineLines(const BaselineComparison &comparison) {
    QStringList lines;
    if (comparison.Refused()) {
        return lines;
    }
    const QString prefix = QString("baseline %1: ").arg(comparison.file);
    std::vector<int> below;
    for (const BaselineEntry &entry : comparison.entries) {
        lines << prefix +
                     QString("size %1: median %2 MB/s, baseline %3 MB/s, ratio %4%5")
                         .arg(entry.size)
                         .arg(FormatFixed(entry.medianMegabytesPerSecond, kRateDecimals),
                              FormatFixed(entry.baselineMedianMegabytesPerSecond, kRateDecimals),
                              FormatFixed(entry.ratio, kRatioDecimals),
                              entry.below ? QString(", below %1").arg(*comparison.minRatio)
                                          : QString());
        if (entry.below) {
            below.push_back(entry.size);
        }
    }
    if (!comparison.missingInBaseline.empty()) {
        lines << prefix + QString("not in the baseline: size %1")
                              .arg(SizeList(comparison.missingInBaseline));
    }
    if (!comparison.missingHere.empty()) {
        lines << prefix +
                     QString("not measured here: size %1").arg(SizeList(comparison.missingHere));
    }
    if (comparison.minRatio) {
        if (comparison.entries.empty()) {
            lines << prefix + "no size in common, nothing compared";
        } else if (!below.empty()) {
            lines << prefix + QString("below the minimum ratio %1: size %2")
                                  .arg(*comparison.minRatio)
                                  .arg(SizeList(below));
        } else {
            lines << prefix + QString("every size at or above the minimum ratio %1")
                                  .arg(*comparison.minRatio);
        }
    }
    return lines;
}

QJsonObject BaselineObject(const BaselineComparison &comparison) {
    QJsonArray entries;
    for (const BaselineEntry &entry : comparison.entries) {
        entries.append(QJsonObject{
            {"size", entry.size},
            {"rate_median_mb_s", RoundedTo(entry.medianMegabytesPerSecond, kRateDecimals)},
            {"baseline_rate_median_mb_s",
             RoundedTo(entry.baselineMedianMegabytesPerSecond, kRateDecimals)},
            {"ratio", RoundedTo(entry.ratio, kRatioDecimals)},
            {"below", entry.below},
            {"rate_median_bytes_s", BytesPerSecond(entry.medianMegabytesPerSecond)},
            {"baseline_rate_median_bytes_s",
             BytesPerSecond(entry.baselineMedianMegabytesPerSecond)},
        });
    }
    QJsonArray differences;
    for (const SettingDifference &difference : comparison.differences) {
        differences.append(QJsonObject{
            {"setting", difference.name},
            {"here", difference.here},
            {"baseline", difference.baseline},
        });
    }
    QJsonObject object = {
        {"file", comparison.file},
        {"min_ratio", comparison.minRatio ? QJsonValue(*comparison.minRatio) : QJsonValue()},
        {"baseline_any", comparison.any},
        {"differences", differences},
        {"refused", comparison.Refused()},
        {"sizes", entries},
        {"missing_in_baseline", SizeArray(comparison.missingInBaseline)},
        {"missing_here", SizeArray(comparison.missingHere)},
        // Not passed: below, nothing in common, or refused.
        {"failed", comparison.Failed() || comparison.Refused()},
    };
    for (const char *name : {"tool", "started_at", "host", "device", "settings"}) {
        object.insert(QLatin1String(name),
                      OrNull(comparison.baselineMetadata.value(QLatin1String(name))));
    }
    return object;
}
