#include "session.h"

#include "windows_api.h"

#include <cstdint>
#include <cstdio>

namespace LibusbSession {

void SetLibusbError(int libusbResult) {
    Platform::SetLastError(LibusbSupport::WindowsErrorFromLibusb(libusbResult));
}

void WarnOnce(std::atomic<bool> &shown, const std::string &message) {
    if (!shown.exchange(true)) {
        std::fprintf(stderr, "%s\n", message.c_str());
    }
}

void HintAtUdevRule(const std::string &what) {
#ifdef __linux__
    static std::atomic<bool> shown{false};
    WarnOnce(shown,
             "brenvik: " + what +
                 ": no permission to open.\n"
                 "brenvik: The udev rule packaging/udev/70-brenvik.rules gives the logged-in user "
                 "access to the reference device 1209:0001 (and has a template for others). "
                 "Install it with\n"
                 "  sudo cp packaging/udev/70-brenvik.rules /etc/udev/rules.d/ && sudo udevadm "
                 "control --reload && sudo udevadm trigger\n"
                 "brenvik: then unplug the device and plug it in again.");
#else
    (void)what;
#endif
}

bool TakeSnapshot(DeviceSnapshot *snapshot) {
    libusb_context *session = nullptr;
    const int started = libusb_init(&session);
    if (started != LIBUSB_SUCCESS) {
        static std::atomic<bool> shown{false};
        WarnOnce(shown, std::string("brenvik: libusb cannot start (") + libusb_error_name(started) +
                            "); no USB device is visible.");
        return true;
    }
    snapshot->session = Session(session, SessionCloser());
    libusb_device **list = nullptr;
    const ssize_t count = libusb_get_device_list(session, &list);
    if (count < 0) {
        SetLibusbError(int(count));
        return false;
    }
    snapshot->list = DeviceList(list);
    snapshot->count = size_t(count);
    return true;
}

LibusbSupport::UsbLocation LocationOf(libusb_device *device) {
    LibusbSupport::UsbLocation location;
    location.bus = libusb_get_bus_number(device);
    uint8_t ports[8];
    const int depth = libusb_get_port_numbers(device, ports, sizeof ports);
    if (depth > 0) {
        location.ports.assign(ports, ports + depth);
    }
    return location;
}

std::string DevicePathOf(libusb_device *device, const libusb_device_descriptor &descriptor,
                         std::string_view guidText) {
    return LibusbSupport::FormatDevicePath(LocationOf(device), descriptor.idVendor,
                                           descriptor.idProduct, guidText);
}

std::string DeviceName(libusb_device *device, const libusb_device_descriptor &descriptor) {
    char ids[16];
    std::snprintf(ids, sizeof ids, "%04x:%04x", unsigned(descriptor.idVendor),
                  unsigned(descriptor.idProduct));
    return std::string("USB device ") + ids + " at " +
           LibusbSupport::LocationText(LocationOf(device));
}

} // namespace LibusbSession
