// The hubs and ports between a device and its host controller, as the system tells them. On
// Linux from sysfs (/sys/bus/usb/devices), for the paths the libusb backend makes
// ("usb:bus1-port2.3#..."); elsewhere, and for other paths, nothing yet. Reads files only.
#pragma once

#include <QString>
#include <vector>

struct TopologyHop {
    QString name;    // sysfs's: "1-2.3", "1-2", "usb1"
    QString speed;   // as sysfs says it, in Mb/s: "480", "5000"
    QString product; // empty when the hub has none
};

struct UsbTopology {
    std::vector<TopologyHop> hops; // from the device's hub to the root hub
    QString controller;            // the host controller's driver ("xhci_hcd")
    QString unknownBecause;        // why there are no hops
};

UsbTopology ReadUsbTopology(const QString &devicePath);

// "usb:bus1-port2.3#..." as sysfs names that device ("1-2.3"); empty for other paths.
QString SysfsNameOfDevicePath(const QString &devicePath);
