// Chapter 9's standard requests on the default pipe, and the vendor read of the Microsoft OS
// descriptors, as small calls over WinUsb_ControlTransfer.
// Each blocks on the caller's thread for one control transfer (bounded by the default pipe's
// time-out), returns FALSE without a platform call when the WinUSB handle is
// INVALID_HANDLE_VALUE, and otherwise the platform's result with its last error: ERROR_GEN_FAILURE
// when the device stalls the request, ERROR_SEM_TIMEOUT when it does not answer. None logs.
#pragma once

#include "windows_api.h"

#include <vector>

// GET_DESCRIPTOR of `type` and `index` (`languageId` in wIndex: a language for strings, else 0)
// asking for `length` bytes. TRUE with what the device sent, which may be shorter.
BOOL GetDescriptor(WINUSB_INTERFACE_HANDLE winUsbHandle, UCHAR type, UCHAR index, USHORT languageId,
                   USHORT length, std::vector<UCHAR> *descriptor);

// GET_STATUS of the device, interface `index` or endpoint `index` (`recipient` one of
// UsbRequest::kRecipient*). TRUE with the status word when the device sent both bytes;
// ERROR_IO_DEVICE for a shorter answer.
BOOL GetStatus(WINUSB_INTERFACE_HANDLE winUsbHandle, UCHAR recipient, USHORT index, USHORT *status);

// SET_FEATURE(ENDPOINT_HALT) on `endpoint`: a device that obeys stalls its transfers from then on.
BOOL SetEndpointHalt(WINUSB_INTERFACE_HANDLE winUsbHandle, UCHAR endpoint);
// CLEAR_FEATURE(ENDPOINT_HALT) on `endpoint`, halted or not: the device resets its data toggle,
// and every backend resets the host's toggle of that pipe with it (a raw request would leave the
// two out of step), so the next transfer starts at DATA0 on both sides.
BOOL ClearEndpointHalt(WINUSB_INTERFACE_HANDLE winUsbHandle, UCHAR endpoint);

// A vendor request of `request` to the device or interface (`recipient` kRecipientDevice or
// kRecipientInterface) that reads `length` bytes, as Windows asks for the Microsoft OS 1.0
// feature descriptors with the vendor code that string 0xEE names. TRUE with what the device sent,
// which may be shorter. Sent only to a device that named the code itself.
BOOL GetVendorBytes(WINUSB_INTERFACE_HANDLE winUsbHandle, UCHAR recipient, UCHAR request,
                    USHORT value, USHORT index, USHORT length, std::vector<UCHAR> *data);
