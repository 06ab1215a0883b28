#include "inspect_command.h"

#include "device_list.h"
#include "exit_status.h"
#include "format.h"
#include "link_report.h"
#include "link_speed.h"
#include "measurement_facts.h"
#include "streams.h"
#include "usb_topology.h"
#include "writer.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace {

constexpr double kMegabyte = 1024.0 * 1024.0;

QString Speed(UCHAR speed) {
    return SpeedText(speed);
}

QString Hex(unsigned value) {
    return QString("0x%1").arg(value, 2, 16, QLatin1Char('0'));
}

QString TypeName(const WalkedEndpoint &endpoint) {
    static const char *const kTypes[] = {"control", "isochronous", "bulk", "interrupt"};
    return kTypes[endpoint.attributes & 0x03];
}

QString Text(const LinkReport &link, const UsbTopology &topology, const QString &guid) {
    QString text = QString("speed: %1 (negotiated)").arg(Speed(link.negotiated));
    text += link.capableFrom.empty()
                ? QString(", the fastest the descriptors claim\n")
                : QString("; the device can run at %1 (%2)\n")
                      .arg(Speed(link.capable), QString::fromStdString(link.capableFrom));
    if (!link.warning.empty()) {
        text += "warning: " + QString::fromStdString(link.warning) + '\n';
    }
    text += "path to the host controller: " + TopologyText(topology) + '\n';
    for (const WalkedEndpoint &endpoint : link.endpoints) {
        text += QString("endpoint %1: %2 %3, %4-byte packets, burst %5, interval %6\n")
                    .arg(Hex(endpoint.address), TypeName(endpoint),
                         (endpoint.address & 0x80) ? "IN" : "OUT")
                    .arg(endpoint.maxPacketSize)
                    .arg(endpoint.burst + 1)
                    .arg(endpoint.interval);
    }
    text += link.bulkLimitBytesPerSecond > 0
                ? QString("bulk limit: %1 MB/s (%2)\n")
                      .arg(FormatFixed(link.bulkLimitBytesPerSecond / kMegabyte, 2),
                           QString::fromStdString(link.bulkLimitBasis))
                : QString("bulk limit: none for %1-byte packets at %2 speed\n")
                      .arg(link.bulkPacketSize)
                      .arg(Speed(link.negotiated));
    text += link.microsoftOsVendorCode
                ? QString("Microsoft OS descriptors: 1.0, vendor code %1\n")
                      .arg(Hex(*link.microsoftOsVendorCode))
                : QString("Microsoft OS descriptors: none (no string 0xEE)\n");
    text += "interface GUID: " + guid + " (the class the device was found by)\n";
    for (const std::string &problem : link.problems) {
        text += "problem: " + QString::fromStdString(problem) + '\n';
    }
    return text;
}

QJsonObject Json(const LinkReport &link, const UsbTopology &topology, const QString &guid) {
    QJsonArray endpoints;
    for (const WalkedEndpoint &endpoint : link.endpoints) {
        endpoints.append(QJsonObject{{"address", Hex(endpoint.address)},
                                     {"type", TypeName(endpoint)},
                                     {"direction", (endpoint.address & 0x80) ? "in" : "out"},
                                     {"max_packet_size", endpoint.maxPacketSize},
                                     {"burst", endpoint.burst + 1},
                                     {"interval", endpoint.interval}});
    }
    QJsonArray path;
    for (const TopologyHop &hop : topology.hops) {
        path.append(QJsonObject{{"name", hop.name},
                                {"speed_mbps", hop.speed.isEmpty() ? QJsonValue() : hop.speed},
                                {"product", hop.product}});
    }
    const auto textOrNull = [](const std::string &text) {
        return text.empty() ? QJsonValue() : QJsonValue(QString::fromStdString(text));
    };
    return QJsonObject{
        {"negotiated_speed", Speed(link.negotiated)},
        {"capable_speed", Speed(link.capable)},
        {"capable_from", textOrNull(link.capableFrom)},
        {"warning", textOrNull(link.warning)},
        {"bcd_usb", QString("%1").arg(link.bcdUsb, 4, 16, QLatin1Char('0'))},
        {"path", topology.hops.empty() ? QJsonValue() : QJsonValue(path)},
        {"controller", topology.controller.isEmpty() ? QJsonValue() : topology.controller},
        {"port", topology.port.isEmpty() ? QJsonValue() : topology.port},
        {"endpoints", endpoints},
        {"bulk_limit_mb_s", link.bulkLimitBytesPerSecond > 0
                                ? QJsonValue(link.bulkLimitBytesPerSecond / kMegabyte)
                                : QJsonValue()},
        {"bulk_limit_basis", textOrNull(link.bulkLimitBasis)},
        {"microsoft_os_vendor_code",
         link.microsoftOsVendorCode ? QJsonValue(Hex(*link.microsoftOsVendorCode)) : QJsonValue()},
        {"interface_guid", guid},
    };
}

} // namespace

int RunInspectCommand(const CliOptions &options, const QString &toolVersion, std::FILE *results) {
    ResultMetadata metadata = DescribeMeasurement(options, toolVersion);
    OpenOptions open;
    open.selection = options.selection;
    open.transferTimeoutMs = options.timeoutMs;
    DiscoveryReport report;
    if (OpenDeviceSequence(
            usbDeviceState, [](const std::string &) {}, UsbLayerLog(options.verbose), open,
            &report) == 0) {
        for (const QString &line :
             NoDeviceMessage(options.selection, report, HintAtAccessRights(metadata.backend))) {
            WriteUtf8(stderr, "brenvik-cli: " + line + '\n');
        }
        return ExitStatus::kNoDevice;
    }
    metadata.device = DescribeOpenDevice(usbDeviceState, report.selectedPath);
    const LinkReport link = InspectLink(usbDeviceState);
    const QString guid = QString::fromStdString(GuidText(usbDeviceState.interfaceGuid));
    ReleaseDevice(usbDeviceState);
    const UsbTopology topology =
        ReadUsbTopology(usbDeviceState.interfaceGuid, metadata.device.path);
    if (options.format == OutputFormat::Json) {
        QJsonObject object = MetadataObject(metadata);
        object["link"] = Json(link, topology, guid);
        WriteUtf8(results, QString::fromUtf8(QJsonDocument(object).toJson()));
    } else {
        OutputContext context;
        context.metadata = metadata;
        CreateTextWriter(results, context)->SetDevice(metadata.device);
        WriteUtf8(results, Text(link, topology, guid));
    }
    return ExitStatus::kComplete;
}

QString QueueAdvice(const Measurement &measurement, uint32_t queueDepth) {
    const DeviceFacts &device = measurement.device;
    if (queueDepth != 1 || !device.known) {
        return QString();
    }
    const double limit = BulkLimitBytesPerSecond(device.speed, device.in.maxPacketSize) / kMegabyte;
    double best = 0;
    for (const RunRecord &run : measurement.runs) {
        if (!run.result.failed) {
            best = std::max(best, run.result.megabytesPerSecond);
        }
    }
    if (limit <= 0 || best <= 0 || best >= limit / 2) {
        return QString();
    }
    return QString("advice: one transfer at a time reached %1 MB/s of the %2 MB/s bulk limit at "
                   "%3 speed; the round trip bounds it, and --queue 8 keeps the bus busy\n")
        .arg(FormatFixed(best, 2), FormatFixed(limit, 2), Speed(device.speed));
}
