#include "saved_file.h"

#include "fields.h"
#include "format.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

bool ReadRun(const QJsonObject &object, RunRecord *run) {
    const QJsonValue size = object.value(Field::kSize);
    const QJsonValue rate = object.value(Field::kRate);
    if (!size.isDouble() || !rate.isDouble()) {
        return false;
    }
    run->size = size.toInt();
    run->repeat = uint32_t(object.value(Field::kRepeat).toInt());
    run->result.megabytesPerSecond = rate.toDouble();
    run->result.exchangesDone = uint32_t(object.value(Field::kExchangesDone).toDouble());
    run->result.bytesSent = uint64_t(object.value(Field::kBytesSent).toDouble());
    run->result.bytesReceived = uint64_t(object.value(Field::kBytesReceived).toDouble());
    run->result.elapsedSeconds = object.value(Field::kElapsedSeconds).toDouble();
    run->result.failed = object.value(Field::kFailed).toBool();
    const QJsonValue p50 = object.value(Field::kLatencyP50);
    if (p50.isDouble()) {
        run->latency.present = true;
        run->latency.meanUs = object.value(Field::kLatencyMean).toDouble();
        run->latency.p50Us = p50.toDouble();
        run->latency.p99Us = object.value(Field::kLatencyP99).toDouble();
        run->latency.maxUs = object.value(Field::kLatencyMax).toDouble();
    }
    return true;
}

} // namespace

bool ReadSavedResult(const QString &file, SavedResult *result, QString *error) {
    QFile input(file);
    if (!input.open(QIODevice::ReadOnly)) {
        *error = QString("%1: cannot be read: %2").arg(file, input.errorString());
        return false;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(input.readAll(), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        *error = QString("%1: not json (%2 at byte %3); save results with --format json")
                     .arg(file, parseError.errorString())
                     .arg(parseError.offset);
        return false;
    }
    const QJsonValue runs = document.object().value("runs");
    if (!runs.isArray()) {
        *error = QString("%1: no \"runs\" array; save results with --format json").arg(file);
        return false;
    }
    SavedResult read;
    read.file = file;
    const QJsonObject device = document.object().value("device").toObject();
    read.devicePath = device.value("path").toString();
    read.vidPid = device.value("vid_pid").toString();
    read.speed = device.value("speed").toString();
    read.startedAt =
        QDateTime::fromString(document.object().value("started_at").toString(), Qt::ISODateWithMs);
    for (const QJsonValue &value : runs.toArray()) {
        RunRecord run;
        if (!ReadRun(value.toObject(), &run)) {
            *error = QString("%1: run %2 has no numeric size and rate_mb_s")
                         .arg(file)
                         .arg(read.runs.size() + 1);
            return false;
        }
        read.runs.push_back(run);
    }
    *result = read;
    return true;
}
