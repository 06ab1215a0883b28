// The options of long runs: a duration instead of a count of exchanges, its buckets, what counts
// as a gap, and the files of every exchange's latency and of the timeline.
#pragma once

#include <QJsonValue>
#include <QString>
#include <chrono>
#include <utility>
#include <vector>

struct LongRunOptions {
    std::chrono::nanoseconds duration{0}; // 0: the run counts --exchanges
    std::chrono::nanoseconds interval = std::chrono::seconds(1);
    double gapThreshold = 0.5;
    QString latencyLogFile; // every exchange's latency as csv, when not empty
    QString timelineFile;   // the buckets as a csv table, when not empty
    bool keepGoing = false; // a failure is counted and the run goes on
};

constexpr std::chrono::milliseconds kShortestInterval(100);
// A timed run also ends after 4294967295 exchanges, all that its 32-bit counter holds.
constexpr std::chrono::hours kLongestDuration(24 * 31);

// "500ms", "30s", "10m", "24h": a whole number and its unit.
bool ReadDuration(const QString &value, const char *option, std::chrono::nanoseconds least,
                  std::chrono::nanoseconds *duration, QString *error);
bool ReadGapThreshold(const QString &value, double *threshold, QString *error);
// The rules between the long-run options and --exchanges; `given` tells which options the
// command line has.
bool CheckLongRunCombinations(const LongRunOptions &options, bool exchangesGiven,
                              bool gapThresholdGiven, bool intervalGiven, QString *error);
// "2.5 s", "100 ms": how the duration options are echoed in messages.
QString DurationText(std::chrono::nanoseconds duration);
// The settings of a timed run, as the metadata lists them after the others.
void AddTimedSettings(const LongRunOptions &options,
                      std::vector<std::pair<QString, QJsonValue>> *settings);
