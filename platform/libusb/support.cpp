#include "support.h"

#include "msos_descriptors.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <libusb.h>

namespace LibusbSupport {

DWORD WindowsErrorFromLibusb(int libusbResult) {
    if (libusbResult >= 0) {
        return ERROR_SUCCESS;
    }
    switch (libusbResult) {
    case LIBUSB_ERROR_TIMEOUT:
        return ERROR_SEM_TIMEOUT;
    case LIBUSB_ERROR_PIPE:
        return ERROR_GEN_FAILURE;
    case LIBUSB_ERROR_NO_DEVICE:
        return ERROR_DEVICE_NOT_CONNECTED;
    case LIBUSB_ERROR_NOT_FOUND:
        return ERROR_FILE_NOT_FOUND;
    case LIBUSB_ERROR_ACCESS:
        return ERROR_ACCESS_DENIED;
    case LIBUSB_ERROR_BUSY:
        return ERROR_BUSY;
    // Windows has no code of its own for a babbling device; the caller's buffer is what was
    // too small for the transfer.
    case LIBUSB_ERROR_OVERFLOW:
    case LIBUSB_ERROR_INVALID_PARAM:
        return ERROR_INVALID_PARAMETER;
    case LIBUSB_ERROR_NO_MEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case LIBUSB_ERROR_NOT_SUPPORTED:
        return ERROR_NOT_SUPPORTED;
    case LIBUSB_ERROR_INTERRUPTED:
        return ERROR_OPERATION_ABORTED;
    default:
        return ERROR_IO_DEVICE;
    }
}

int LibusbErrorOfTransferStatus(int transferStatus) {
    switch (transferStatus) {
    case LIBUSB_TRANSFER_COMPLETED:
        return LIBUSB_SUCCESS;
    case LIBUSB_TRANSFER_TIMED_OUT:
        return LIBUSB_ERROR_TIMEOUT;
    case LIBUSB_TRANSFER_STALL:
        return LIBUSB_ERROR_PIPE;
    case LIBUSB_TRANSFER_NO_DEVICE:
        return LIBUSB_ERROR_NO_DEVICE;
    case LIBUSB_TRANSFER_CANCELLED:
        return LIBUSB_ERROR_INTERRUPTED;
    case LIBUSB_TRANSFER_OVERFLOW:
        return LIBUSB_ERROR_OVERFLOW;
    default:
        return LIBUSB_ERROR_IO;
    }
}

TransferOutcome TransferOutcomeFromLibusb(int libusbResult, int transferredBytes) {
    const ULONG transferred =
        transferredBytes > 0 && libusbResult != LIBUSB_ERROR_OVERFLOW ? ULONG(transferredBytes) : 0;
    if (libusbResult == LIBUSB_SUCCESS) {
        return {TRUE, ERROR_SUCCESS, transferred};
    }
    return {FALSE, WindowsErrorFromLibusb(libusbResult), transferred};
}

TransferOutcome ControlOutcomeFromLibusb(int libusbResult) {
    if (libusbResult >= 0) {
        return {TRUE, ERROR_SUCCESS, ULONG(libusbResult)};
    }
    return {FALSE, WindowsErrorFromLibusb(libusbResult), 0};
}

ULONG MaximumTransferSize(std::optional<uint32_t> usbfsMemoryMb) {
    if (!usbfsMemoryMb) {
        return ULONG(INT_MAX);
    }
    constexpr uint64_t kLargestUrb = UINT32_MAX / 2 - 1000000 - 1;
    if (*usbfsMemoryMb == 0) {
        return ULONG(kLargestUrb);
    }
    const uint64_t limit = uint64_t(*usbfsMemoryMb) << 20;
    return ULONG(std::min(limit - limit / 16, kLargestUrb));
}

std::optional<UCHAR> WinUsbSpeedFromLibusb(int libusbSpeed) {
    switch (libusbSpeed) {
    case LIBUSB_SPEED_UNKNOWN:
        return std::nullopt;
    case LIBUSB_SPEED_LOW:
        return LowSpeed;
    case LIBUSB_SPEED_FULL:
        return FullSpeed;
    default:
        // WinUSB's DEVICE_SPEED has no value above 0x03, which its documentation defines as
        // "high-speed or higher": super speed and every faster libusb speed report HighSpeed.
        return HighSpeed;
    }
}

UCHAR WinUsbSpeedFromDescriptors(uint16_t bcdUsb, uint8_t maxPacketSize0,
                                 const std::vector<WINUSB_PIPE_INFORMATION> &pipes) {
    constexpr uint16_t kPacketSizeMask = 0x07FF;
    constexpr uint16_t kFullSpeedLargestBulkPacket = 64;
    constexpr uint16_t kLowSpeedLargestPacket = 8;
    constexpr int kTransactionsShift = 11;
    if (bcdUsb >= 0x0300 && maxPacketSize0 == 9) {
        return HighSpeed;
    }
    bool onlySmallInterrupt = true;
    for (const WINUSB_PIPE_INFORMATION &pipe : pipes) {
        const uint16_t packetSize = pipe.MaximumPacketSize & kPacketSizeMask;
        if ((pipe.PipeType == UsbdPipeTypeBulk && packetSize > kFullSpeedLargestBulkPacket) ||
            (pipe.MaximumPacketSize >> kTransactionsShift) != 0) {
            return HighSpeed;
        }
        onlySmallInterrupt = onlySmallInterrupt && pipe.PipeType == UsbdPipeTypeInterrupt &&
                             packetSize <= kLowSpeedLargestPacket;
    }
    return maxPacketSize0 == kLowSpeedLargestPacket && onlySmallInterrupt ? LowSpeed : FullSpeed;
}

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && IsBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::optional<uint16_t> ParseHexId(std::string_view text) {
    if (text.empty() || text.size() > 4) {
        return std::nullopt;
    }
    uint16_t value = 0;
    for (char c : text) {
        const int digit = HexDigitValue(c);
        if (digit < 0) {
            return std::nullopt;
        }
        value = uint16_t(value * 16 + digit);
    }
    return value;
}

std::optional<UsbId> ParseUsbId(std::string_view pair) {
    const size_t colon = pair.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const std::optional<uint16_t> vendorId = ParseHexId(pair.substr(0, colon));
    const std::optional<uint16_t> productId = ParseHexId(pair.substr(colon + 1));
    if (!vendorId || !productId) {
        return std::nullopt;
    }
    return UsbId{*vendorId, *productId};
}

} // namespace

std::optional<std::vector<UsbId>> ParseUsbIdList(std::string_view text, std::string *error) {
    std::vector<UsbId> list;
    if (Trimmed(text).empty()) {
        return list;
    }
    for (;;) {
        const size_t comma = text.find(',');
        const std::string_view pair = Trimmed(text.substr(0, comma));
        const std::optional<UsbId> id = ParseUsbId(pair);
        if (!id) {
            *error = "\"" + std::string(pair) +
                     "\" is not VID:PID in hexadecimal (expected a comma-separated list such as "
                     "1209:0001,16c0:05dc)";
            return std::nullopt;
        }
        list.push_back(*id);
        if (comma == std::string_view::npos) {
            return list;
        }
        text.remove_prefix(comma + 1);
    }
}

bool ListsUsbId(const std::vector<UsbId> &list, uint16_t vendorId, uint16_t productId) {
    for (const UsbId &id : list) {
        if (id.vendorId == vendorId && id.productId == productId) {
            return true;
        }
    }
    return false;
}

std::string LocationText(const UsbLocation &location) {
    std::string text = "bus" + std::to_string(location.bus);
    if (location.ports.empty()) {
        return text + "-root";
    }
    text += "-port";
    for (size_t index = 0; index < location.ports.size(); ++index) {
        if (index != 0) {
            text += '.';
        }
        text += std::to_string(location.ports[index]);
    }
    return text;
}

std::string FormatDevicePath(const UsbLocation &location, uint16_t vendorId, uint16_t productId,
                             std::string_view guidText) {
    char ids[32];
    std::snprintf(ids, sizeof ids, "#vid_%04x&pid_%04x#", unsigned(vendorId), unsigned(productId));
    return "usb:" + LocationText(location) + ids + std::string(guidText);
}

std::optional<std::string_view> DevicePathGuidText(std::string_view path) {
    const size_t hash = path.rfind('#');
    if (hash == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view guid = path.substr(hash + 1);
    if (!MsOsDescriptors::IsWellFormedGuidText(guid)) {
        return std::nullopt;
    }
    return guid;
}

} // namespace LibusbSupport
