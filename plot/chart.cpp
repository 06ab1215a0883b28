// --plot with Qt Charts, rendered without a screen into SVG (QSvgGenerator) or PNG (QImage).
//
// One scene holds two charts, rate above latency, whose plot areas are placed here rather than
// by Qt Charts, so that they share the reply-size axis to the pixel (its range, its ticks at the
// sizes drawn, one set of labels under the lower panel). The title, the size labels, the marks of
// the failed sizes and the legend are items of the scene, laid out from the font's metrics, so
// that nothing is cut off or elided from 640x480 up.
#include "chart.h"

#include "picture.h"
#include "timeline_chart.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QGraphicsScene>
#include <QGraphicsSimpleTextItem>
#include <QGraphicsTextItem>
#include <QPainter>
#include <QTextDocument>
#include <QTextOption>
#include <QtCharts/QAreaSeries>
#include <QtCharts/QCategoryAxis>
#include <QtCharts/QChart>
#include <QtCharts/QLegend>
#include <QtCharts/QLineSeries>
#include <QtCharts/QLogValueAxis>
#include <QtCharts/QScatterSeries>
#include <QtCharts/QValueAxis>
#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <new>

QT_CHARTS_USE_NAMESPACE

namespace {

// Distinct on white and for the common forms of colour blindness (Okabe and Ito).
const QColor kSeriesColours[] = {QColor(0, 114, 178),   QColor(213, 94, 0),   QColor(0, 158, 115),
                                 QColor(204, 121, 167), QColor(86, 180, 233), QColor(230, 159, 0)};
const QColor kText(30, 30, 30);
const QColor kQuiet(90, 90, 90);
const QColor kGrid(225, 225, 225);
const QColor kMinorGrid(242, 242, 242);

QColor SeriesColour(size_t index) {
    return kSeriesColours[index % std::size(kSeriesColours)];
}

QColor Translucent(QColor colour, int alpha) {
    colour.setAlpha(alpha);
    return colour;
}

// Each speed's limit has its own colour and dash, apart from the results' colours.
struct LimitStyle {
    QColor colour;
    Qt::PenStyle style;
};

LimitStyle StyleOfLimit(const QString &speed) {
    if (speed == "super") {
        return {QColor(0, 60, 160), Qt::DashLine};
    }
    if (speed == "high") {
        return {QColor(150, 0, 0), Qt::DashDotLine};
    }
    return {QColor(70, 70, 70), Qt::DashDotDotLine};
}

QString LimitText(const QString &speed, double limit) {
    return QString("bus limit, %1 speed: %2 MB/s").arg(speed).arg(limit, 0, 'f', 2);
}

// Everything's size follows from the font's, and the font's from the picture's.
struct Metrics {
    QFont font;
    QFont bold;
    QFont title;
    qreal line = 0;   // the font's line spacing
    qreal margin = 0; // around the picture and between its parts
    qreal pen = 0;    // the width of a result's line

    explicit Metrics(const QSize &size) {
        const int pixels = std::clamp(
            int(std::lround(std::min(size.width(), size.height() * 3 / 2) / 84.0)), 11, 48);
        font = QApplication::font();
        font.setPixelSize(pixels);
        bold = font;
        bold.setBold(true);
        title = bold;
        title.setPixelSize(int(std::lround(pixels * 1.15)));
        line = QFontMetricsF(font).lineSpacing();
        margin = std::round(line * 0.8);
        pen = std::max(1.5, pixels / 7.0);
    }
};

qreal TextWidth(const QFont &font, const QString &text) {
    return QFontMetricsF(font).horizontalAdvance(text);
}

// Sizes sit at log2(size) on a linear axis, so that the ticks can be at the sizes themselves.
double X(int size) {
    return std::log2(double(size));
}

// A value axis: linear from 0 with round steps, or logarithmic in whole decades.
struct Scale {
    bool log = false;
    double min = 0;
    double max = 1;
    int ticks = 2;
    std::vector<double> labels;
};

Scale LinearScale(double highest, qreal height, qreal line) {
    Scale scale;
    const int wanted = std::clamp(int(height / (line * 2.5)), 2, 8);
    const double rough = (highest > 0 ? highest * 1.05 : 1) / wanted;
    const double decade = std::pow(10, std::floor(std::log10(rough)));
    double step = decade * 10;
    for (double factor : {1.0, 2.0, 2.5, 5.0, 10.0}) {
        if (decade * factor >= rough) {
            step = decade * factor;
            break;
        }
    }
    scale.ticks = int(std::ceil((highest > 0 ? highest * 1.05 : 1) / step - 1e-9)) + 1;
    scale.max = step * (scale.ticks - 1);
    for (int tick = 0; tick < scale.ticks; ++tick) {
        scale.labels.push_back(step * tick);
    }
    return scale;
}

Scale LogScale(double lowest, double highest) {
    Scale scale;
    scale.log = true;
    scale.min = std::pow(10, std::floor(std::log10(lowest)));
    scale.max = std::pow(10, std::ceil(std::log10(highest)));
    if (scale.max <= scale.min) {
        scale.max = scale.min * 10;
    }
    for (double value = scale.min; value <= scale.max * 1.001; value *= 10) {
        scale.labels.push_back(value);
    }
    return scale;
}

QString Label(double value) {
    return QString::asprintf("%g", value);
}

qreal WidestLabel(const Scale &scale, const QFont &font) {
    qreal widest = 0;
    for (double value : scale.labels) {
        widest = std::max(widest, TextWidth(font, Label(value)));
    }
    return widest;
}

// What the request holds, in the order and ranges that the panels draw.
struct Content {
    std::vector<std::vector<RateSummary>> sizes; // per series, by size
    std::vector<int> allSizes;                   // drawn or marked, ascending
    double xMin = 0;
    double xMax = 1;
    QStringList limitSpeeds; // with a bulk limit, in the order first met
    bool lowSpeed = false;
    bool log = false; // results at different speeds: both value axes logarithmic
    double rateLowest = 0, rateHighest = 0;
    double latencyLowest = 0, latencyHighest = 0;
    bool latency = false;
};

bool Repeated(const std::vector<RateSummary> &sizes) {
    return std::any_of(sizes.begin(), sizes.end(),
                       [](const RateSummary &size) { return size.runs > 1; });
}

bool HasLatency(const std::vector<RateSummary> &sizes) {
    return std::any_of(sizes.begin(), sizes.end(),
                       [](const RateSummary &size) { return size.latencyPresent; });
}

void Widen(double value, bool *first, double *lowest, double *highest) {
    if (!(value > 0) || !std::isfinite(value)) {
        return;
    }
    *lowest = *first ? value : std::min(*lowest, value);
    *highest = *first ? value : std::max(*highest, value);
    *first = false;
}

Content ContentOf(const PlotRequest &request) {
    Content content;
    QStringList speeds;
    bool firstRate = true;
    bool firstLatency = true;
    for (const PlotSeries &series : request.series) {
        std::vector<RateSummary> sizes = series.sizes;
        std::sort(sizes.begin(), sizes.end(),
                  [](const RateSummary &a, const RateSummary &b) { return a.size < b.size; });
        for (const RateSummary &size : sizes) {
            content.allSizes.push_back(size.size);
            Widen(size.minMegabytesPerSecond, &firstRate, &content.rateLowest,
                  &content.rateHighest);
            Widen(size.maxMegabytesPerSecond, &firstRate, &content.rateLowest,
                  &content.rateHighest);
            if (size.latencyPresent) {
                content.latency = true;
                Widen(size.latencyP50MedianUs, &firstLatency, &content.latencyLowest,
                      &content.latencyHighest);
                Widen(size.latencyP99MedianUs, &firstLatency, &content.latencyLowest,
                      &content.latencyHighest);
            }
        }
        content.sizes.push_back(sizes);
        for (const FailedSize &failed : series.failed) {
            content.allSizes.push_back(failed.size);
        }
        if (!series.speed.isEmpty() && !speeds.contains(series.speed)) {
            speeds << series.speed;
        }
        if (const std::optional<double> limit = BulkLimitMegabytesPerSecond(series.speed)) {
            if (!content.limitSpeeds.contains(series.speed)) {
                content.limitSpeeds << series.speed;
            }
            Widen(*limit, &firstRate, &content.rateLowest, &content.rateHighest);
        }
        content.lowSpeed = content.lowSpeed || series.speed == "low";
    }
    std::sort(content.allSizes.begin(), content.allSizes.end());
    content.allSizes.erase(std::unique(content.allSizes.begin(), content.allSizes.end()),
                           content.allSizes.end());
    // The sizes' own octaves, with room either side for a point's marker and a size's label.
    const double span = X(content.allSizes.back()) - X(content.allSizes.front());
    const double pad = span > 0 ? std::max(0.3, span * 0.06) : 0.75;
    content.xMin = X(content.allSizes.front()) - pad;
    content.xMax = X(content.allSizes.back()) + pad;
    // A full-speed result beside a high-speed one is 40 times slower: on a linear axis it would
    // lie flat along the bottom.
    content.log = speeds.size() > 1 && content.rateLowest > 0;
    return content;
}

// --- The legend ---------------------------------------------------------------------------

enum class Sample { None, Line, Band, Cross };
enum class Marker { None, Circle, Square };

// A row of the legend: a heading, a sample (line, band or cross) with its text, or a note.
struct Entry {
    enum class Kind { Heading, Sample, Note };
    Kind kind = Kind::Sample;
    Sample sample = Sample::None;
    QString text;
    QColor colour = kText; // the sample's; the text is dark, or grey for the compact key
    QColor textColour = kText;
    Qt::PenStyle style = Qt::SolidLine;
    qreal width = 2;
    Marker marker = Marker::None;
    bool drawLine = true;    // false: the marker alone, as one size alone is drawn
    bool groupStart = false; // space above it

    Entry &Starting(bool starts = true) {
        groupStart = starts;
        return *this;
    }
};

Entry Heading(const QString &text) {
    Entry entry;
    entry.kind = Entry::Kind::Heading;
    entry.text = text;
    return entry;
}

Entry Note(const QString &text) {
    Entry entry;
    entry.kind = Entry::Kind::Note;
    entry.text = text;
    entry.textColour = kQuiet;
    return entry;
}

Entry WithSample(Sample sample, const QString &text, const QColor &colour,
                 Qt::PenStyle style = Qt::SolidLine, qreal width = 2,
                 Marker marker = Marker::None) {
    Entry entry;
    entry.sample = sample;
    entry.text = text;
    entry.colour = colour;
    entry.textColour = colour == kQuiet ? kQuiet : kText;
    entry.style = style;
    entry.width = width;
    entry.marker = marker;
    return entry;
}

QString SeriesName(const PlotSeries &series) {
    const QString name = series.label.isEmpty() ? "this measurement" : series.label;
    return series.speed.isEmpty() ? name : QString("%1, %2 speed").arg(name, series.speed);
}

// One group per result that names each of its lines; compact, the lines' styles are named once
// and each result has one line of its colour.
std::vector<Entry> LegendEntries(const PlotRequest &request, const Content &content,
                                 const Metrics &metrics, bool compact) {
    std::vector<Entry> entries;
    const auto lines = [&](const QColor &colour, bool repeated, bool latency, bool failed,
                           bool oneSize) {
        const auto curve = [&](const QString &text, Qt::PenStyle style, qreal width,
                               Marker marker) {
            Entry entry = WithSample(Sample::Line, text, colour, style, width, marker);
            entry.drawLine = !oneSize;
            entries.push_back(entry);
        };
        curve(repeated ? "median rate" : "rate", Qt::SolidLine, metrics.pen * 1.6, Marker::Circle);
        if (repeated) {
            entries.push_back(WithSample(Sample::Band, "min-max of the repeats", colour));
        }
        if (latency) {
            curve("latency p50", Qt::SolidLine, metrics.pen, Marker::Circle);
            curve("latency p99", Qt::DashLine, metrics.pen, Marker::Square);
        }
        if (failed) {
            entries.push_back(WithSample(Sample::Cross, "run failed or not run", colour));
        }
    };
    if (compact) {
        bool repeated = false;
        bool failed = false;
        bool oneSize = true;
        for (size_t index = 0; index < request.series.size(); ++index) {
            repeated = repeated || Repeated(content.sizes[index]);
            failed = failed || !request.series[index].failed.empty();
            oneSize = oneSize && content.sizes[index].size() <= 1;
        }
        lines(kQuiet, repeated, content.latency, failed, oneSize);
        for (size_t index = 0; index < request.series.size(); ++index) {
            QString text = SeriesName(request.series[index]);
            if (content.sizes[index].empty()) {
                text += ": no completed run";
            }
            entries.push_back(
                WithSample(Sample::Line, text, SeriesColour(index), Qt::SolidLine, metrics.pen * 3)
                    .Starting(index == 0));
        }
    } else {
        for (size_t index = 0; index < request.series.size(); ++index) {
            const PlotSeries &series = request.series[index];
            const std::vector<RateSummary> &sizes = content.sizes[index];
            entries.push_back(Heading(SeriesName(series)).Starting(index > 0));
            if (sizes.empty()) {
                entries.push_back(
                    WithSample(Sample::Cross, "no completed run", SeriesColour(index)));
                continue;
            }
            lines(SeriesColour(index), Repeated(sizes), HasLatency(sizes), !series.failed.empty(),
                  sizes.size() == 1);
        }
    }
    bool first = true;
    for (const QString &speed : content.limitSpeeds) {
        const LimitStyle style = StyleOfLimit(speed);
        entries.push_back(WithSample(Sample::Line,
                                     LimitText(speed, *BulkLimitMegabytesPerSecond(speed)),
                                     style.colour, style.style, metrics.pen * 1.2)
                              .Starting(first));
        first = false;
    }
    if (content.lowSpeed) {
        entries.push_back(
            WithSample(Sample::None, "low speed: no bulk transfers, no bus limit", kText)
                .Starting(first));
    }
    QString note = "1 MB = 1048576 bytes; latency per exchange, median of the repeats";
    if (content.log) {
        note += "; log scales for results at different speeds";
    }
    entries.push_back(Note(note).Starting());
    return entries;
}

QPainterPath CrossPath(QPointF centre, qreal half) {
    QPainterPath path;
    path.moveTo(centre + QPointF(-half, -half));
    path.lineTo(centre + QPointF(half, half));
    path.moveTo(centre + QPointF(-half, half));
    path.lineTo(centre + QPointF(half, -half));
    return path;
}

void AddCross(QGraphicsScene *scene, QPointF centre, qreal half, const QColor &colour,
              qreal width) {
    QPen pen(colour, width);
    pen.setCapStyle(Qt::RoundCap);
    scene->addPath(CrossPath(centre, half), pen)->setZValue(3);
}

void AddMarker(QGraphicsScene *scene, Marker marker, QPointF centre, qreal size,
               const QColor &colour) {
    const QRectF box(centre - QPointF(size / 2, size / 2), QSizeF(size, size));
    if (marker == Marker::Circle) {
        scene->addEllipse(box, QPen(colour, 1), QBrush(colour));
    } else if (marker == Marker::Square) {
        scene->addRect(box, QPen(colour, 1.5), QBrush(Qt::white));
    }
}

QGraphicsTextItem *AddText(QGraphicsScene *scene, const QString &text, const QFont &font,
                           const QColor &colour, qreal width) {
    auto *item = scene->addText(QString(), font);
    item->document()->setDocumentMargin(0);
    QTextOption option = item->document()->defaultTextOption();
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    item->document()->setDefaultTextOption(option);
    item->setPlainText(text);
    item->setDefaultTextColor(colour);
    if (item->boundingRect().width() > width) {
        item->setTextWidth(width);
    }
    return item;
}

qreal SampleWidth(const Metrics &metrics) {
    return metrics.line * 2.2;
}

// The legend's natural width: its widest entry, within `most`.
qreal LegendWidth(const std::vector<Entry> &entries, const Metrics &metrics, qreal most) {
    qreal widest = 0;
    for (const Entry &entry : entries) {
        if (entry.kind == Entry::Kind::Note) {
            continue; // notes wrap to the others' width
        }
        const bool heading = entry.kind == Entry::Kind::Heading;
        const qreal indent = heading ? 0 : SampleWidth(metrics) + metrics.line * 0.4;
        widest =
            std::max(widest, indent + TextWidth(heading ? metrics.bold : metrics.font, entry.text));
    }
    return std::min(std::ceil(widest) + 2, most);
}

// Places the entries from `origin` down, `width` wide; returns the height used. Without a scene
// it only measures.
qreal PlaceLegend(const std::vector<Entry> &entries, const Metrics &metrics, QPointF origin,
                  qreal width, QGraphicsScene *scene) {
    QGraphicsScene measuring;
    QGraphicsScene *target = scene != nullptr ? scene : &measuring;
    qreal y = origin.y();
    const qreal sampleWidth = SampleWidth(metrics);
    const qreal indent = sampleWidth + metrics.line * 0.4;
    for (const Entry &entry : entries) {
        if (entry.groupStart) {
            y += metrics.line * 0.5;
        }
        const bool indented = entry.kind == Entry::Kind::Sample;
        const qreal textX = indented ? origin.x() + indent : origin.x();
        QFont font = entry.kind == Entry::Kind::Heading ? metrics.bold : metrics.font;
        if (entry.kind == Entry::Kind::Note) {
            font.setPixelSize(std::max(10, font.pixelSize() * 9 / 10));
        }
        QGraphicsTextItem *text =
            AddText(target, entry.text, font, entry.textColour, origin.x() + width - textX);
        text->setPos(textX, y);
        const qreal height = text->boundingRect().height();
        const QPointF centre(origin.x() + sampleWidth / 2, y + metrics.line / 2);
        switch (entry.sample) {
        case Sample::Line: {
            QPen pen(entry.colour, entry.width);
            pen.setStyle(entry.style);
            pen.setCapStyle(Qt::FlatCap);
            if (entry.drawLine) {
                target->addLine(origin.x(), centre.y(), origin.x() + sampleWidth, centre.y(), pen);
            }
            AddMarker(target, entry.marker, centre, metrics.line * 0.45, entry.colour);
            break;
        }
        case Sample::Band:
            target->addRect(
                QRectF(origin.x(), y + metrics.line * 0.2, sampleWidth, metrics.line * 0.6),
                Qt::NoPen, Translucent(entry.colour, 70));
            break;
        case Sample::Cross:
            AddCross(target, centre, metrics.line * 0.25, entry.colour, metrics.pen);
            break;
        case Sample::None:
            break;
        }
        y += std::max(height, metrics.line) + metrics.line * 0.12;
    }
    return y - origin.y();
}

// --- The panels ---------------------------------------------------------------------------

// A panel's chart fills `area` of the scene and draws its plot in `plot`.
QChart *AddChart(QGraphicsScene *scene, const QRectF &area, const QRectF &plot) {
    auto *chart = new QChart;
    chart->setAnimationOptions(QChart::NoAnimation);
    chart->setBackgroundVisible(false);
    chart->setBackgroundRoundness(0);
    chart->setMargins(QMargins());
    chart->legend()->hide();
    scene->addItem(chart);
    chart->setGeometry(area);
    chart->setPlotArea(plot.translated(-area.topLeft()));
    return chart;
}

QCategoryAxis *SizeAxis(QChart *chart, const Content &content) {
    auto *axis = new QCategoryAxis;
    axis->setRange(content.xMin, content.xMax);
    axis->setStartValue(content.xMin);
    for (int size : content.allSizes) {
        axis->append(QString::number(size), X(size));
    }
    axis->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
    // The labels are the scene's, under the lower panel, placed so that close sizes do not
    // overlap.
    axis->setLabelsVisible(false);
    axis->setGridLinePen(QPen(kGrid, 1));
    axis->setLinePen(QPen(kQuiet, 1));
    chart->addAxis(axis, Qt::AlignBottom);
    return axis;
}

QAbstractAxis *ValueAxis(QChart *chart, const Scale &scale, const QString &title,
                         const Metrics &metrics) {
    QAbstractAxis *axis = nullptr;
    if (scale.log) {
        auto *log = new QLogValueAxis;
        log->setBase(10);
        log->setLabelFormat("%g");
        // Slightly wider, so that rounding keeps the end decades' ticks and labels.
        log->setRange(scale.min * 0.9999, scale.max * 1.0001);
        log->setMinorTickCount(8);
        log->setMinorGridLinePen(QPen(kMinorGrid, 1));
        axis = log;
    } else {
        auto *value = new QValueAxis;
        value->setLabelFormat("%g");
        value->setRange(scale.min, scale.max);
        value->setTickCount(scale.ticks);
        axis = value;
    }
    axis->setTitleText(title);
    axis->setTitleFont(metrics.bold);
    axis->setTitleBrush(kText);
    axis->setLabelsFont(metrics.font);
    axis->setLabelsBrush(kText);
    axis->setGridLinePen(QPen(kGrid, 1));
    axis->setLinePen(QPen(kQuiet, 1));
    chart->addAxis(axis, Qt::AlignLeft);
    return axis;
}

void Attach(QChart *chart, QAbstractSeries *series, QAbstractAxis *x, QAbstractAxis *y) {
    chart->addSeries(series);
    series->attachAxis(x);
    series->attachAxis(y);
}

QLineSeries *Line(const QColor &colour, Qt::PenStyle style, qreal width) {
    auto *line = new QLineSeries;
    QPen pen(colour);
    pen.setStyle(style);
    pen.setWidthF(width);
    line->setPen(pen);
    return line;
}

QScatterSeries *Points(const QColor &colour, Marker marker, qreal size) {
    auto *points = new QScatterSeries;
    points->setMarkerSize(size);
    if (marker == Marker::Square) {
        points->setMarkerShape(QScatterSeries::MarkerShapeRectangle);
        points->setPen(QPen(colour, 1.5));
        points->setBrush(Qt::white);
    } else {
        points->setMarkerShape(QScatterSeries::MarkerShapeCircle);
        points->setPen(QPen(colour, 1));
        points->setBrush(colour);
    }
    return points;
}

struct Panel {
    QChart *chart = nullptr;
    QRectF plot; // in the scene
    QAbstractAxis *x = nullptr;
    QAbstractAxis *y = nullptr;
    Scale scale;
};

double PixelX(const Panel &panel, const Content &content, double x) {
    return panel.plot.left() +
           (x - content.xMin) / (content.xMax - content.xMin) * panel.plot.width();
}

void AddLine(const Panel &panel, QXYSeries *line, const std::vector<QPointF> &points) {
    for (const QPointF &point : points) {
        line->append(point);
    }
    Attach(panel.chart, line, panel.x, panel.y);
}

// A line through the points and a marker on each: one size alone is a marker.
void AddCurve(const Panel &panel, const std::vector<QPointF> &points, const QColor &colour,
              Qt::PenStyle style, qreal width, Marker marker, qreal markerSize) {
    if (points.empty()) {
        return;
    }
    if (points.size() > 1) {
        AddLine(panel, Line(colour, style, width), points);
    }
    QScatterSeries *markers = Points(colour, marker, markerSize);
    AddLine(panel, markers, points);
}

// The min-max band of the repeats: an area along the sizes, or for one size alone a bar.
void DrawBand(const Panel &panel, const Content &content, const std::vector<RateSummary> &sizes,
              const QColor &colour) {
    // The area series does not own its bounds: the chart does.
    auto *upper = new QLineSeries(panel.chart);
    auto *lower = new QLineSeries(panel.chart);
    const double half = sizes.size() > 1 ? 0 : (content.xMax - content.xMin) * 0.03;
    for (const RateSummary &size : sizes) {
        for (double x : half > 0 ? std::vector<double>{X(size.size) - half, X(size.size) + half}
                                 : std::vector<double>{X(size.size)}) {
            upper->append(x, size.maxMegabytesPerSecond);
            lower->append(x, size.minMegabytesPerSecond);
        }
    }
    auto *band = new QAreaSeries(upper, lower);
    band->setBrush(Translucent(colour, 60));
    band->setPen(Qt::NoPen);
    Attach(panel.chart, band, panel.x, panel.y);
}

void DrawRates(const Panel &panel, const Content &content, const std::vector<RateSummary> &sizes,
               const QColor &colour, const Metrics &metrics) {
    if (sizes.empty()) {
        return;
    }
    if (Repeated(sizes)) {
        DrawBand(panel, content, sizes, colour);
    }
    std::vector<QPointF> medians;
    for (const RateSummary &size : sizes) {
        medians.emplace_back(X(size.size), size.medianMegabytesPerSecond);
    }
    AddCurve(panel, medians, colour, Qt::SolidLine, metrics.pen * 1.6, Marker::Circle,
             metrics.line * 0.55);
}

void DrawLatencies(const Panel &panel, const std::vector<RateSummary> &sizes, const QColor &colour,
                   const Metrics &metrics) {
    std::vector<QPointF> p50;
    std::vector<QPointF> p99;
    for (const RateSummary &size : sizes) {
        if (size.latencyPresent) {
            p50.emplace_back(X(size.size), size.latencyP50MedianUs);
            p99.emplace_back(X(size.size), size.latencyP99MedianUs);
        }
    }
    AddCurve(panel, p99, colour, Qt::DashLine, metrics.pen, Marker::Square, metrics.line * 0.45);
    AddCurve(panel, p50, colour, Qt::SolidLine, metrics.pen, Marker::Circle, metrics.line * 0.45);
}

// A size without a completed run (or with a failed one): a dotted line through both panels, a
// cross on each panel's size axis and, in the rate panel, what became of it, read upwards.
void MarkFailedSizes(QGraphicsScene *scene, const Panel &rate, const Panel &latency,
                     const Content &content, const PlotRequest &request, const Metrics &metrics) {
    std::map<int, int> marksAtSize;
    const QFontMetricsF fontMetrics(metrics.font);
    for (size_t index = 0; index < request.series.size(); ++index) {
        const QColor colour = SeriesColour(index);
        for (const FailedSize &failed : request.series[index].failed) {
            const int order = marksAtSize[failed.size]++;
            for (const Panel *panel : {&rate, &latency}) {
                QLineSeries *guide = Line(Translucent(colour, 160), Qt::DotLine, 1.2);
                AddLine(*panel, guide,
                        {QPointF(X(failed.size), panel->scale.min),
                         QPointF(X(failed.size), panel->scale.max)});
            }
            // Marks of several results at one size stand side by side.
            const qreal x = PixelX(rate, content, X(failed.size)) + order * metrics.line * 1.1;
            const qreal half = metrics.line * 0.3;
            for (const Panel *panel : {&rate, &latency}) {
                AddCross(scene, QPointF(x, panel->plot.bottom() - half - 2), half, colour,
                         metrics.pen * 1.2);
            }
            const qreal room = rate.plot.height() - 2 * half - 8;
            const QString text = fontMetrics.elidedText(failed.what, Qt::ElideRight, room);
            auto *label = new QGraphicsSimpleTextItem(text);
            label->setFont(metrics.font);
            label->setBrush(colour.darker(130));
            const QRectF box = label->boundingRect();
            auto *backing = new QGraphicsRectItem(box.adjusted(-2, 0, 2, 0));
            backing->setPen(Qt::NoPen);
            backing->setBrush(QColor(255, 255, 255, 215));
            label->setParentItem(backing);
            backing->setRotation(-90);
            backing->setPos(x - box.height() / 2, rate.plot.bottom() - 2 * half - 6);
            backing->setZValue(4);
            scene->addItem(backing);
        }
    }
}

// The size labels under the lower panel, in as many rows as close sizes need.
struct SizeLabels {
    std::vector<std::pair<int, int>> rows; // size, row
    int rowCount = 1;
};

SizeLabels LayOutSizeLabels(const Content &content, const Panel &panel, const QFont &font) {
    SizeLabels labels;
    std::vector<qreal> rowEnds;
    const qreal gap = TextWidth(font, " ");
    for (int size : content.allSizes) {
        const QString text = QString::number(size);
        const qreal width = TextWidth(font, text);
        const qreal left = PixelX(panel, content, X(size)) - width / 2;
        size_t row = 0;
        while (row < rowEnds.size() && left < rowEnds[row] + gap) {
            ++row;
        }
        if (row == rowEnds.size()) {
            rowEnds.push_back(0);
        }
        rowEnds[row] = left + width;
        labels.rows.emplace_back(size, int(row));
    }
    labels.rowCount = std::max<int>(1, int(rowEnds.size()));
    return labels;
}

// Lays out and fills the scene, `request.size` large.
void Compose(const PlotRequest &request, QGraphicsScene *scene) {
    const Metrics metrics(request.size);
    const qreal width = request.size.width();
    const qreal height = request.size.height();
    const qreal margin = metrics.margin;
    const Content content = ContentOf(request);

    // The title: the device and the date, its path on a line of its own.
    const QGraphicsTextItem *title =
        AddTitle(scene, request.title, metrics.title, kText, width, margin);
    const qreal top = title->pos().y() + title->boundingRect().height() + margin * 0.6;

    // The legend to the right of the panels: one group per result, unless that is too tall.
    std::vector<Entry> entries = LegendEntries(request, content, metrics, false);
    const qreal legendMost = std::round(width * 0.36);
    qreal legendWidth = LegendWidth(entries, metrics, legendMost);
    if (PlaceLegend(entries, metrics, QPointF(0, 0), legendWidth, nullptr) >
        height - top - margin) {
        entries = LegendEntries(request, content, metrics, true);
        legendWidth = LegendWidth(entries, metrics, legendMost);
    }
    const qreal legendLeft = width - margin * 1.5 - legendWidth;
    PlaceLegend(entries, metrics, QPointF(legendLeft, top - metrics.line * 0.5), legendWidth,
                scene);

    // The panels: rate over latency, their plots' left edges where the wider labels allow.
    const qreal left = margin;
    const qreal right = legendLeft - margin * 1.5;
    const qreal gap = metrics.line * 1.4;
    const qreal plotTop = top + metrics.line * 0.5;
    // The heights are known once the size labels' rows are; the scales' labels first assume
    // them from the picture's height.
    const qreal roughHeight = (height - plotTop - margin - 3 * metrics.line - gap) / 2;
    Panel rate;
    Panel latency;
    rate.scale = content.log ? LogScale(content.rateLowest, content.rateHighest)
                             : LinearScale(content.rateHighest, roughHeight * 1.1, metrics.line);
    latency.scale = content.log && content.latencyLowest > 0
                        ? LogScale(content.latencyLowest, content.latencyHighest)
                        : LinearScale(content.latencyHighest, roughHeight * 0.9, metrics.line);
    const qreal labelsWidth =
        std::max(WidestLabel(rate.scale, metrics.font), WidestLabel(latency.scale, metrics.font));
    const qreal plotLeft = left + metrics.line * 1.6 + labelsWidth + metrics.line * 0.6;
    rate.plot = QRectF(QPointF(plotLeft, plotTop), QPointF(right, plotTop));
    const SizeLabels sizeLabels = LayOutSizeLabels(content, rate, metrics.font);
    const qreal bottomRoom = metrics.line * (sizeLabels.rowCount + 1.3);
    const qreal plotsBottom = height - margin * 0.6 - bottomRoom;
    const qreal both = plotsBottom - plotTop - gap;
    rate.plot.setBottom(plotTop + both * 0.55);
    latency.plot = QRectF(QPointF(plotLeft, rate.plot.bottom() + gap), QPointF(right, plotsBottom));

    // The charts draw no background: each may span the picture's height, so that Qt Charts
    // never hides an end label for want of room.
    const QRectF chartArea(QPointF(left, 0), QPointF(right + margin, height));
    rate.chart = AddChart(scene, chartArea, rate.plot);
    latency.chart = AddChart(scene, chartArea, latency.plot);
    rate.x = SizeAxis(rate.chart, content);
    latency.x = SizeAxis(latency.chart, content);
    rate.y = ValueAxis(rate.chart, rate.scale,
                       content.log ? "rate (MB/s, log scale)" : "rate (MB/s)", metrics);
    latency.y = ValueAxis(latency.chart, latency.scale,
                          latency.scale.log ? "latency (µs, log scale)" : "latency (µs)", metrics);

    for (const QString &speed : content.limitSpeeds) {
        const LimitStyle style = StyleOfLimit(speed);
        const double limit = *BulkLimitMegabytesPerSecond(speed);
        AddLine(rate, Line(style.colour, style.style, metrics.pen * 1.2),
                {QPointF(content.xMin, limit), QPointF(content.xMax, limit)});
    }
    for (size_t index = 0; index < request.series.size(); ++index) {
        DrawRates(rate, content, content.sizes[index], SeriesColour(index), metrics);
        DrawLatencies(latency, content.sizes[index], SeriesColour(index), metrics);
    }
    if (!content.latency) {
        auto *none = scene->addSimpleText("no latency recorded", metrics.font);
        none->setBrush(kQuiet);
        none->setPos(latency.plot.center() - none->boundingRect().center());
    }
    MarkFailedSizes(scene, rate, latency, content, request, metrics);

    // The shared size axis's labels and title, under the lower panel.
    for (const auto &[size, row] : sizeLabels.rows) {
        auto *label = scene->addSimpleText(QString::number(size), metrics.font);
        label->setBrush(kText);
        const QRectF box = label->boundingRect();
        const qreal x = std::clamp(PixelX(latency, content, X(size)) - box.width() / 2, left,
                                   legendLeft - margin - box.width());
        label->setPos(x, latency.plot.bottom() + metrics.line * (0.2 + row));
    }
    auto *sizeTitle = scene->addSimpleText("reply size (bytes)", metrics.bold);
    sizeTitle->setBrush(kText);
    sizeTitle->setPos(latency.plot.center().x() - sizeTitle->boundingRect().width() / 2,
                      latency.plot.bottom() + metrics.line * (0.3 + sizeLabels.rowCount));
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
    if (request.timelines.empty() &&
        std::all_of(request.series.begin(), request.series.end(),
                    [](const PlotSeries &series) { return series.sizes.empty(); })) {
        *error = QString("--plot %1: no completed run to draw").arg(request.file);
        return false;
    }
    QByteArray bytes;
    try {
        // The scene owns the charts, the charts their axes and series.
        QGraphicsScene scene(QRectF(QPointF(0, 0), QSizeF(request.size)));
        scene.setBackgroundBrush(Qt::white);
        if (request.timelines.empty()) {
            Compose(request, &scene);
        } else {
            ComposeTimelines(request, &scene);
        }
        // Lets the charts lay themselves out in their plot areas.
        QCoreApplication::processEvents();
        if (!RenderPicture(request, &scene, &bytes, error)) {
            return false;
        }
    } catch (const std::bad_alloc &) {
        *error = QString("--plot %1: out of memory while drawing").arg(request.file);
        return false;
    }
    return WritePicture(request.file, bytes, error);
}
