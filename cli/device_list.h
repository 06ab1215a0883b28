// The devices of the class, each opened as a run would open it, and what to say when the one
// asked for is not there.
#pragma once

#include "device_discovery.h"
#include "device_state.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <vector>

struct ListedDevice {
    uint32_t index = 0; // what --device INDEX selects
    QString path;
    bool opened = false; // when false, speed and pipes are unknown
    UCHAR speed = 0;
    PipeId pipes = {0, 0};
};

// Reads the paths in one scan of the class, then opens each path to read its speed and bulk
// pipes, and releases it again, logging into `log` as a run does. Returns false when the device
// list could not be made.
bool ListDevices(std::vector<ListedDevice> *devices, const UsbLogSink &log);

// Why no device was opened for `selection`, after a scan that saw `report`: which index or path
// was asked for and how many devices were found; with `hintAtAccessRights`, also the udev rule.
QStringList NoDeviceMessage(const DeviceSelection &selection, const DiscoveryReport &report,
                            bool hintAtAccessRights);
// The same when nothing of the class is present.
QStringList NoDevicePresentMessage(bool hintAtAccessRights);

// On Linux, libusb sees a device's descriptors only when this user may open it.
bool HintAtAccessRights(const QString &backend);
