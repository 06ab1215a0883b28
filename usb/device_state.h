// The one process-wide USB state and the release of what it holds.
#pragma once

#include "windows_api.h"

#include <cstdint>

struct PipeId {
    UCHAR pipeInId;  // bulk IN, bit 7 set
    UCHAR pipeOutId; // bulk OUT, bit 7 clear
};

// {12345678-ABCD-1234-ABCD-FEDCBA987654}
constexpr GUID DeviceInterfaceGuid = kBrenvikInterfaceClassGuid;

struct UsbDeviceState {
    UCHAR deviceSpeed;
    WINUSB_INTERFACE_HANDLE winUsbHandle;
    HANDLE deviceHandle;
    GUID interfaceGuid;
    PipeId pipeId;
    BOOL lastResult;
    // Open latch: the presence set of the last successful open sequence, null while closed.
    HDEVINFO deviceInfoSet;
};

// The state a process starts with; also what tests reset to.
inline UsbDeviceState InitialUsbDeviceState() {
    return {2,      INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, DeviceInterfaceGuid, {0, 0}, FALSE,
            nullptr};
}

extern UsbDeviceState usbDeviceState;

// Closes the device handle, then frees the WinUSB handle, each only where valid, and destroys the
// presence set held as the open latch, so that the next open sequence starts from scratch.
// Pipe ids, speed and lastResult stay.
void ReleaseDevice(UsbDeviceState &state);
void ReleaseDevice();
