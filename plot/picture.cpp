// The scene as SVG (QSvgGenerator) or PNG (QImage) bytes, and their file.
#include "picture.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QSvgGenerator>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTextOption>

QGraphicsTextItem *AddTitle(QGraphicsScene *scene, const QString &html, const QFont &font,
                            const QColor &colour, qreal width, qreal margin) {
    auto *title = scene->addText(QString(), font);
    title->document()->setDocumentMargin(0);
    QTextOption option = title->document()->defaultTextOption();
    option.setAlignment(Qt::AlignHCenter);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    title->document()->setDefaultTextOption(option);
    title->setDefaultTextColor(colour);
    title->setHtml(html);
    title->setTextWidth(width - 2 * margin);
    title->setPos(margin, margin * 0.6);
    return title;
}

bool WritePicture(const QString &file, const QByteArray &bytes, QString *error) {
    QFile output(file);
    if (!output.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        *error = QString("--plot %1: cannot be written: %2").arg(file, output.errorString());
        return false;
    }
    if (output.write(bytes) == bytes.size() && output.flush()) {
        output.close();
        if (output.error() == QFileDevice::NoError) {
            return true;
        }
    }
    *error = QString("--plot %1: cannot be written: %2").arg(file, output.errorString());
    output.close();
    // A partial picture is not left for a script to pick up; what is no plain file is left be.
    const QFileInfo info(file);
    if (info.isFile() && !info.isSymLink()) {
        QFile::remove(file);
    }
    return false;
}

bool RenderPicture(const PlotRequest &request, QGraphicsScene *scene, QByteArray *bytes,
                   QString *error) {
    const QRectF whole(QPointF(0, 0), QSizeF(request.size));
    const QString size = QString("%1x%2").arg(request.size.width()).arg(request.size.height());
    if (request.format == PlotFormat::Png) {
        QImage image(request.size, QImage::Format_ARGB32_Premultiplied);
        if (image.isNull()) {
            *error = QString("--plot %1: no memory for a %2 image").arg(request.file, size);
            return false;
        }
        image.fill(Qt::white);
        QPainter painter;
        if (!painter.begin(&image)) {
            *error = QString("--plot %1: the %2 image cannot be drawn").arg(request.file, size);
            return false;
        }
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::TextAntialiasing);
        scene->render(&painter, whole, whole);
        painter.end();
        QBuffer buffer(bytes);
        buffer.open(QIODevice::WriteOnly);
        if (!image.save(&buffer, "PNG") || bytes->isEmpty()) {
            *error = QString("--plot %1: the %2 image could not be encoded as PNG")
                         .arg(request.file, size);
            return false;
        }
        return true;
    }
    QBuffer buffer(bytes);
    QSvgGenerator generator;
    generator.setOutputDevice(&buffer);
    generator.setSize(request.size);
    generator.setViewBox(QRect(QPoint(0, 0), request.size));
    // QSvgGenerator writes its title and description unescaped; device paths carry '&'.
    generator.setTitle(
        QTextDocumentFragment::fromHtml(request.title).toPlainText().toHtmlEscaped());
    generator.setDescription("Brenvik throughput chart");
    QPainter painter;
    if (!painter.begin(&generator)) {
        *error = QString("--plot %1: the SVG cannot be drawn").arg(request.file);
        return false;
    }
    scene->render(&painter, whole, whole);
    painter.end();
    if (bytes->isEmpty()) {
        *error = QString("--plot %1: the SVG came out empty").arg(request.file);
        return false;
    }
    return true;
}
