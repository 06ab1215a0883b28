// What the libusb backend takes from usbfs itself on Linux: control reads longer than libusb
// carries, straight through the device's usbfs node, and usbfs's memory limit.
#pragma once

#include <cstdint>
#include <libusb.h>
#include <optional>

namespace UsbfsControl {

// libusb's Linux backend refuses control transfers with more data than this; usbfs takes any
// wLength.
inline constexpr uint16_t kLargestLibusbControlRead = 4096;

// Blocks for at most timeoutMs. Sends one IN control request with `length` data bytes to the
// device through its own usbfs file (the device need not be claimed: no interface is touched).
// Returns the number of bytes received into `data`, or a libusb_error: LIBUSB_ERROR_TIMEOUT,
// LIBUSB_ERROR_PIPE for a stall, LIBUSB_ERROR_NO_DEVICE, LIBUSB_ERROR_NOT_SUPPORTED off Linux.
int ControlRead(libusb_device *device, uint8_t requestType, uint8_t request, uint16_t value,
                uint16_t index, uint8_t *data, uint16_t length, unsigned timeoutMs);

// usbcore's usbfs_memory_mb as it is now (root may change it at any time): the MiB that the
// buffers of all usbfs transfers in flight may take, 0 for no limit. The kernel's default, 16,
// when it cannot be read; nullopt off Linux. Reads one sysfs file.
std::optional<uint32_t> MemoryLimitMb();

} // namespace UsbfsControl
