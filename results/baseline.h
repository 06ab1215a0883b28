// Comparison of a measurement's median rates with a saved result's, size by size, for scripts
// that ask whether a firmware build got slower.
#pragma once

#include "statistics.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

struct BaselineEntry {
    int size = 0;
    double medianMegabytesPerSecond = 0;
    double baselineMedianMegabytesPerSecond = 0;
    double ratio = 0;   // this median / the baseline's
    bool below = false; // below the minimum ratio, when one was given
};

struct BaselineComparison {
    QString file;
    std::optional<double> minRatio;
    std::vector<BaselineEntry> entries; // the sizes of both, in the order they were run here
    std::vector<int> missingInBaseline; // completed here, not in the baseline
    std::vector<int> missingHere;       // in the baseline, without a completed run here

    // With a minimum ratio: a size fell below it, or no size could be compared at all.
    bool Failed() const;
};

BaselineComparison CompareWithBaseline(const std::vector<RateSummary> &current,
                                       const std::vector<RateSummary> &baseline,
                                       const QString &file, std::optional<double> minRatio);

// One line per compared size, then the missing sizes and the verdict.
QStringList BaselineLines(const BaselineComparison &comparison);
QJsonObject BaselineObject(const BaselineComparison &comparison);
