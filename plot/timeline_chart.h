// The chart of timed runs: rate per bucket against time above, latency p99 per bucket below, on
// one time axis; the gaps shaded, the buckets with failures marked by a line through both.
#pragma once

#include "chart.h"

#include <QGraphicsScene>

void ComposeTimelines(const PlotRequest &request, QGraphicsScene *scene);
