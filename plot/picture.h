// What both charts share: the title at their top, and at their end the scene rendered as the
// request's format and the file written whole or not at all.
#pragma once

#include "chart.h"

#include <QByteArray>
#include <QColor>
#include <QFont>
#include <QGraphicsScene>
#include <QGraphicsTextItem>

// The request's title (rich text) centred at the top of a `width`-wide scene, wrapped within
// `margin` of each side; the panels go below the item's bounding rectangle.
QGraphicsTextItem *AddTitle(QGraphicsScene *scene, const QString &html, const QFont &font,
                            const QColor &colour, qreal width, qreal margin);

// The picture's bytes, or false with the reason.
bool RenderPicture(const PlotRequest &request, QGraphicsScene *scene, QByteArray *bytes,
                   QString *error);
// A partial picture is removed again rather than left for a script to pick up.
bool WritePicture(const QString &file, const QByteArray &bytes, QString *error);
