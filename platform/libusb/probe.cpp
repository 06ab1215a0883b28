#include "probe.h"

#include "session.h"
#include "usbfs_control.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <tuple>

namespace LibusbProbe {

using MsOsDescriptors::InterfaceGuid;

namespace {

// bcdUSB from which a device may have a BOS descriptor, as Windows reads it.
constexpr uint16_t kFirstUsbVersionWithBos = 0x0201;
constexpr uint16_t kBosHeaderLength = 5;
// Windows asks for exactly this much of string 0xEE.
constexpr uint16_t kOs10StringLength = 18;
constexpr uint32_t kLargestWLength = 0xFFFF;

constexpr uint8_t kStandardDeviceIn =
    LIBUSB_ENDPOINT_IN | LIBUSB_REQUEST_TYPE_STANDARD | LIBUSB_RECIPIENT_DEVICE;
constexpr uint8_t kVendorDeviceIn =
    LIBUSB_ENDPOINT_IN | LIBUSB_REQUEST_TYPE_VENDOR | LIBUSB_RECIPIENT_DEVICE;
constexpr uint8_t kVendorInterfaceIn =
    LIBUSB_ENDPOINT_IN | LIBUSB_REQUEST_TYPE_VENDOR | LIBUSB_RECIPIENT_INTERFACE;

uint16_t Le16(const std::vector<uint8_t> &bytes, size_t offset) {
    return uint16_t(bytes[offset] | bytes[offset + 1] << 8);
}

uint16_t ClaimedLength(uint32_t claimed) {
    return uint16_t(std::min(claimed, kLargestWLength));
}

// The GUIDs of the MS OS 2.0 descriptor set, or nullopt when the BOS names no set or the set
// could not be read. Windows 8.1 and later read only these when the capability is there.
std::optional<std::vector<InterfaceGuid>> ReadOs20Guids(ControlChannel &channel,
                                                        uint8_t firstInterface) {
    const uint16_t bosValue = uint16_t(LIBUSB_DT_BOS << 8);
    const ControlReply header = channel.Read(
        {kStandardDeviceIn, LIBUSB_REQUEST_GET_DESCRIPTOR, bosValue, 0, kBosHeaderLength});
    if (header.bytes.size() < kBosHeaderLength) {
        return std::nullopt;
    }
    const ControlReply bos = channel.Read(
        {kStandardDeviceIn, LIBUSB_REQUEST_GET_DESCRIPTOR, bosValue, 0, Le16(header.bytes, 2)});
    const std::optional<MsOsDescriptors::Os20Capability> capability =
        MsOsDescriptors::FindOs20PlatformCapability(bos.bytes.data(), bos.bytes.size());
    if (!capability) {
        return std::nullopt;
    }
    const ControlReply set =
        channel.Read({kVendorDeviceIn, capability->vendorCode, 0,
                      MsOsDescriptors::kOs20DescriptorSetIndex, capability->descriptorSetLength});
    const MsOsDescriptors::Os20Features features =
        MsOsDescriptors::ParseOs20Features(set.bytes.data(), set.bytes.size());
    if (!features.isSet) {
        return std::nullopt;
    }
    return MsOsDescriptors::Os20InterfaceGuids(features, firstInterface);
}

// An MS OS 1.0 feature descriptor: its header first, then as much as the header claims, as
// Windows asks for them (a firmware that ends its reply only at wLength would leave a longer
// request to time out). Nothing when no header with this wIndex came back.
std::optional<std::vector<uint8_t>> ReadOs10Feature(ControlChannel &channel,
                                                    ControlRequest request) {
    const ControlReply header = channel.Read(request);
    const auto parsed =
        MsOsDescriptors::ParseOs10FeatureHeader(header.bytes.data(), header.bytes.size());
    if (!parsed || parsed->index != request.index || header.bytes.size() < request.length) {
        return std::nullopt;
    }
    if (parsed->length <= header.bytes.size()) {
        return header.bytes;
    }
    request.length = ClaimedLength(parsed->length);
    const ControlReply whole = channel.Read(request);
    const auto wholeHeader =
        MsOsDescriptors::ParseOs10FeatureHeader(whole.bytes.data(), whole.bytes.size());
    if (!wholeHeader || wholeHeader->index != request.index) {
        return header.bytes;
    }
    return whole.bytes;
}

// The forms in which firmware answers the extended properties of an interface: Windows sends an
// interface request with the number in wValue's low byte; some firmware answers only the device
// request, or reads the number from the high byte as the MS OS 1.0 text has it.
std::vector<ControlRequest> PropertyRequests(uint8_t vendorCode, uint8_t interfaceNumber) {
    constexpr uint16_t index = MsOsDescriptors::kOs10ExtendedPropertiesIndex;
    constexpr uint16_t length = MsOsDescriptors::kOs10FeatureHeaderLength;
    std::vector<ControlRequest> requests = {
        {kVendorInterfaceIn, vendorCode, interfaceNumber, index, length},
        {kVendorDeviceIn, vendorCode, interfaceNumber, index, length},
    };
    if (interfaceNumber != 0) {
        requests.push_back(
            {kVendorInterfaceIn, vendorCode, uint16_t(interfaceNumber << 8), index, length});
    }
    return requests;
}

std::vector<InterfaceGuid> ReadOs10Guids(ControlChannel &channel, uint8_t firstInterface) {
    const uint16_t stringValue =
        uint16_t(LIBUSB_DT_STRING << 8 | MsOsDescriptors::kOs10StringDescriptorIndex);
    const ControlReply string = channel.Read(
        {kStandardDeviceIn, LIBUSB_REQUEST_GET_DESCRIPTOR, stringValue, 0, kOs10StringLength});
    const std::optional<uint8_t> vendorCode =
        MsOsDescriptors::ParseOs10StringDescriptor(string.bytes.data(), string.bytes.size());
    if (!vendorCode) {
        return {};
    }
    const std::optional<std::vector<uint8_t>> compatIds = ReadOs10Feature(
        channel, {kVendorDeviceIn, *vendorCode, 0, MsOsDescriptors::kOs10ExtendedCompatIdIndex,
                  MsOsDescriptors::kOs10CompatIdHeaderLength});
    std::vector<MsOsDescriptors::Os10Function> functions;
    if (compatIds) {
        functions = MsOsDescriptors::ParseOs10CompatIds(compatIds->data(), compatIds->size());
    }
    std::vector<InterfaceGuid> guids;
    for (uint8_t interfaceNumber :
         MsOsDescriptors::Os10WinUsbInterfaces(functions, firstInterface)) {
        for (const ControlRequest &request : PropertyRequests(*vendorCode, interfaceNumber)) {
            const std::optional<std::vector<uint8_t>> properties =
                ReadOs10Feature(channel, request);
            if (!properties) {
                continue;
            }
            for (std::string &guid : MsOsDescriptors::ParseOs10ExtendedPropertyGuids(
                     properties->data(), properties->size())) {
                guids.push_back({std::move(guid), interfaceNumber});
            }
            break;
        }
    }
    return guids;
}

// Control reads on an opened device within the probe's bound. The device leaving ends the probe.
class DeviceChannel final : public ControlChannel {
  public:
    explicit DeviceChannel(libusb_device_handle *handle)
        : handle_(handle), budget_(ProbeBudget::Clock::now()) {}

    ControlReply Read(const ControlRequest &request) override {
        ControlReply reply;
        const unsigned timeoutMs = budget_.TimeoutMs(ProbeBudget::Clock::now());
        if (gone_ || timeoutMs == 0) {
            reply.result = gone_ ? LIBUSB_ERROR_NO_DEVICE : LIBUSB_ERROR_TIMEOUT;
            return reply;
        }
        reply.bytes.resize(request.length);
#ifdef __linux__
        const bool throughUsbfs = request.length > UsbfsControl::kLargestLibusbControlRead;
#else
        const bool throughUsbfs = false;
#endif
        reply.result =
            throughUsbfs
                ? UsbfsControl::ControlRead(libusb_get_device(handle_), request.requestType,
                                            request.request, request.value, request.index,
                                            reply.bytes.data(), request.length, timeoutMs)
                : libusb_control_transfer(handle_, request.requestType, request.request,
                                          request.value, request.index, reply.bytes.data(),
                                          request.length, timeoutMs);
        gone_ = reply.result == LIBUSB_ERROR_NO_DEVICE;
        reply.bytes.resize(reply.result > 0 ? size_t(reply.result) : 0);
        return reply;
    }

  private:
    libusb_device_handle *handle_;
    ProbeBudget budget_;
    bool gone_ = false;
};

uint8_t FirstInterfaceNumber(libusb_device *device) {
    libusb_config_descriptor *config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) != LIBUSB_SUCCESS) {
        return 0;
    }
    const LibusbSession::ConfigDescriptor owned(config);
    if (config->bNumInterfaces == 0 || config->interface[0].num_altsetting == 0) {
        return 0;
    }
    return config->interface[0].altsetting[0].bInterfaceNumber;
}

// The serial number that Linux read when the device enumerated, without asking the device.
std::string KernelSerial(const LibusbSupport::UsbLocation &location) {
#ifdef __linux__
    if (location.ports.empty()) {
        return {};
    }
    std::string name = std::to_string(location.bus) + "-";
    for (size_t index = 0; index < location.ports.size(); ++index) {
        name += (index == 0 ? "" : ".") + std::to_string(location.ports[index]);
    }
    std::ifstream file("/sys/bus/usb/devices/" + name + "/serial");
    std::string serial;
    std::getline(file, serial);
    return serial;
#else
    (void)location;
    return {};
#endif
}

DeviceIdentity IdentityOf(libusb_device *device, const libusb_device_descriptor &descriptor) {
    DeviceIdentity identity;
    identity.location = LibusbSession::LocationOf(device);
    identity.address = libusb_get_device_address(device);
    identity.vendorId = descriptor.idVendor;
    identity.productId = descriptor.idProduct;
    identity.bcdDevice = descriptor.bcdDevice;
    if (descriptor.iSerialNumber != 0) {
        identity.serial = KernelSerial(identity.location);
    }
    return identity;
}

} // namespace

std::vector<InterfaceGuid> ReadInterfaceGuids(ControlChannel &channel, uint16_t bcdUsb,
                                              uint8_t firstInterface) {
    if (bcdUsb >= kFirstUsbVersionWithBos) {
        std::optional<std::vector<InterfaceGuid>> guids = ReadOs20Guids(channel, firstInterface);
        if (guids) {
            return *guids;
        }
    }
    return ReadOs10Guids(channel, firstInterface);
}

unsigned ProbeBudget::TimeoutMs(Clock::time_point now) const {
    if (now >= deadline_) {
        return 0;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now).count();
    return unsigned(std::min<decltype(left)>(left, kControlTimeoutMs));
}

bool DeviceIdentity::operator<(const DeviceIdentity &other) const {
    return std::tie(location.bus, location.ports, address, vendorId, productId, bcdDevice, serial) <
           std::tie(other.location.bus, other.location.ports, other.address, other.vendorId,
                    other.productId, other.bcdDevice, other.serial);
}

Membership DeviceClassifier::Classify(libusb_device *device,
                                      const libusb_device_descriptor &descriptor,
                                      std::string_view guidText) {
    // Hubs never carry a WinUSB function, and a scan should not poke at them.
    if (descriptor.bDeviceClass == LIBUSB_CLASS_HUB) {
        return {};
    }
    const uint8_t firstInterface = FirstInterfaceNumber(device);
    if (MsOsDescriptors::GuidTextEquals(guidText,
                                        GuidText(kBrenvikInterfaceClassGuid, GuidLetters::Lower)) &&
        LibusbSupport::ListsUsbId(listedIds_, descriptor.idVendor, descriptor.idProduct)) {
        return {Verdict::InClass, firstInterface};
    }
    const DeviceIdentity identity = IdentityOf(device, descriptor);
    auto found = findings_.find(identity);
    if (found == findings_.end()) {
        libusb_device_handle *opened = nullptr;
        const int result = libusb_open(device, &opened);
        if (result != LIBUSB_SUCCESS) {
            return {result == LIBUSB_ERROR_ACCESS ? Verdict::NoAccess : Verdict::NotInClass, 0};
        }
        const LibusbSession::DeviceHandle handle(opened);
        DeviceChannel channel(handle.get());
        found =
            findings_
                .emplace(identity, ReadInterfaceGuids(channel, descriptor.bcdUSB, firstInterface))
                .first;
    }
    for (const InterfaceGuid &named : found->second) {
        if (MsOsDescriptors::GuidTextEquals(named.guid, guidText)) {
            return {Verdict::InClass, named.interfaceNumber};
        }
    }
    return {};
}

} // namespace LibusbProbe
