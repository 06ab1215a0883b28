#include "baseline.h"

#include "format.h"

#include <QJsonArray>
#include <algorithm>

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

} // namespace

bool BaselineComparison::Failed() const {
    if (!minRatio) {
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
        // A NaN ratio (a zero baseline) counts as below: nothing vouches for the size.
        entry.below = minRatio && !(entry.ratio >= *minRatio);
        comparison.entries.push_back(entry);
    }
    for (const RateSummary &saved : baseline) {
        if (FindSize(current, saved.size) == nullptr) {
            comparison.missingHere.push_back(saved.size);
        }
    }
    return comparison;
}

QStringList BaselineLines(const BaselineComparison &comparison) {
    QStringList lines;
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
        });
    }
    return {
        {"file", comparison.file},
        {"min_ratio", comparison.minRatio ? QJsonValue(*comparison.minRatio) : QJsonValue()},
        {"sizes", entries},
        {"missing_in_baseline", SizeArray(comparison.missingInBaseline)},
        {"missing_here", SizeArray(comparison.missingHere)},
        {"failed", comparison.Failed()},
    };
}
