// Results saved with --format json, read back to be drawn or compared. A saved file is input from
// outside: every field that is read is checked (its type, its range, sizes as --size takes them)
// before any of it is used, and a file that breaks a rule is refused as a whole, with one message
// that names the file, the run and the field.
#pragma once

#include "statistics.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <vector>

// A saved file without settings.mode was measured in this mode, the only one there was: a command
// and one reply per exchange.
constexpr char kClassicMode[] = "reply";
// And without settings.protocol, in the protocol it was measured with.
constexpr char kClassicProtocol[] = "classic";

// The settings that shape a figure, compared before two results' rates are, by the names of
// their fields in the json ("settings.queue"); null where a result does not record one.
struct FigureSettings {
    QJsonValue queue;     // settings.queue: exchanges in flight
    QJsonValue check;     // settings.check: length, pattern or none
    QJsonValue exchanges; // settings.exchanges: per run
    QJsonValue timeoutMs; // settings.timeout_ms
    QJsonValue speed;     // device.speed: low, full, high
    QJsonValue backend;   // host.backend: simulated, libusb, winusb
    QJsonValue vidPid;    // device.vid_pid
    QJsonValue mode;      // settings.mode, kClassicMode when a file has none
};

struct SavedResult {
    QString file;
    // From the metadata; empty (or invalid) in files written before it existed.
    QString devicePath;
    QString vidPid;
    QString speed; // "low", "full", "high"
    QDateTime startedAt;
    std::vector<RunRecord> runs; // size, repeat, rate, latency and failed as saved
    FigureSettings settings;
    QString protocol = kClassicProtocol; // settings.protocol: classic, brenvik-2, zero
    // The file's own "tool", "started_at", "host", "device" and "settings", checked, null where
    // the file has none.
    QJsonObject metadata;
};

// What the file is read for. A baseline is divided by: a complete run's rate must be above 0.
enum class SavedRole { Drawn, Baseline };

// Reads `file` (a regular file or a pipe with a writer, at most Limits::kMostSavedBytes) and
// checks it. Returns false with a message that starts with the file's name; an out-of-memory
// condition is such a refusal too.
bool ReadSavedResult(const QString &file, SavedRole role, SavedResult *result, QString *error);
bool ReadSavedResult(const QString &file, SavedResult *result, QString *error);

// The same for bytes already read; `file` names them in the messages.
bool ParseSavedResult(const QByteArray &bytes, const QString &file, SavedRole role,
                      SavedResult *result, QString *error);
