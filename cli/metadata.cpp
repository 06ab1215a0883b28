#include "metadata.h"

#include "output.h"
#include "winusb_device.h"

#include <QJsonArray>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSysInfo>

#ifndef BRENVIK_NATIVE_BACKEND
#define BRENVIK_NATIVE_BACKEND "native"
#endif

namespace {

QJsonValue Known(const DeviceFacts &device, const QJsonValue &value) {
    return device.known ? value : QJsonValue();
}

QJsonValue PacketSize(const DeviceFacts &device, const PipeFacts &pipe) {
    return device.known && pipe.maxPacketSize != 0 ? QJsonValue(int(pipe.maxPacketSize))
                                                   : QJsonValue();
}

// The variables that change what the backends find or how the simulated device behaves.
QJsonObject BackendVariables() {
    const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    QJsonObject variables;
    for (const QString &name : environment.keys()) {
        if (name.startsWith("BRENVIK_USB_") || name.startsWith("BRENVIK_SIM_")) {
            variables.insert(name, environment.value(name));
        }
    }
    return variables;
}

QJsonValue DeviceSetting(const DeviceSelection &selection) {
    switch (selection.kind) {
    case DeviceSelection::Kind::Index:
        return qint64(selection.index);
    case DeviceSelection::Kind::Path:
        return QString::fromStdString(selection.path);
    case DeviceSelection::Kind::Last:
        break;
    }
    return QString("last");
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

QString BackendName(const CliOptions &options) {
    QString chosen = options.backend;
    if (chosen.isEmpty()) {
        chosen = QProcessEnvironment::systemEnvironment().value("BRENVIK_USB_BACKEND", "native");
    }
    return chosen == "native" ? QString(BRENVIK_NATIVE_BACKEND) : chosen;
}

std::vector<std::pair<QString, QJsonValue>> MeasurementSettings(const CliOptions &options) {
    QJsonArray sizes;
    for (int size : options.sizes) {
        sizes.append(size);
    }
    // One line per option that shapes the figures; a new option adds its line here.
    return {
        {"sizes", sizes},
        {"exchanges", qint64(options.exchanges)},
        {"repeat", qint64(options.repeat)},
        {"timeout_ms", qint64(options.timeoutMs)},
        {"device", DeviceSetting(options.selection)},
        {"environment", BackendVariables()},
    };
}

ResultMetadata DescribeMeasurement(const CliOptions &options, const QString &toolVersion) {
    ResultMetadata metadata;
    metadata.toolName = "brenvik-cli";
    metadata.toolVersion = toolVersion;
    metadata.startedAt = QDateTime::currentDateTimeUtc();
    metadata.hostOs = QSysInfo::prettyProductName();
    metadata.hostKernel = QSysInfo::kernelType() + ' ' + QSysInfo::kernelVersion();
    metadata.backend = BackendName(options);
    metadata.settings = MeasurementSettings(options);
    return metadata;
}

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
        QStringList pairs;
        const QJsonObject object = value.toObject();
        for (auto entry = object.begin(); entry != object.end(); ++entry) {
            pairs << entry.key() + '=' + entry.value().toString();
        }
        return CsvField(pairs.join(QLatin1Char(' ')));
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

DeviceFacts DescribeOpenDevice(const UsbDeviceState &state, const std::string &path) {
    DeviceFacts facts;
    facts.known = true;
    facts.path = QString::fromStdString(path);
    facts.vidPid = VidPidFromPath(facts.path);
    facts.speed = state.deviceSpeed;
    facts.in.id = state.pipeId.pipeInId;
    facts.out.id = state.pipeId.pipeOutId;
    for (PipeFacts *pipe : {&facts.in, &facts.out}) {
        if (!QueryPipeMaxPacketSize(state.winUsbHandle, pipe->id, &pipe->maxPacketSize)) {
            pipe->maxPacketSize = 0;
        }
    }
    return facts;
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
