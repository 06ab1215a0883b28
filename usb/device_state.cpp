#include "device_state.h"

#include <cstring>

// Aggregate initialisation from constants: the values are in place before main runs.
UsbDeviceState usbDeviceState = {
    2, INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, DeviceInterfaceGuid, {0, 0}, FALSE, nullptr};

void ReleaseDevice(UsbDeviceState &state) {
    if (state.deviceHandle != INVALID_HANDLE_VALUE) {
        Platform::CloseHandle(state.deviceHandle);
    }
    if (state.winUsbHandle != INVALID_HANDLE_VALUE) {
        Platform::WinUsb_Free(state.winUsbHandle);
    }
    state.deviceHandle = INVALID_HANDLE_VALUE;
    state.winUsbHandle = INVALID_HANDLE_VALUE;
    // A presence query may have returned INVALID_HANDLE_VALUE, which is no set to destroy.
    if (state.deviceInfoSet != nullptr && state.deviceInfoSet != INVALID_HANDLE_VALUE) {
        Platform::SetupDiDestroyDeviceInfoList(state.deviceInfoSet);
    }
    state.deviceInfoSet = nullptr;
}

void ReleaseDevice() {
    ReleaseDevice(usbDeviceState);
}
