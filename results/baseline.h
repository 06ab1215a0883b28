// Comparison of a measurement's median rates with a saved result's, size by size, for scripts
// that ask whether a firmware build got slower. The settings that shape a figure are compared
// first: rates measured alike are judged, others only when the user says so.
#pragma once

#include "saved_file.h"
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

// A setting that shapes a figure and is not the same on both sides; null where a side does not
// record it.
struct SettingDifference {
    QString name; // as the json names it: "settings.queue", "device.speed", ...
    QJsonValue here;
    QJsonValue baseline;
};

struct BaselineComparison {
    QString file;
    std::optional<double> minRatio;
    bool any = false; // --baseline-any: judged whatever the settings
    std::vector<SettingDifference> differences;
    // The baseline's own "tool", "started_at", "host", "device" and "settings".
    QJsonObject baselineMetadata;
    std::vector<BaselineEntry> entries; // the sizes of both, in the order they were run here
    std::vector<int> missingInBaseline; // completed here, not in the baseline
    std::vector<int> missingHere;       // in the baseline, without a completed run here

    // With a minimum ratio and without --baseline-any, settings that differ refuse the
    // comparison: no ratio is given, and the status is the usage error's.
    bool Refused() const;
    // With a minimum ratio: a size fell below it, or no size could be compared at all.
    bool Failed() const;
};

// The settings that differ, in a fixed order. Speed and VID:PID are left out without
// `withDevice` (before a measurement has opened its device). A setting that neither side records
// does not differ; one that only one side records does.
std::vector<SettingDifference> DifferingSettings(const FigureSettings &here,
                                                 const FigureSettings &baseline, bool withDevice);
// Whether these differences refuse a comparison with `minRatio` and --baseline-any as given.
bool RefusesComparison(const std::vector<SettingDifference> &differences,
                       const std::optional<double> &minRatio, bool any);

// Ratios of the medians alone, without settings.
BaselineComparison CompareWithBaseline(const std::vector<RateSummary> &current,
                                       const std::vector<RateSummary> &baseline,
                                       const QString &file, std::optional<double> minRatio);
// The settings first, then (unless refused) the ratios of the medians of `baseline`'s runs.
BaselineComparison CompareWithSavedBaseline(const std::vector<RateSummary> &current,
                                            const FigureSettings &here, bool withDevice,
                                            const SavedResult &baseline, const QString &file,
                                            std::optional<double> minRatio, bool any);

// One line per setting that differs ("baseline FILE: settings.queue differs: this run 1,
// baseline 8"), then, when refused, why; for standard error.
QStringList DifferenceLines(const QString &file, const std::vector<SettingDifference> &differences,
                            bool refused);
QStringList DifferenceLines(const BaselineComparison &comparison);
// One line per compared size, then the missing sizes and the verdict; nothing when refused.
QStringList BaselineLines(const BaselineComparison &comparison);
QJsonObject BaselineObject(const BaselineComparison &comparison);
