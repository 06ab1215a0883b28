// What both charts share at their end: the scene rendered as the request's format, and the file
// written whole or not at all.
#pragma once

#include "chart.h"

#include <QByteArray>
#include <QGraphicsScene>

// The picture's bytes, or false with the reason.
bool RenderPicture(const PlotRequest &request, QGraphicsScene *scene, QByteArray *bytes,
                   QString *error);
// A partial picture is removed again rather than left for a script to pick up.
bool WritePicture(const QString &file, const QByteArray &bytes, QString *error);
