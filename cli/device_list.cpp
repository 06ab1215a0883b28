#include "device_list.h"

#include "device_discovery.h"
#include "winusb_device.h"

namespace {

void Probe(ListedDevice *device) {
    UsbDeviceState state = InitialUsbDeviceState();
    GetDeviceHandle(state.interfaceGuid, &state.deviceHandle,
                    DeviceSelection::ByIndex(device->index));
    device->opened = GetWinUsbHandle(state.deviceHandle, &state.winUsbHandle) &&
                     GetUSBDeviceSpeed(state.winUsbHandle, &state.deviceSpeed) &&
                     QueryDeviceEndpoints(state.winUsbHandle, &state.pipeId);
    device->speed = state.deviceSpeed;
    device->pipes = state.pipeId;
    ReleaseDevice(state);
}

} // namespace

bool ListDevices(std::vector<ListedDevice> *devices) {
    std::vector<std::string> paths;
    if (!ListDevicePaths(DeviceInterfaceGuid, &paths)) {
        return false;
    }
    for (size_t index = 0; index < paths.size(); ++index) {
        ListedDevice device;
        device.index = DWORD(index);
        device.path = QString::fromStdString(paths[index]);
        devices->push_back(device);
    }
    for (ListedDevice &device : *devices) {
        Probe(&device);
    }
    return true;
}
