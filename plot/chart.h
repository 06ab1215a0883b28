// The chart of --plot: rate against reply size, the min-max band of the repeats, latency on a
// second axis and the bulk limit of the device's speed. Drawn with Qt Charts where the build has
// it (chart.cpp); elsewhere no_charts.cpp says that it is missing.
#pragma once

#include "statistics.h"

#include <QCoreApplication>
#include <QSize>
#include <QString>
#include <memory>
#include <optional>
#include <vector>

enum class PlotFormat { Svg, Png };

// One measurement or saved result.
struct PlotSeries {
    QString label; // the legend's name for it: a file name, or empty for a single measurement
    QString speed; // "low", "full", "high", or empty when unknown
    std::vector<RateSummary> sizes;
};

struct PlotRequest {
    QString file;
    PlotFormat format = PlotFormat::Svg;
    QSize size;
    QString title; // rich text: "<br>" breaks a line, and text from outside is escaped
    std::vector<PlotSeries> series;
};

// The highest bulk payload rate of a USB 2.0 bus at `speed`, in MB/s of 1048576 bytes: high
// speed 13 packets of 512 bytes per 125 us microframe (53.248e6 B/s), full speed 19 packets of
// 64 bytes per 1 ms frame (1.216e6 B/s). Low speed has no bulk transfers: nullopt.
std::optional<double> BulkLimitMegabytesPerSecond(const QString &speed);

bool PlotSupported();

// The application object for the process: with `plotting`, one that can draw (on the offscreen
// platform unless QT_QPA_PLATFORM says otherwise, since nothing is shown); else a console one.
std::unique_ptr<QCoreApplication> CreateApplication(int &argc, char **argv, bool plotting);

// Draws the chart into request.file. Returns false with a message when it cannot be written.
bool DrawPlot(const PlotRequest &request, QString *error);
