// Where a result came from: the tool, the time, the host, the device and the settings that shape
// the figures, so that results saved months apart can be compared. JSON nests them; CSV carries
// the same values as columns named by their JSON path.
#pragma once

#include "windows_api.h"

#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <vector>

struct PipeFacts {
    UCHAR id = 0;
    USHORT maxPacketSize = 0; // 0 when the pipe did not answer
};

struct DeviceFacts {
    bool known = false; // false until a device was opened
    QString path;
    QString vidPid; // "1209:0001", empty when the path does not carry the ids
    UCHAR speed = 0;
    PipeFacts in;
    PipeFacts out;
};

struct ResultMetadata {
    QString toolName;
    QString toolVersion;
    QDateTime startedAt; // UTC
    QString hostOs;
    QString hostKernel;
    QString backend; // simulated, libusb, winusb, or none (a build without libusb)
    DeviceFacts device;
    // Name and value of every option and variable that shapes the figures, in the order the
    // metadata lists them.
    std::vector<std::pair<QString, QJsonValue>> settings;
};

// One leaf of the metadata, named by its dotted JSON path ("device.pipes.in.id").
struct MetadataField {
    QString name;
    QJsonValue value;
};

// The same names in the same order whatever is known, so that every CSV header agrees.
std::vector<MetadataField> MetadataFields(const ResultMetadata &metadata);
// The fields nested as JSON objects: {"tool": {...}, "started_at": ..., ...}.
QJsonObject MetadataObject(const ResultMetadata &metadata);
// A leaf as one CSV cell, quoted where it must be: arrays as their items joined by a blank,
// objects as NAME=VALUE pairs joined by ';' (a '\' or ';' in a name or value escaped with a
// '\'), null as an empty cell.
QString CsvCell(const QJsonValue &value);
QStringList MetadataColumnNames(const ResultMetadata &metadata);
QStringList MetadataCells(const ResultMetadata &metadata);

// "vid_1209&pid_0001" in a device path, as Windows and Brenvik's backends write it.
QString VidPidFromPath(const QString &path);
