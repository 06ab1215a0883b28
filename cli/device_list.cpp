#include "device_list.h"

#include "winusb_device.h"

namespace {

void Probe(ListedDevice *device, const UsbLogSink &log) {
    UsbDeviceState state = InitialUsbDeviceState();
    device->opened = OpenDevicePath(device->path.toStdString(), &state.deviceHandle, log) &&
                     GetWinUsbHandle(state.deviceHandle, &state.winUsbHandle, log) &&
                     GetUSBDeviceSpeed(state.winUsbHandle, &state.deviceSpeed, log) &&
                     QueryDeviceEndpoints(state.winUsbHandle, &state.pipeId, log);
    device->speed = state.deviceSpeed;
    device->pipes = state.pipeId;
    ReleaseDevice(state);
}

// On Linux, libusb sees a device's descriptors only when this user may open it.
QStringList AccessHint() {
    return {"on Linux a device is found only when this user may open it: the udev rule "
            "70-brenvik.rules (installed in /usr/lib/udev/rules.d by the package; "
            "packaging/udev/ in the source) gives the logged-in user the reference device "
            "1209:0001 and has a template line for others",
            "a device without Microsoft OS descriptors is found only when BRENVIK_USB_IDS names "
            "its VID:PID"};
}

} // namespace

bool ListDevices(std::vector<ListedDevice> *devices, const UsbLogSink &log) {
    std::vector<std::string> paths;
    if (!ListDevicePaths(DeviceInterfaceGuid, &paths, log)) {
        return false;
    }
    for (size_t index = 0; index < paths.size(); ++index) {
        ListedDevice device;
        device.index = DWORD(index);
        device.path = QString::fromStdString(paths[index]);
        devices->push_back(device);
    }
    for (ListedDevice &device : *devices) {
        Probe(&device, log);
    }
    return true;
}

QStringList NoDevicePresentMessage(bool hintAtAccessRights) {
    QStringList lines = {QString("no device of the class %1 is present")
                             .arg(QString::fromStdString(GuidText(DeviceInterfaceGuid)))};
    if (hintAtAccessRights) {
        lines << AccessHint();
    }
    return lines;
}

QStringList NoDeviceMessage(const DeviceSelection &selection, const DiscoveryReport &report,
                            bool hintAtAccessRights) {
    if (report.devicesFound == 0) {
        return NoDevicePresentMessage(hintAtAccessRights);
    }
    const QString found =
        QString("%1 found (brenvik-cli --list shows them)").arg(qulonglong(report.devicesFound));
    if (report.selectedPath.empty()) {
        switch (selection.kind) {
        case DeviceSelection::Kind::Index:
            return {QString("there is no device %1; %2").arg(selection.index).arg(found)};
        case DeviceSelection::Kind::Path:
            return {QString("no device has the path \"%1\"; %2")
                        .arg(QString::fromStdString(selection.path), found)};
        case DeviceSelection::Kind::Last:
            break;
        }
    }
    return {QString("device %1 was found but could not be opened (--verbose shows the USB "
                    "layer's messages)")
                .arg(QString::fromStdString(report.selectedPath))};
}

bool HintAtAccessRights(const QString &backend) {
#ifdef __linux__
    return backend == "libusb";
#else
    (void)backend;
    return false;
#endif
}
