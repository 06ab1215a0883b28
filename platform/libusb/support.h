// The parts of the libusb backend that need no libusb session and do no I/O: the translation of
// libusb's results into WinUSB's, the device path format and the BRENVIK_USB_IDS parser.
#pragma once

#include "windows_api.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace LibusbSupport {

// The Windows last-error code that WinUSB sets for the failure that libusb reports as
// `libusbResult` (a libusb_error; 0 and positive counts give ERROR_SUCCESS), for transfers and
// control requests alike:
//   LIBUSB_ERROR_TIMEOUT        ERROR_SEM_TIMEOUT
//   LIBUSB_ERROR_PIPE           ERROR_GEN_FAILURE           (endpoint stalled, or a control
//                                                            request stalled: the device refused
//                                                            it; WinUSB reports both so)
//   LIBUSB_ERROR_NO_DEVICE      ERROR_DEVICE_NOT_CONNECTED
//   LIBUSB_ERROR_NOT_FOUND      ERROR_FILE_NOT_FOUND
//   LIBUSB_ERROR_ACCESS         ERROR_ACCESS_DENIED
//   LIBUSB_ERROR_BUSY           ERROR_BUSY                  (also a synchronous call from inside
//                                                            libusb's event handling)
//   LIBUSB_ERROR_OVERFLOW       ERROR_INVALID_PARAMETER     (device sent more than the buffer)
//   LIBUSB_ERROR_INVALID_PARAM  ERROR_INVALID_PARAMETER     (also a control request past what
//                                                            libusb carries)
//   LIBUSB_ERROR_NO_MEM         ERROR_NOT_ENOUGH_MEMORY     (also past usbfs_memory_mb)
//   LIBUSB_ERROR_NOT_SUPPORTED  ERROR_NOT_SUPPORTED
//   LIBUSB_ERROR_INTERRUPTED    ERROR_OPERATION_ABORTED
//   anything else               ERROR_IO_DEVICE
// Only a stall gives ERROR_GEN_FAILURE, which is how WinUSB reports one, so that callers can tell
// a halted endpoint (cleared with WinUsb_ResetPipe) or a refused request from every other
// failure.
DWORD WindowsErrorFromLibusb(int libusbResult);

// The libusb error that a synchronous transfer returns for the end that an asynchronous one
// reports as `transferStatus` (a libusb_transfer_status), so that both take the same way to
// WinUSB's codes: TIMED_OUT is LIBUSB_ERROR_TIMEOUT, STALL LIBUSB_ERROR_PIPE, NO_DEVICE
// LIBUSB_ERROR_NO_DEVICE, CANCELLED (WinUsb_AbortPipe) LIBUSB_ERROR_INTERRUPTED, OVERFLOW
// LIBUSB_ERROR_OVERFLOW, anything else LIBUSB_ERROR_IO.
int LibusbErrorOfTransferStatus(int transferStatus);

// What a WinUSB read or write returns for a libusb transfer that ended with `libusbResult` after
// moving `transferredBytes`. The count holds on failure too: a time-out after some packets moved
// reports them and still fails with ERROR_SEM_TIMEOUT. An overflow (the device babbled: it sent
// more than the packet or the buffer held) reports none, since what did arrive is not the reply.
struct TransferOutcome {
    BOOL succeeded;
    DWORD error; // ERROR_SUCCESS when succeeded
    ULONG transferred;
};
TransferOutcome TransferOutcomeFromLibusb(int libusbResult, int transferredBytes);

// What WinUsb_ControlTransfer returns for a libusb_control_transfer that returned `libusbResult`:
// the bytes of the data stage when it is a count, the mapped error and no bytes otherwise.
TransferOutcome ControlOutcomeFromLibusb(int libusbResult);

// MAXIMUM_TRANSFER_SIZE of a pipe: the longest transfer that goes to the host controller in one
// piece, with nothing else in flight. `usbfsMemoryMb` is usbcore's usbfs_memory_mb on Linux
// (nullopt elsewhere): usbfs counts the buffers of all transfers in flight against it, with its
// records of each URB besides (a few hundred bytes each, and libusb may cut a transfer into
// 16 KiB URBs): 15/16 of it is left for the buffer, at most usbfs's own bound on one URB
// (UINT_MAX / 2 - 1000000, exclusive). 0 is no limit: that bound alone. Off Linux, libusb's int
// length: INT_MAX.
ULONG MaximumTransferSize(std::optional<uint32_t> usbfsMemoryMb);

// WinUSB's DEVICE_SPEED value for a libusb_speed; nullopt when libusb does not know the speed.
std::optional<UCHAR> WinUsbSpeedFromLibusb(int libusbSpeed);

// WinUSB's DEVICE_SPEED value as far as the descriptors tell, for when libusb does not know the
// speed: HighSpeed for a SuperSpeed endpoint 0 (bcdUSB 3.0 or later with bMaxPacketSize0 9) or a
// pipe that only high speed allows (bulk packets over 64 bytes, several transactions per
// microframe); LowSpeed for an 8-byte endpoint 0 with nothing but interrupt pipes of at most 8
// bytes; FullSpeed otherwise.
UCHAR WinUsbSpeedFromDescriptors(uint16_t bcdUsb, uint8_t maxPacketSize0,
                                 const std::vector<WINUSB_PIPE_INFORMATION> &pipes);

struct UsbId {
    uint16_t vendorId;
    uint16_t productId;
};

// Parses a BRENVIK_USB_IDS value: VID:PID pairs of one to four hexadecimal digits each, separated
// by commas, with blanks allowed around a pair ("1209:0001,16c0:05dc"). Blank text is an empty
// list. Returns nullopt with a message for the user naming the first malformed pair.
std::optional<std::vector<UsbId>> ParseUsbIdList(std::string_view text, std::string *error);

bool ListsUsbId(const std::vector<UsbId> &list, uint16_t vendorId, uint16_t productId);

// Where a device sits: its bus and the port numbers from the root hub down (empty for a root hub).
struct UsbLocation {
    uint8_t bus = 0;
    std::vector<uint8_t> ports;
};

// "bus1-port2.3": bus and ports in decimal; a root hub is "bus1-root".
std::string LocationText(const UsbLocation &location);

// The device path of a device interface:
//   usb:<location>#vid_<vvvv>&pid_<pppp>#<class GUID>
// for example usb:bus1-port2.3#vid_1209&pid_0001#{12345678-abcd-1234-abcd-fedcba987654}.
// VID and PID are four lower-case hexadecimal digits; the GUID is used as given. The location
// names the device uniquely among the present ones and stays the same while it stays plugged
// into the same port.
std::string FormatDevicePath(const UsbLocation &location, uint16_t vendorId, uint16_t productId,
                             std::string_view guidText);

// The class GUID that ends a device path (after the last '#'), or nullopt when the text does
// not end in well-formed GUID text.
std::optional<std::string_view> DevicePathGuidText(std::string_view path);

} // namespace LibusbSupport
