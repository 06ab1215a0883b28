#include "measurement_facts.h"

#include "baseline.h"
#include "format.h"
#include "link_speed.h"
#include "winusb_device.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QSysInfo>
#include <algorithm>
#include <iterator>

#ifndef BRENVIK_NATIVE_BACKEND
#define BRENVIK_NATIVE_BACKEND "native"
#endif

namespace {

bool HasBackendPrefix(const QString &name) {
    return std::any_of(std::begin(kEnvironmentVariablePrefixes),
                       std::end(kEnvironmentVariablePrefixes),
                       [&name](const char *prefix) { return name.startsWith(prefix); });
}

// The variables that change what the backends find or how the simulated device behaves, and
// those with their prefix that nothing reads, which a saved result then shows too.
QJsonObject BackendVariables() {
    const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    QJsonObject variables;
    for (const QString &name : environment.keys()) {
        if (HasBackendPrefix(name)) {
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

} // namespace

QString BackendName(const CliOptions &options) {
    QString chosen = options.backend;
    if (chosen.isEmpty()) {
        chosen = QProcessEnvironment::systemEnvironment().value("BRENVIK_USB_BACKEND");
    }
    if (chosen.isEmpty()) {
        chosen = "native";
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
        {"queue", qint64(options.queueDepth)},
        {"check", ReplyCheckName(options.check)},
        {"device", DeviceSetting(options.selection)},
        {"environment", BackendVariables()},
        // After the others, so that their csv columns keep their positions.
        {"raw_io", RawIoChoiceName(options.rawIo)},
    };
}

FigureSettings FigureSettingsOf(const CliOptions &options, const QString &backend,
                                const DeviceFacts &device) {
    FigureSettings settings;
    settings.queue = qint64(options.queueDepth);
    settings.check = ReplyCheckName(options.check);
    settings.exchanges = qint64(options.exchanges);
    settings.timeoutMs = qint64(options.timeoutMs);
    settings.backend = backend;
    settings.mode = kClassicMode;
    if (device.known) {
        settings.speed = SpeedText(device.speed);
        if (!device.vidPid.isEmpty()) {
            settings.vidPid = device.vidPid;
        }
    }
    return settings;
}

QStringList BaselineRefusal(const CliOptions &options, const SavedResult *from,
                            const SavedResult &baseline) {
    const FigureSettings here =
        from != nullptr ? from->settings
                        : FigureSettingsOf(options, BackendName(options), DeviceFacts());
    const std::vector<SettingDifference> differences =
        DifferingSettings(here, baseline.settings, from != nullptr);
    if (!RefusesComparison(differences, options.minRatio, options.baselineAny)) {
        return {};
    }
    return DifferenceLines(options.baselineFile, differences, true);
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

QStringList UnknownVariableWarnings() {
    QStringList known;
    for (const char *name : kEnvironmentVariables) {
        known << name;
    }
    QStringList warnings;
    for (const QString &name : BackendVariables().keys()) {
        if (!known.contains(name)) {
            warnings << QString("warning: %1 is not a variable of brenvik-cli and is ignored; the "
                                "known ones: %2")
                            .arg(name, known.join(", "));
        }
    }
    return warnings;
}

DeviceFacts DescribeOpenDevice(const UsbDeviceState &state, const std::string &path) {
    DeviceFacts facts;
    facts.known = true;
    facts.path = QString::fromStdString(path);
    facts.vidPid = VidPidFromPath(facts.path);
    facts.in.id = state.pipeId.pipeInId;
    facts.out.id = state.pipeId.pipeOutId;
    for (PipeFacts *pipe : {&facts.in, &facts.out}) {
        if (!QueryPipeMaxPacketSize(state.winUsbHandle, pipe->id, &pipe->maxPacketSize)) {
            pipe->maxPacketSize = 0;
        }
    }
    facts.speed =
        InferLinkSpeed(state.deviceSpeed, facts.in.maxPacketSize, facts.out.maxPacketSize);
    return facts;
}
