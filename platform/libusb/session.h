// What every part of the libusb backend shares: its sessions and device lists, the path and name
// of a device, and the way its errors reach the caller.
#pragma once

#include "support.h"

#include <atomic>
#include <libusb.h>
#include <memory>
#include <string>
#include <string_view>

namespace LibusbSession {

// Sets the Windows last-error code that WinUSB would set for a libusb failure.
void SetLibusbError(int libusbResult);

// Prints `message` on standard error the first time only.
void WarnOnce(std::atomic<bool> &shown, const std::string &message);

// Names the udev rule once per process, where the device nodes belong to root unless a rule
// grants them to the user.
void HintAtUdevRule(const std::string &what);

struct SessionCloser {
    void operator()(libusb_context *session) const { libusb_exit(session); }
};
using Session = std::shared_ptr<libusb_context>;

struct DeviceListFreer {
    void operator()(libusb_device **list) const { libusb_free_device_list(list, 1); }
};
using DeviceList = std::unique_ptr<libusb_device *, DeviceListFreer>;

struct HandleCloser {
    void operator()(libusb_device_handle *handle) const { libusb_close(handle); }
};
using DeviceHandle = std::unique_ptr<libusb_device_handle, HandleCloser>;

struct ConfigFreer {
    void operator()(libusb_config_descriptor *config) const {
        libusb_free_config_descriptor(config);
    }
};
using ConfigDescriptor = std::unique_ptr<libusb_config_descriptor, ConfigFreer>;

// The devices present when a session started. Members are destroyed in reverse order, so the
// list is freed before the session ends.
struct DeviceSnapshot {
    Session session;
    DeviceList list;
    size_t count = 0;

    libusb_device *Device(size_t index) const { return list.get()[index]; }
};

// Blocks while libusb starts a session and lists the devices. Returns false with the last error
// set when listing fails. A session that cannot start (no usbfs, as in a container) is an
// empty snapshot, not a failure: there are no devices then.
bool TakeSnapshot(DeviceSnapshot *snapshot);

LibusbSupport::UsbLocation LocationOf(libusb_device *device);

std::string DevicePathOf(libusb_device *device, const libusb_device_descriptor &descriptor,
                         std::string_view guidText);

// "USB device 1209:0001 at bus1-port1", for messages.
std::string DeviceName(libusb_device *device, const libusb_device_descriptor &descriptor);

} // namespace LibusbSession
