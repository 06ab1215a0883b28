// The chart of --plot: two panels over one reply-size axis, rate (median, min-max band of the
// repeats, the bulk limit of each speed) above latency (p50, p99), the sizes without a completed
// run marked with what became of them, and a legend that names every line. Drawn with Qt Charts
// where the build has it (chart.cpp); elsewhere no_charts.cpp says that it is missing.
#pragma once

#include "statistics.h"

#include <QCoreApplication>
#include <QSize>
#include <QString>
#include <memory>
#include <optional>
#include <vector>

enum class PlotFormat { Svg, Png };

// A size that was asked for and did not complete every run: the failure class of its failed run
// ("device-gone", ...; with ", run N" when earlier runs of the size completed), or "not run".
struct FailedSize {
    int size = 0;
    QString what;
};

// One measurement or saved result.
struct PlotSeries {
    QString label; // the legend's name for it: a file name, or empty for a measurement
    QString speed; // "low", "full", "high", or empty when unknown
    std::vector<RateSummary> sizes;
    std::vector<FailedSize> failed; // marked on the size axis
};

// One timed run, or a saved one, drawn against time (--plot of a --duration run).
struct TimelineSeries {
    QString label; // "size 512, repeat 1", with the file's name for a saved result
    RunTimeline timeline;
};

struct PlotRequest {
    QString file;
    PlotFormat format = PlotFormat::Svg;
    QSize size;
    QString title; // rich text: "<br>" breaks a line, and text from outside is escaped
    std::vector<PlotSeries> series;
    // When not empty, the chart is of these against time instead of the sizes: the rate of each
    // bucket above, its latency p99 below, the gaps shaded and the buckets with failures marked.
    std::vector<TimelineSeries> timelines;
};

// The highest bulk payload rate of a USB 2.0 bus at `speed`, in MB/s of 1048576 bytes: high
// speed 13 packets of 512 bytes per 125 us microframe (53.248e6 B/s), full speed 19 packets of
// 64 bytes per 1 ms frame (1.216e6 B/s). Low speed has no bulk transfers: nullopt.
std::optional<double> BulkLimitMegabytesPerSecond(const QString &speed);

// The sizes of `asked` (and of `runs`) with a failed run or none completed, in the order asked.
std::vector<FailedSize> FailedSizes(const std::vector<int> &asked,
                                    const std::vector<RunRecord> &runs);
// The same for a result saved with --format json: its settings' sizes and its runs' failed and
// failure_class fields. Empty when the file cannot be read (ReadSavedResult has said why).
std::vector<FailedSize> FailedSizesOfSavedResult(const QString &file);

bool PlotSupported();

// The application object for the process: with `plotting`, one that can draw (on the offscreen
// platform unless QT_QPA_PLATFORM says otherwise, since nothing is shown); else a console one.
std::unique_ptr<QCoreApplication> CreateApplication(int &argc, char **argv, bool plotting);

// Draws the chart into request.file; at least one series has a size to draw. Returns false with
// a message when the image cannot be made or the file cannot be written.
bool DrawPlot(const PlotRequest &request, QString *error);
