// Results saved with --format json, read back to be drawn or compared.
#pragma once

#include "statistics.h"

#include <QDateTime>
#include <QString>
#include <vector>

struct SavedResult {
    QString file;
    // From the metadata; empty (or invalid) in files written before it existed.
    QString devicePath;
    QString vidPid;
    QString speed; // "low", "full", "high"
    QDateTime startedAt;
    std::vector<RunRecord> runs; // size, repeat, rate, latency and failed as saved
};

// Returns false with a message naming the file and what is wrong with it.
bool ReadSavedResult(const QString &file, SavedResult *result, QString *error);
