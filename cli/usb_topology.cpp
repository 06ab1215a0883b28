#include "usb_topology.h"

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

UsbTopology ReadUsbTopology(const QString &devicePath) {
    UsbTopology topology;
    const QString device = SysfsNameOfDevicePath(devicePath);
    if (device.isEmpty()) {
        topology.unknownBecause = "the path does not say where the device is plugged in";
        return topology;
    }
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
