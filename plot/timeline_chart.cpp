#include "timeline_chart.h"

#include "picture.h"
#include "timeline_format.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QGraphicsSimpleTextItem>
#include <QGraphicsTextItem>
#include <QTextDocument>
#include <QTextOption>
#include <QtCharts/QAreaSeries>
#include <QtCharts/QChart>
#include <QtCharts/QLegend>
#include <QtCharts/QLineSeries>
#include <QtCharts/QValueAxis>
#include <algorithm>
#include <cmath>
#include <vector>

QT_CHARTS_USE_NAMESPACE

namespace {

// The colours of the size chart (Okabe and Ito), one per run drawn.
const QColor kColours[] = {QColor(0, 114, 178),   QColor(213, 94, 0),   QColor(0, 158, 115),
                           QColor(204, 121, 167), QColor(86, 180, 233), QColor(230, 159, 0)};
const QColor kText(30, 30, 30);
const QColor kGrid(225, 225, 225);
const QColor kGap(213, 94, 0, 45);
const QColor kFailure(200, 0, 0);

QColor ColourOf(size_t index) {
    return kColours[index % std::size(kColours)];
}

double Middle(const TimelineBucket &bucket) {
    return Seconds(bucket.start) + Seconds(bucket.length) / 2;
}

// A value axis from 0 a little above `highest`, or for time exactly to it.
QValueAxis *Axis(QChart *chart, double highest, const QString &title, const QFont &font,
                 Qt::Alignment alignment) {
    auto *axis = new QValueAxis;
    axis->setLabelFormat("%g");
    if (alignment == Qt::AlignBottom) {
        // Ticks at round seconds from 0, about ten of them, whatever the run's length.
        const double end = highest > 0 ? highest : 1;
        const double decade = std::pow(10.0, std::floor(std::log10(end / 10)));
        const double step = end / decade > 50   ? 10 * decade
                            : end / decade > 20 ? 5 * decade
                            : end / decade > 10 ? 2 * decade
                                                : decade;
        axis->setRange(0, end);
        axis->setTickType(QValueAxis::TicksDynamic);
        axis->setTickAnchor(0);
        axis->setTickInterval(step);
    } else {
        axis->setRange(0, highest > 0 ? highest * 1.08 : 1);
        axis->applyNiceNumbers();
    }
    axis->setTitleText(title);
    axis->setTitleFont(font);
    axis->setLabelsFont(font);
    axis->setTitleBrush(kText);
    axis->setLabelsBrush(kText);
    axis->setGridLinePen(QPen(kGrid, 1));
    chart->addAxis(axis, alignment);
    return axis;
}

// The panels' plots are placed here, the same left and right edges for both, so that they
// share the time axis to the pixel; the legend sits above the plot.
QChart *Panel(QGraphicsScene *scene, const QRectF &area, const QRectF &plot) {
    auto *chart = new QChart;
    chart->setAnimationOptions(QChart::NoAnimation);
    chart->setBackgroundVisible(false);
    chart->setMargins(QMargins());
    chart->legend()->hide();
    scene->addItem(chart);
    chart->setGeometry(area);
    chart->setPlotArea(plot.translated(-area.topLeft()));
    return chart;
}

void Attach(QChart *chart, QAbstractSeries *series, QAbstractAxis *x, QAbstractAxis *y) {
    chart->addSeries(series);
    series->attachAxis(x);
    series->attachAxis(y);
}

struct LegendEntry {
    QString text;
    QColor colour;
    bool box = false;    // a shaded box, else a line
    bool dashed = false; // of a line
};

// One row above the plot, left to right, of the scene rather than of Qt Charts, whose legend
// does not keep its room beside a plot area placed by hand.
void PlaceLegend(QGraphicsScene *scene, const std::vector<LegendEntry> &entries, QPointF origin,
                 const QFont &font, qreal line) {
    qreal x = origin.x();
    for (const LegendEntry &entry : entries) {
        const qreal middle = origin.y() + line / 2;
        if (entry.box) {
            scene->addRect(QRectF(x, middle - line * 0.3, line * 1.4, line * 0.6), Qt::NoPen,
                           entry.colour);
        } else {
            QPen pen(entry.colour, std::max(1.5, font.pixelSize() / 7.0));
            pen.setStyle(entry.dashed ? Qt::DashLine : Qt::SolidLine);
            scene->addLine(x, middle, x + line * 1.4, middle, pen);
        }
        auto *text = scene->addSimpleText(entry.text, font);
        text->setBrush(kText);
        text->setPos(x + line * 1.8, origin.y());
        x += line * 3 + text->boundingRect().width();
    }
}

} // namespace

void ComposeTimelines(const PlotRequest &request, QGraphicsScene *scene) {
    const qreal width = request.size.width();
    const qreal height = request.size.height();
    QFont font = QApplication::font();
    font.setPixelSize(std::clamp(int(std::lround(std::min(width, height * 1.5) / 84.0)), 11, 48));
    QFont bold = font;
    bold.setBold(true);
    const qreal line = QFontMetricsF(font).lineSpacing();
    const qreal margin = std::round(line * 0.8);

    const QGraphicsTextItem *title = AddTitle(scene, request.title, bold, kText, width, margin);
    const qreal top = title->pos().y() + title->boundingRect().height() + margin * 0.4;
    const qreal split = top + (height - top - margin) * 0.58;

    double longest = 0;
    double fastest = 0;
    double slowestP99 = 0;
    for (const TimelineSeries &series : request.timelines) {
        for (const TimelineBucket &bucket : series.timeline.buckets) {
            longest = std::max(longest, Seconds(bucket.start + bucket.length));
            fastest = std::max(fastest, BucketMegabytesPerSecond(bucket));
            slowestP99 = std::max(slowestP99, bucket.latencyP99Ns / 1000);
        }
    }

    const qreal plotLeft = margin + line * 5;
    const qreal plotRight = width - margin * 2;
    const qreal legendRoom = line * 2.2;
    const qreal axisRoom = line * 2.6;
    QChart *rate =
        Panel(scene, QRectF(margin, top, width - 2 * margin, split - top),
              QRectF(QPointF(plotLeft, top + legendRoom), QPointF(plotRight, split - axisRoom)));
    QChart *latency = Panel(scene, QRectF(margin, split, width - 2 * margin, height - split),
                            QRectF(QPointF(plotLeft, split + legendRoom),
                                   QPointF(plotRight, height - margin - axisRoom)));
    QValueAxis *rateTime = Axis(rate, longest, "time (s)", font, Qt::AlignBottom);
    QValueAxis *rateAxis = Axis(rate, fastest, "rate per bucket (MB/s)", font, Qt::AlignLeft);
    QValueAxis *latencyTime = Axis(latency, longest, "time (s)", font, Qt::AlignBottom);
    QValueAxis *latencyAxis =
        Axis(latency, slowestP99, "latency p99 per bucket (µs)", font, Qt::AlignLeft);

    std::vector<LegendEntry> rateLegend;
    std::vector<LegendEntry> latencyLegend;
    bool gapsShown = false;
    bool failuresShown = false;
    double threshold = 0;
    for (size_t index = 0; index < request.timelines.size(); ++index) {
        const TimelineSeries &series = request.timelines[index];
        const RunTimeline &timeline = series.timeline;
        for (const SlowSpan &span : timeline.slowSpans) {
            // The area series does not own its bounds: the chart does.
            auto *upper = new QLineSeries(rate);
            auto *lower = new QLineSeries(rate);
            const double from = Seconds(span.start);
            const double to = Seconds(span.start + span.length);
            upper->append(from, rateAxis->max());
            upper->append(to, rateAxis->max());
            lower->append(from, 0);
            lower->append(to, 0);
            auto *area = new QAreaSeries(upper, lower);
            area->setBrush(kGap);
            area->setPen(Qt::NoPen);
            Attach(rate, area, rateTime, rateAxis);
            gapsShown = true;
            threshold = timeline.threshold;
        }
        auto *rates = new QLineSeries;
        rates->setPen(QPen(ColourOf(index), std::max(1.5, font.pixelSize() / 7.0)));
        // A bucket without exchanges has no latency: the line breaks there.
        std::vector<QLineSeries *> p99s;
        const auto p99Line = [&p99s, &font, index]() {
            auto *p99 = new QLineSeries;
            p99->setPen(QPen(ColourOf(index), std::max(1.5, font.pixelSize() / 7.0)));
            p99s.push_back(p99);
            return p99;
        };
        QLineSeries *p99 = p99Line();
        for (const TimelineBucket &bucket : timeline.buckets) {
            rates->append(Middle(bucket), BucketMegabytesPerSecond(bucket));
            if (bucket.exchanges != 0) {
                p99->append(Middle(bucket), bucket.latencyP99Ns / 1000);
            } else if (p99->count() != 0) {
                p99 = p99Line();
            }
            if (bucket.failures != 0) {
                for (QChart *chart : {rate, latency}) {
                    QValueAxis *y = chart == rate ? rateAxis : latencyAxis;
                    auto *mark = new QLineSeries;
                    QPen pen(kFailure, 1.5);
                    pen.setStyle(Qt::DashLine);
                    mark->setPen(pen);
                    mark->append(Middle(bucket), 0);
                    mark->append(Middle(bucket), y->max());
                    Attach(chart, mark, chart == rate ? rateTime : latencyTime, y);
                    failuresShown = true;
                }
            }
        }
        Attach(rate, rates, rateTime, rateAxis);
        for (QLineSeries *segment : p99s) {
            Attach(latency, segment, latencyTime, latencyAxis);
        }
        rateLegend.push_back({series.label, ColourOf(index)});
        latencyLegend.push_back({series.label + ", p99", ColourOf(index)});
    }
    if (gapsShown) {
        rateLegend.push_back(
            {QString("gap: below %1 x the median bucket rate").arg(threshold), kGap, true});
    }
    if (failuresShown) {
        rateLegend.push_back({"bucket with a failure", kFailure, false, true});
    }
    PlaceLegend(scene, rateLegend, QPointF(plotLeft, top + line * 0.3), font, line);
    PlaceLegend(scene, latencyLegend, QPointF(plotLeft, split + line * 0.3), font, line);
}
