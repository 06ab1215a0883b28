#include "usb_topology.h"

#include "device_discovery.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

namespace {

QString ReadLine(const QString &file) {
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly)) {
        return QString();
    }
    return QString::fromUtf8(in.readLine()).trimmed();
}

// sysfs's parent of "1-2.3" is "1-2", of "1-2" the root hub "usb1".
QString ParentName(const QString &name) {
    const int dot = name.lastIndexOf('.');
    if (dot > 0) {
        return name.left(dot);
    }
    const int dash = name.indexOf('-');
    return dash > 0 ? "usb" + name.left(dash) : QString();
}

} // namespace

QString SysfsNameOfDevicePath(const QString &devicePath) {
    static const QRegularExpression location("^usb:bus([0-9]+)-port([0-9.]+)#");
    const QRegularExpressionMatch match = location.match(devicePath);
    return match.hasMatch() ? match.captured(1) + '-' + match.captured(2) : QString();
}

namespace {

// `device` as sysfs names it ("1-2.3").
UsbTopology ReadSysfsTopology(const QString &device) {
    UsbTopology topology;
    const QString root = "/sys/bus/usb/devices/";
    if (!QFileInfo::exists(root + device)) {
        topology.unknownBecause = "sysfs does not show " + device;
        return topology;
    }
    for (QString name = ParentName(device); !name.isEmpty(); name = ParentName(name)) {
        topology.hops.push_back(
            {name, ReadLine(root + name + "/speed"), ReadLine(root + name + "/product")});
        if (name.startsWith("usb")) {
            // The root hub's parent is the controller's own device.
            const QFileInfo driver(QFileInfo(root + name).canonicalFilePath() + "/../driver");
            topology.controller = QFileInfo(driver.symLinkTarget()).fileName();
            break;
        }
    }
    return topology;
}

} // namespace

UsbTopology TopologyOfLocationPaths(const std::vector<std::string> &paths,
                                    const std::string &information) {
    UsbTopology topology;
    for (const std::string &path : paths) {
        const QStringList nodes = QString::fromStdString(path).split('#');
        int root = -1;
        for (int at = 0; at < nodes.size() && root < 0; ++at) {
            root = nodes[at].startsWith("USBROOT(") ? at : -1;
        }
        // The root hub, then a port of it for each hub and the last for the device itself.
        if (root < 1 || root + 1 >= nodes.size()) {
            continue;
        }
        for (int last = int(nodes.size()) - 2; last >= root; --last) {
            topology.hops.push_back({nodes.mid(root, last - root + 1).join('#'), {}, {}});
        }
        topology.controller = nodes.mid(0, root).join('#');
        topology.port = QString::fromStdString(information);
        return topology;
    }
    QStringList named;
    for (const std::string &path : paths) {
        named << QString::fromStdString(path);
    }
    topology.unknownBecause =
        paths.empty() ? QString("SetupAPI has no location paths for the device")
                      : "SetupAPI's location paths name no USB root hub: " + named.join(", ");
    return topology;
}

UsbTopology ReadUsbTopology(const GUID &interfaceGuid, const QString &devicePath) {
    const QString sysfsName = SysfsNameOfDevicePath(devicePath);
    if (!sysfsName.isEmpty()) {
        return ReadSysfsTopology(sysfsName);
    }
    DeviceLocation location;
    if (ReadDeviceLocation(interfaceGuid, devicePath.toStdString(), &location)) {
        return TopologyOfLocationPaths(location.paths, location.information);
    }
    UsbTopology topology;
    const DWORD error = Platform::GetLastError();
    const char *name = ErrorName(error);
    topology.unknownBecause =
        error == ERROR_NOT_SUPPORTED
            ? QString("the path does not say where the device is plugged in")
            : "SetupAPI gave no location paths: " +
                  (name != nullptr ? QString(name) : QString("error %1").arg(error));
    return topology;
}

QString TopologyText(const UsbTopology &topology) {
    if (topology.hops.empty()) {
        return "unknown (" + topology.unknownBecause + ")";
    }
    QStringList hops;
    for (const TopologyHop &hop : topology.hops) {
        QStringList facts;
        if (!hop.speed.isEmpty()) {
            facts << hop.speed + " Mb/s";
        }
        if (!hop.product.isEmpty()) {
            facts << hop.product;
        }
        hops << (facts.isEmpty() ? hop.name : hop.name + " (" + facts.join(", ") + ")");
    }
    if (!topology.controller.isEmpty()) {
        hops << topology.controller;
    }
    return hops.join(" <- ") +
           (topology.port.isEmpty() ? QString() : ", the device at " + topology.port);
}
