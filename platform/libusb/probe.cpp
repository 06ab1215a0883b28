#include "probe.h"

#include "msos_descriptors.h"
#include "session.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace LibusbProbe {
namespace {

// A device that answers badly must not stall a scan for long.
constexpr unsigned kDescriptorTimeoutMs = 300;
// bcdUSB from which a device may have a BOS descriptor, as Windows reads it.
constexpr uint16_t kFirstUsbVersionWithBos = 0x0201;
constexpr uint16_t kBosHeaderLength = 5;
// Windows asks for exactly this much of string 0xEE.
constexpr uint16_t kOs10StringLength = 18;
constexpr uint16_t kOs10FeatureHeaderLength = 10;

constexpr uint8_t kStandardDeviceIn =
    LIBUSB_ENDPOINT_IN | LIBUSB_REQUEST_TYPE_STANDARD | LIBUSB_RECIPIENT_DEVICE;
constexpr uint8_t kVendorDeviceIn =
    LIBUSB_ENDPOINT_IN | LIBUSB_REQUEST_TYPE_VENDOR | LIBUSB_RECIPIENT_DEVICE;
constexpr uint8_t kVendorInterfaceIn =
    LIBUSB_ENDPOINT_IN | LIBUSB_REQUEST_TYPE_VENDOR | LIBUSB_RECIPIENT_INTERFACE;

// Control reads for the probe. The first time-out or loss of the device ends the probe: a
// device that let one request time out is asked nothing more in this scan.
class DescriptorReader {
  public:
    explicit DescriptorReader(libusb_device_handle *handle) : handle_(handle) {}

    // Blocks for at most kDescriptorTimeoutMs. Returns the bytes the device sent; nothing when
    // it stalled, failed, or the probe has ended.
    std::vector<uint8_t> Read(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                              uint16_t length) {
        if (ended_ || length == 0) {
            return {};
        }
        std::vector<uint8_t> bytes(length);
        const int result = libusb_control_transfer(handle_, requestType, request, value, index,
                                                   bytes.data(), length, kDescriptorTimeoutMs);
        if (result < 0) {
            ended_ = result == LIBUSB_ERROR_TIMEOUT || result == LIBUSB_ERROR_NO_DEVICE;
            return {};
        }
        bytes.resize(size_t(result));
        return bytes;
    }

  private:
    libusb_device_handle *handle_;
    bool ended_ = false;
};

uint16_t Le16(const std::vector<uint8_t> &bytes, size_t offset) {
    return uint16_t(bytes[offset] | bytes[offset + 1] << 8);
}

uint32_t Le32(const std::vector<uint8_t> &bytes, size_t offset) {
    return uint32_t(bytes[offset]) | uint32_t(bytes[offset + 1]) << 8 |
           uint32_t(bytes[offset + 2]) << 16 | uint32_t(bytes[offset + 3]) << 24;
}

// The GUIDs of the MS OS 2.0 descriptor set, or nullopt when the BOS has no MS OS 2.0 platform
// capability. Windows 8.1 and later read only these when the capability is there.
std::optional<std::vector<std::string>> ReadOs20Guids(DescriptorReader &reader) {
    const uint16_t bosValue = uint16_t(LIBUSB_DT_BOS << 8);
    const std::vector<uint8_t> header = reader.Read(
        kStandardDeviceIn, LIBUSB_REQUEST_GET_DESCRIPTOR, bosValue, 0, kBosHeaderLength);
    if (header.size() < kBosHeaderLength) {
        return std::nullopt;
    }
    const std::vector<uint8_t> bos =
        reader.Read(kStandardDeviceIn, LIBUSB_REQUEST_GET_DESCRIPTOR, bosValue, 0, Le16(header, 2));
    const std::optional<MsOsDescriptors::Os20Capability> capability =
        MsOsDescriptors::FindOs20PlatformCapability(bos.data(), bos.size());
    if (!capability) {
        return std::nullopt;
    }
    const std::vector<uint8_t> set =
        reader.Read(kVendorDeviceIn, capability->vendorCode, 0,
                    MsOsDescriptors::kOs20DescriptorSetIndex, capability->descriptorSetLength);
    return MsOsDescriptors::ParseOs20DeviceInterfaceGuids(set.data(), set.size());
}

// The GUIDs of interface 0's MS OS 1.0 extended properties. wValue holds the interface number
// and the page, both 0 here, which keeps clear of the two byte orders that firmware uses.
std::vector<std::string> ReadOs10Guids(DescriptorReader &reader) {
    const uint16_t stringValue =
        uint16_t(LIBUSB_DT_STRING << 8 | MsOsDescriptors::kOs10StringDescriptorIndex);
    const std::vector<uint8_t> string = reader.Read(
        kStandardDeviceIn, LIBUSB_REQUEST_GET_DESCRIPTOR, stringValue, 0, kOs10StringLength);
    const std::optional<uint8_t> vendorCode =
        MsOsDescriptors::ParseOs10StringDescriptor(string.data(), string.size());
    if (!vendorCode) {
        return {};
    }
    constexpr uint16_t index = MsOsDescriptors::kOs10ExtendedPropertiesIndex;
    // Firmware written for Windows answers the interface request; some only the device one.
    for (uint8_t requestType : {kVendorInterfaceIn, kVendorDeviceIn}) {
        const std::vector<uint8_t> header =
            reader.Read(requestType, *vendorCode, 0, index, kOs10FeatureHeaderLength);
        if (header.size() < kOs10FeatureHeaderLength) {
            continue;
        }
        const uint32_t claimed = Le32(header, 0);
        if (claimed <= header.size()) {
            return MsOsDescriptors::ParseOs10ExtendedPropertyGuids(header.data(), header.size());
        }
        const uint16_t length = uint16_t(claimed > 0xFFFF ? 0xFFFF : claimed);
        const std::vector<uint8_t> properties =
            reader.Read(requestType, *vendorCode, 0, index, length);
        return MsOsDescriptors::ParseOs10ExtendedPropertyGuids(properties.data(),
                                                               properties.size());
    }
    return {};
}

} // namespace

ProbeResult ProbeInterfaceClass(libusb_device *device, const libusb_device_descriptor &descriptor,
                                std::string_view guidText) {
    // Hubs never carry a WinUSB function, and a scan should not poke at them.
    if (descriptor.bDeviceClass == LIBUSB_CLASS_HUB) {
        return ProbeResult::NotInClass;
    }
    libusb_device_handle *opened = nullptr;
    const int result = libusb_open(device, &opened);
    if (result == LIBUSB_ERROR_ACCESS) {
        return ProbeResult::NoAccess;
    }
    if (result != LIBUSB_SUCCESS) {
        return ProbeResult::NotInClass;
    }
    const LibusbSession::DeviceHandle handle(opened);
    DescriptorReader reader(handle.get());
    std::optional<std::vector<std::string>> guids;
    if (descriptor.bcdUSB >= kFirstUsbVersionWithBos) {
        guids = ReadOs20Guids(reader);
    }
    if (!guids) {
        guids = ReadOs10Guids(reader);
    }
    for (const std::string &guid : *guids) {
        if (MsOsDescriptors::GuidTextEquals(guid, guidText)) {
            return ProbeResult::InClass;
        }
    }
    return ProbeResult::NotInClass;
}

} // namespace LibusbProbe
