// How the gaps and the timeline of a run are written, the same figures in text, csv and json.
#pragma once

#include "metadata.h"
#include "statistics.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

// The run's own fields: the longest gap, and for a timed run its gaps and timeline.
void AddLongRunFields(const RunRecord &run, QJsonObject *object);
// The cells of Field::kRunColumnsOfLongRuns.
QStringList LongRunCells(const RunRecord &run);
// "size S, repeat K: longest gap G s at T s; gaps: ..." for a timed run, then with `buckets` a
// line per bucket; empty for a run counted in exchanges.
QString LongRunText(const RunRecord &run, bool buckets);
// Whether bucket `index` is in one of the run's gaps.
bool InGap(const RunTimeline &timeline, size_t index);
double Seconds(std::chrono::nanoseconds duration);
// The buckets of the timed runs as a csv table of their own (--timeline), with the metadata
// columns. Returns false with a message when the file cannot be written.
bool WriteTimelineCsv(const QString &file, const std::vector<RunRecord> &runs,
                      const ResultMetadata &metadata, QString *error);
