// The hubs and ports between a device and its host controller, as the system tells them: where
// the platform keeps locations (SetupAPI on Windows), from the device's location paths; otherwise,
// on Linux, from sysfs (/sys/bus/usb/devices) for the paths the libusb backend makes
// ("usb:bus1-port2.3#..."). Reads files and the platform's device records only.
#pragma once

#include "windows_api.h"

#include <QString>
#include <string>
#include <vector>

struct TopologyHop {
    QString name;    // sysfs's ("1-2.3", "1-2", "usb1") or SetupAPI's ("USBROOT(0)#USB(2)")
    QString speed;   // as sysfs says it, in Mb/s: "480", "5000"; empty when the system does not say
    QString product; // empty when the hub has none
};

struct UsbTopology {
    std::vector<TopologyHop> hops; // from the device's hub to the root hub
    QString controller;            // the host controller: its driver ("xhci_hcd") or location
    QString port;                  // the device's own port as SetupAPI words it, when it does
    QString unknownBecause;        // why there are no hops
};

// The device of `devicePath`, found in `interfaceGuid`'s class.
UsbTopology ReadUsbTopology(const GUID &interfaceGuid, const QString &devicePath);

// SetupAPI's SPDRP_LOCATION_PATHS of a device (and its SPDRP_LOCATION_INFORMATION, which may be
// empty) as hops: of the paths, the first through a USB root hub, "PCIROOT(0)#PCI(1400)#
// USBROOT(0)#USB(2)#USB(3)" giving the hubs "USBROOT(0)#USB(2)" and "USBROOT(0)" and the
// controller "PCIROOT(0)#PCI(1400)".
UsbTopology TopologyOfLocationPaths(const std::vector<std::string> &paths,
                                    const std::string &information);

// What follows "path to the host controller: ": the hops from the device's hub to the controller,
// or "unknown (why)".
QString TopologyText(const UsbTopology &topology);

// "usb:bus1-port2.3#..." as sysfs names that device ("1-2.3"); empty for other paths.
QString SysfsNameOfDevicePath(const QString &devicePath);
