// The version 2 vendor requests (device_protocol.h) on the opened device's default pipe. Each
// blocks on one control transfer, on the caller's thread, for up to the default pipe's time-out;
// returns FALSE without a platform call when the WinUSB handle is INVALID_HANDLE_VALUE. A classic
// device must receive nothing here but DiscoverProtocol's request, which it stalls.
#pragma once

#include "device_protocol.h"
#include "windows_api.h"

#include <vector>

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

// STORE and READ-BACK, on a device whose Info has kStoreReadBack; under --protocol zero, gadget
// zero's own pair (0x5b, 0x5c: vendor requests to the device, wValue and wIndex 0, at most
// kLargestGadgetZeroControl bytes; the read returns its ep0 buffer, so it is read back right after
// the write). *data is resized to what the read brought.
enum class ControlStore { Protocol2, GadgetZero };
constexpr USHORT kLargestGadgetZeroControl = 4096;
BOOL StoreControlBytes(WINUSB_INTERFACE_HANDLE winUsbHandle, ControlStore store,
                       const std::vector<UCHAR> &data);
BOOL ReadBackControlBytes(WINUSB_INTERFACE_HANDLE winUsbHandle, ControlStore store, USHORT length,
                          std::vector<UCHAR> *data);
