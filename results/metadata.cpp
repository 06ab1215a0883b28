#include "metadata.h"

#include "format.h"

#include <QJsonArray>
#include <QRegularExpression>

namespace {

QJsonValue Known(const DeviceFacts &device, const QJsonValue &value) {
    return device.known ? value : QJsonValue();
}

QJsonValue PacketSize(const DeviceFacts &device, const PipeFacts &pipe) {
    return device.known && pipe.maxPacketSize != 0 ? QJsonValue(int(pipe.maxPacketSize))
                                                   : QJsonValue();
}

// QJsonObject holds its members by value: each level is taken out, changed and put back.
void InsertAt(QJsonObject &object, const QStringList &path, int depth, const QJsonValue &value) {
    if (depth + 1 == path.size()) {
        object.insert(path[depth], value);
        return;
    }
    QJsonObject inner = object.value(path[depth]).toObject();
    InsertAt(inner, path, depth + 1, value);
    object.insert(path[depth], inner);
}

} // namespace

std::vector<MetadataField> MetadataFields(const ResultMetadata &metadata) {
    const DeviceFacts &device = metadata.device;
    std::vector<MetadataField> fields = {
        {"tool.name", metadata.toolName},
        {"tool.version", metadata.toolVersion},
        {"started_at", metadata.startedAt.toString(Qt::ISODateWithMs)},
        {"host.os", metadata.hostOs},
        {"host.kernel", metadata.hostKernel},
        {"host.backend", metadata.backend},
        {"device.path", Known(device, device.path)},
        {"device.vid_pid", Known(device, device.vidPid.isEmpty() ? QJsonValue() : device.vidPid)},
        {"device.speed", Known(device, SpeedText(device.speed))},
        {"device.pipes.in.id", Known(device, PipeIdText(device.in.id))},
        {"device.pipes.in.max_packet_size", PacketSize(device, device.in)},
        {"device.pipes.out.id", Known(device, PipeIdText(device.out.id))},
        {"device.pipes.out.max_packet_size", PacketSize(device, device.out)},
    };
    for (const auto &setting : metadata.settings) {
        fields.push_back({"settings." + setting.first, setting.second});
    }
    return fields;
}

QJsonObject MetadataObject(const ResultMetadata &metadata) {
    QJsonObject root;
    for (const MetadataField &field : MetadataFields(metadata)) {
        InsertAt(root, field.name.split(QLatin1Char('.')), 0, field.value);
    }
    return root;
}

QString CsvCell(const QJsonValue &value) {
    switch (value.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        return QString();
    case QJsonValue::Bool:
        return value.toBool() ? "1" : "0";
    case QJsonValue::Double:
        return QString::number(value.toDouble(), 'g', 15);
    case QJsonValue::String:
        return CsvField(value.toString());
    case QJsonValue::Array: {
        QStringList items;
        for (const QJsonValue &item : value.toArray()) {
            items << (item.isString() ? item.toString()
                                      : QString::number(item.toDouble(), 'g', 15));
        }
        return CsvField(items.join(QLatin1Char(' ')));
    }
    case QJsonValue::Object: {
        // A value may hold blanks or the separator itself: "\;" and "\\" keep it splittable.
        const auto escaped = [](QString text) {
            return text.replace(QLatin1Char('\\'), QLatin1String("\\\\"))
                .replace(QLatin1Char(';'), QLatin1String("\\;"));
        };
        QStringList pairs;
        const QJsonObject object = value.toObject();
        for (auto entry = object.begin(); entry != object.end(); ++entry) {
            pairs << escaped(entry.key()) + '=' + escaped(entry.value().toString());
        }
        return CsvField(pairs.join(QLatin1Char(';')));
    }
    }
    return QString();
}

QStringList MetadataColumnNames(const ResultMetadata &metadata) {
    QStringList names;
    for (const MetadataField &field : MetadataFields(metadata)) {
        names << field.name;
    }
    return names;
}

QStringList MetadataCells(const ResultMetadata &metadata) {
    QStringList cells;
    for (const MetadataField &field : MetadataFields(metadata)) {
        cells << CsvCell(field.value);
    }
    return cells;
}

QString VidPidFromPath(const QString &path) {
    static const QRegularExpression ids("vid_([0-9a-f]{4})&pid_([0-9a-f]{4})",
                                        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = ids.match(path);
    if (!match.hasMatch()) {
        return QString();
    }
    return match.captured(1).toLower() + ':' + match.captured(2).toLower();
}
