#include "usbfs_control.h"

#ifdef __linux__
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>
#endif

namespace UsbfsControl {

#ifdef __linux__
namespace {

constexpr size_t kSetupLength = 8;

int LibusbErrorFromErrno(int error) {
    switch (error) {
    case EACCES:
    case EPERM:
        return LIBUSB_ERROR_ACCESS;
    case ENODEV:
    case ENOENT:
    case ESHUTDOWN:
        return LIBUSB_ERROR_NO_DEVICE;
    case EPIPE:
        return LIBUSB_ERROR_PIPE;
    case ETIMEDOUT:
        return LIBUSB_ERROR_TIMEOUT;
    case EOVERFLOW:
        return LIBUSB_ERROR_OVERFLOW;
    case ENOMEM:
        return LIBUSB_ERROR_NO_MEM;
    case EINVAL:
        return LIBUSB_ERROR_INVALID_PARAM;
    default:
        return LIBUSB_ERROR_IO;
    }
}

void PutLe16(uint8_t *out, uint16_t value) {
    out[0] = uint8_t(value);
    out[1] = uint8_t(value >> 8);
}

// usbfs copies the data and the status back into `buffer` and `urb` when the URB is reaped, so it
// is reaped on every path, after a discard when the time-out passed. One that cannot be reaped
// (the device left) ends with the file, which the caller closes.
int SubmitAndReap(int file, std::vector<uint8_t> &buffer, unsigned timeoutMs) {
    usbdevfs_urb urb;
    std::memset(&urb, 0, sizeof urb);
    urb.type = USBDEVFS_URB_TYPE_CONTROL;
    urb.endpoint = 0;
    urb.buffer = buffer.data();
    urb.buffer_length = int(buffer.size());
    if (ioctl(file, USBDEVFS_SUBMITURB, &urb) < 0) {
        return LibusbErrorFromErrno(errno);
    }
    pollfd completion = {file, POLLOUT, 0};
    int polled;
    do {
        polled = poll(&completion, 1, int(timeoutMs));
    } while (polled < 0 && errno == EINTR);
    if (polled <= 0) {
        ioctl(file, USBDEVFS_DISCARDURB, &urb);
    }
    void *reaped = nullptr;
    int reapResult;
    do {
        reapResult = ioctl(file, USBDEVFS_REAPURB, &reaped);
    } while (reapResult < 0 && errno == EINTR);
    if (polled <= 0) {
        return LIBUSB_ERROR_TIMEOUT;
    }
    if (reapResult < 0) {
        return LibusbErrorFromErrno(errno);
    }
    if (urb.status < 0) {
        return LibusbErrorFromErrno(-urb.status);
    }
    return urb.actual_length;
}

} // namespace

int ControlRead(libusb_device *device, uint8_t requestType, uint8_t request, uint16_t value,
                uint16_t index, uint8_t *data, uint16_t length, unsigned timeoutMs) {
    char node[32];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u",
                  unsigned(libusb_get_bus_number(device)),
                  unsigned(libusb_get_device_address(device)));
    const int file = open(node, O_RDWR | O_CLOEXEC);
    if (file < 0) {
        return LibusbErrorFromErrno(errno);
    }
    std::vector<uint8_t> buffer(kSetupLength + length);
    buffer[0] = requestType | LIBUSB_ENDPOINT_IN;
    buffer[1] = request;
    PutLe16(&buffer[2], value);
    PutLe16(&buffer[4], index);
    PutLe16(&buffer[6], length);
    int result = SubmitAndReap(file, buffer, timeoutMs);
    close(file);
    if (result > int(length)) {
        result = LIBUSB_ERROR_OVERFLOW;
    }
    if (result > 0) {
        std::memcpy(data, buffer.data() + kSetupLength, size_t(result));
    }
    return result;
}

std::optional<uint32_t> MemoryLimitMb() {
    constexpr uint32_t kKernelDefault = 16;
    std::FILE *parameter = std::fopen("/sys/module/usbcore/parameters/usbfs_memory_mb", "re");
    if (parameter == nullptr) {
        return kKernelDefault;
    }
    unsigned long megabytes = kKernelDefault;
    const bool read = std::fscanf(parameter, "%lu", &megabytes) == 1;
    std::fclose(parameter);
    return read && megabytes <= UINT32_MAX ? uint32_t(megabytes) : kKernelDefault;
}

#else

std::optional<uint32_t> MemoryLimitMb() {
    return std::nullopt;
}

int ControlRead(libusb_device *, uint8_t, uint8_t, uint16_t, uint16_t, uint8_t *, uint16_t,
                unsigned) {
    return LIBUSB_ERROR_NOT_SUPPORTED;
}

#endif

} // namespace UsbfsControl
