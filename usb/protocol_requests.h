// The version 2 vendor requests (device_protocol.h) on the opened device's default pipe. Each
// blocks on one control transfer, on the caller's thread, for up to the default pipe's time-out;
// returns FALSE without a platform call when the WinUSB handle is INVALID_HANDLE_VALUE. A classic
// device must receive nothing here but DiscoverProtocol's request, which it stalls.
#pragma once

#include "device_protocol.h"
#include "windows_api.h"

enum class ProtocolAnswer {
    Version2,
    // The device stalled the request (ERROR_GEN_FAILURE, WinUSB's code for a stall) or answered
    // with something that is not an info record: it speaks only the classic protocol.
    Classic,
    // The request failed otherwise (the device went, the time-out): nothing is known.
    Unknown,
};

// INFO to interface 0: Version2 with the record in *info.
ProtocolAnswer DiscoverProtocol(WINUSB_INTERFACE_HANDLE winUsbHandle, DeviceProtocol::Info *info);
// MODE, RESET and STATUS. FALSE with the platform's error; STATUS also with ERROR_IO_DEVICE for an
// answer that is not a status record.
BOOL SetDeviceMode(WINUSB_INTERFACE_HANDLE winUsbHandle, const DeviceProtocol::ModeRequest &mode);
BOOL ResetDeviceMode(WINUSB_INTERFACE_HANDLE winUsbHandle);
BOOL ReadDeviceStatus(WINUSB_INTERFACE_HANDLE winUsbHandle, DeviceProtocol::Status *status);
