// --plot with Qt Charts, rendered without a screen into SVG (QSvgGenerator) or PNG (QImage).
#include "chart.h"

#include <QApplication>
#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QSvgGenerator>
#include <QTextDocumentFragment>
#include <QtCharts/QAreaSeries>
#include <QtCharts/QChart>
#include <QtCharts/QChartView>
#include <QtCharts/QLegend>
#include <QtCharts/QLegendMarker>
#include <QtCharts/QLineSeries>
#include <QtCharts/QLogValueAxis>
#include <QtCharts/QValueAxis>
#include <algorithm>
#include <iterator>

QT_CHARTS_USE_NAMESPACE

namespace {

// Distinct on white and for the common forms of colour blindness.
const QColor kSeriesColours[] = {QColor(0, 114, 178),   QColor(213, 94, 0),   QColor(0, 158, 115),
                                 QColor(204, 121, 167), QColor(86, 180, 233), QColor(230, 159, 0)};
const QColor kLimitColour(200, 0, 0);

QString Named(const PlotSeries &series, const QString &what) {
    return series.label.isEmpty() ? what : series.label + ": " + what;
}

QLineSeries *Line(QChart *chart, const QString &name, const QColor &colour, Qt::PenStyle style,
                  qreal width) {
    auto *line = new QLineSeries(chart);
    line->setName(name);
    QPen pen(colour);
    pen.setStyle(style);
    pen.setWidthF(width);
    line->setPen(pen);
    return line;
}

void Attach(QChart *chart, QAbstractSeries *series, QAbstractAxis *x, QAbstractAxis *y,
            bool inLegend = true) {
    chart->addSeries(series);
    series->attachAxis(x);
    series->attachAxis(y);
    if (!inLegend) {
        for (QLegendMarker *marker : chart->legend()->markers(series)) {
            marker->setVisible(false);
        }
    }
}

struct Ranges {
    double smallestSize = 0;
    double largestSize = 0;
    double highestRate = 0;
    double highestLatency = 0;
};

Ranges RangesOf(const PlotRequest &request) {
    Ranges ranges;
    bool first = true;
    for (const PlotSeries &series : request.series) {
        for (const RateSummary &size : series.sizes) {
            ranges.smallestSize =
                first ? size.size : std::min<double>(ranges.smallestSize, size.size);
            ranges.largestSize =
                first ? size.size : std::max<double>(ranges.largestSize, size.size);
            first = false;
            ranges.highestRate = std::max(ranges.highestRate, size.maxMegabytesPerSecond);
            if (size.latencyPresent) {
                ranges.highestLatency = std::max(ranges.highestLatency, size.latencyP99MedianUs);
            }
        }
        if (const std::optional<double> limit = BulkLimitMegabytesPerSecond(series.speed)) {
            ranges.highestRate = std::max(ranges.highestRate, *limit);
        }
    }
    return ranges;
}

QChart *BuildChart(const PlotRequest &request) {
    auto *chart = new QChart;
    chart->setAnimationOptions(QChart::NoAnimation);
    chart->setBackgroundBrush(Qt::white);
    chart->legend()->setAlignment(Qt::AlignBottom);
    const Ranges ranges = RangesOf(request);

    auto *sizeAxis = new QLogValueAxis;
    sizeAxis->setBase(2);
    sizeAxis->setLabelFormat("%.0f");
    sizeAxis->setTitleText("reply size (bytes)");
    // A margin either side, so that one size alone still has a range.
    sizeAxis->setRange(ranges.smallestSize / 1.5, ranges.largestSize * 1.5);
    chart->addAxis(sizeAxis, Qt::AlignBottom);

    auto *rateAxis = new QValueAxis;
    rateAxis->setTitleText(request.series.size() == 1
                               ? "rate (MB/s, 1 MB = 1048576 bytes)"
                               : "median rate, band: min-max (MB/s, 1 MB = 1048576 bytes)");
    rateAxis->setRange(0, ranges.highestRate > 0 ? ranges.highestRate * 1.1 : 1);
    rateAxis->applyNiceNumbers();
    chart->addAxis(rateAxis, Qt::AlignLeft);

    auto *latencyAxis = new QValueAxis;
    latencyAxis->setTitleText("latency per exchange (µs): p50 dashed, p99 dotted");
    latencyAxis->setRange(0, ranges.highestLatency > 0 ? ranges.highestLatency * 1.1 : 1);
    latencyAxis->applyNiceNumbers();
    chart->addAxis(latencyAxis, Qt::AlignRight);

    QStringList limitsDrawn;
    bool lowSpeed = false;
    for (size_t index = 0; index < request.series.size(); ++index) {
        const PlotSeries &series = request.series[index];
        const QColor colour = kSeriesColours[index % std::size(kSeriesColours)];
        // One measurement alone gets a colour per line; overlays keep one colour per result.
        const bool alone = request.series.size() == 1;
        const bool repeated = std::any_of(series.sizes.begin(), series.sizes.end(),
                                          [](const RateSummary &size) { return size.runs > 1; });
        if (repeated) {
            auto *upper = new QLineSeries(chart);
            auto *lower = new QLineSeries(chart);
            for (const RateSummary &size : series.sizes) {
                upper->append(size.size, size.maxMegabytesPerSecond);
                lower->append(size.size, size.minMegabytesPerSecond);
            }
            auto *band = new QAreaSeries(upper, lower);
            band->setName(Named(series, "min-max of the repeats"));
            QColor fill = colour;
            fill.setAlpha(60);
            band->setBrush(fill);
            band->setPen(Qt::NoPen);
            Attach(chart, band, sizeAxis, rateAxis, alone);
        }
        const QString rateName = repeated ? "median rate" : "rate";
        QLineSeries *rate =
            Line(chart, alone ? rateName : series.label, colour, Qt::SolidLine, 2.5);
        rate->setPointsVisible(true);
        QLineSeries *p50 = Line(chart, Named(series, "latency p50"),
                                alone ? kSeriesColours[2] : colour, Qt::DashLine, 1.5);
        QLineSeries *p99 = Line(chart, Named(series, "latency p99"),
                                alone ? kSeriesColours[1] : colour, Qt::DotLine, 1.5);
        for (const RateSummary &size : series.sizes) {
            rate->append(size.size, size.medianMegabytesPerSecond);
            if (size.latencyPresent) {
                p50->append(size.size, size.latencyP50MedianUs);
                p99->append(size.size, size.latencyP99MedianUs);
            }
        }
        // Overlays name each result once; the axis titles tell the lines apart.
        Attach(chart, rate, sizeAxis, rateAxis);
        Attach(chart, p50, sizeAxis, latencyAxis, alone);
        Attach(chart, p99, sizeAxis, latencyAxis, alone);

        lowSpeed = lowSpeed || series.speed == "low";
        const std::optional<double> limit = BulkLimitMegabytesPerSecond(series.speed);
        if (limit && !limitsDrawn.contains(series.speed)) {
            limitsDrawn << series.speed;
            QLineSeries *line = Line(chart,
                                     QString("bus limit, %1-speed bulk: %2 MB/s")
                                         .arg(series.speed)
                                         .arg(*limit, 0, 'f', 2),
                                     kLimitColour, Qt::DashDotLine, 2);
            line->append(sizeAxis->min(), *limit);
            line->append(sizeAxis->max(), *limit);
            Attach(chart, line, sizeAxis, rateAxis);
        }
    }
    QString title = request.title;
    if (lowSpeed) {
        title += "<br>low speed has no bulk transfers: no bus limit to draw";
    }
    chart->setTitle(title);
    return chart;
}

bool WriteFile(const QString &file, const QByteArray &bytes, QString *error) {
    QFile output(file);
    if (!output.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        output.write(bytes) != bytes.size() || !output.flush()) {
        *error = QString("--plot %1: cannot be written: %2").arg(file, output.errorString());
        return false;
    }
    return true;
}

} // namespace

bool PlotSupported() {
    return true;
}

std::unique_ptr<QCoreApplication> CreateApplication(int &argc, char **argv, bool plotting) {
    if (!plotting) {
        return std::make_unique<QCoreApplication>(argc, argv);
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    return std::make_unique<QApplication>(argc, argv);
}

bool DrawPlot(const PlotRequest &request, QString *error) {
    // The view owns the chart, the chart its axes and series.
    QChartView view(BuildChart(request));
    view.setRenderHint(QPainter::Antialiasing);
    view.resize(request.size);
    // Lays the chart out at its size without putting a window on any screen.
    view.setAttribute(Qt::WA_DontShowOnScreen);
    view.show();
    QCoreApplication::processEvents();

    if (request.format == PlotFormat::Png) {
        QImage image(request.size, QImage::Format_ARGB32);
        image.fill(Qt::white);
        QPainter painter(&image);
        view.render(&painter);
        painter.end();
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        return WriteFile(request.file, bytes, error);
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    QSvgGenerator generator;
    generator.setOutputDevice(&buffer);
    generator.setSize(request.size);
    generator.setViewBox(QRect(QPoint(0, 0), request.size));
    // QSvgGenerator writes its title and description unescaped; device paths carry '&'.
    generator.setTitle(
        QTextDocumentFragment::fromHtml(request.title).toPlainText().toHtmlEscaped());
    generator.setDescription("Brenvik throughput chart");
    QPainter painter(&generator);
    view.render(&painter);
    painter.end();
    return WriteFile(request.file, bytes, error);
}
