#include "control.h"

#include "usb_requests.h"
#include "vendor_requests.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

namespace Simulated {

namespace {

using namespace UsbRequest;

constexpr USHORT kVendorId = 0x1209;
constexpr USHORT kProductId = 0x0001;
constexpr UCHAR kInEndpoint = 0x81;
constexpr UCHAR kOutEndpoint = 0x01;
constexpr USHORT kEnglishUs = 0x0409;

UCHAR Low(USHORT value) {
    return UCHAR(value & 0xFF);
}

UCHAR High(USHORT value) {
    return UCHAR(value >> 8);
}

std::vector<UCHAR> EndpointDescriptor(UCHAR address, USHORT maxPacketSize) {
    constexpr UCHAR kBulk = 0x02;
    return {7, kEndpointDescriptor, address, kBulk, Low(maxPacketSize), High(maxPacketSize), 0};
}

ControlEnd Stall() {
    return {ERROR_GEN_FAILURE, 0};
}

ControlEnd Send(const std::vector<UCHAR> &answer, const WINUSB_SETUP_PACKET &setup, PUCHAR data) {
    const ULONG moved = std::min<ULONG>(setup.Length, ULONG(answer.size()));
    std::copy_n(answer.begin(), moved, data);
    return {ERROR_SUCCESS, moved};
}

bool IsStandard(const WINUSB_SETUP_PACKET &setup, bool deviceToHost) {
    return (setup.RequestType & kTypeMask) == kTypeStandard &&
           ((setup.RequestType & kDeviceToHost) != 0) == deviceToHost;
}

UCHAR RecipientOf(const WINUSB_SETUP_PACKET &setup) {
    return setup.RequestType & kRecipientMask;
}

// The bulk endpoint that an endpoint request's wIndex names; its high byte is reserved.
std::optional<UCHAR> BulkEndpointOf(USHORT index) {
    if (index == kInEndpoint || index == kOutEndpoint) {
        return UCHAR(index);
    }
    return std::nullopt;
}

ControlEnd AnswerGetStatus(const Device &device, const WINUSB_SETUP_PACKET &setup, PUCHAR data) {
    if (setup.Value != 0) {
        return Stall();
    }
    USHORT status = 0;
    switch (RecipientOf(setup)) {
    case kRecipientDevice:
        break;
    case kRecipientInterface:
        if (setup.Index != 0) {
            return Stall();
        }
        break;
    case kRecipientEndpoint:
        if (setup.Index == 0) {
            break;
        }
        if (const std::optional<UCHAR> endpoint = BulkEndpointOf(setup.Index)) {
            const bool halted = *endpoint == kInEndpoint ? device.InStalled() : device.OutHalted();
            status = halted ? kEndpointHalted : 0;
            break;
        }
        return Stall();
    default:
        return Stall();
    }
    return Send({Low(status), High(status)}, setup, data);
}

ControlEnd AnswerFeature(Device &device, const WINUSB_SETUP_PACKET &setup, bool set,
                         TimePoint now) {
    const std::optional<UCHAR> endpoint = BulkEndpointOf(setup.Index);
    if (RecipientOf(setup) != kRecipientEndpoint || setup.Value != kEndpointHalt ||
        setup.Length != 0 || !endpoint) {
        return Stall();
    }
    if (*endpoint == kInEndpoint) {
        if (set) {
            device.HaltIn(now);
        } else {
            device.ClearStall();
        }
    } else if (set) {
        device.HaltOut();
    } else {
        device.ClearOutHalt();
    }
    return {ERROR_SUCCESS, 0};
}

ControlEnd AnswerGetDescriptor(const Device &device, const BusSchedule &bus,
                               const WINUSB_SETUP_PACKET &setup, PUCHAR data) {
    if (RecipientOf(setup) != kRecipientDevice) {
        return Stall();
    }
    if (High(setup.Value) == kStringDescriptor && Low(setup.Value) == kMicrosoftOsStringIndex) {
        const std::optional<std::vector<UCHAR>> os = MicrosoftOsString(device);
        return os ? Send(*os, setup, data) : Stall();
    }
    if (High(setup.Value) == kStringDescriptor) {
        const std::optional<std::vector<UCHAR>> string =
            StringDescriptor(Low(setup.Value), setup.Index);
        return string ? Send(*string, setup, data) : Stall();
    }
    // wIndex is a language only for strings.
    if (Low(setup.Value) != 0 || setup.Index != 0) {
        return Stall();
    }
    switch (High(setup.Value)) {
    case kDeviceDescriptor:
        return Send(DeviceDescriptor(bus), setup, data);
    case kConfigurationDescriptor:
        return Send(ConfigurationDescriptor(bus), setup, data);
    case kBosDescriptor:
        if (const std::optional<std::vector<UCHAR>> bos = BosDescriptor(bus)) {
            return Send(*bos, setup, data);
        }
        return Stall();
    case kDeviceQualifierDescriptor:
        if (const std::optional<std::vector<UCHAR>> qualifier = DeviceQualifierDescriptor(bus)) {
            return Send(*qualifier, setup, data);
        }
        return Stall();
    default:
        return Stall();
    }
}

} // namespace

std::vector<UCHAR> DeviceDescriptor(const BusSchedule &bus) {
    const USHORT bcdUsb = bus.Super() ? 0x0320 : 0x0200;
    constexpr USHORT kRelease = 0x0100;
    // At SuperSpeed the exponent: 2^9 = 512 bytes.
    const UCHAR maxPacketSize0 = bus.Super() ? 9 : bus.SpeedCode() == LowSpeed ? 8 : 64;
    return {18,
            kDeviceDescriptor,
            Low(bcdUsb),
            High(bcdUsb),
            0,
            0,
            0,
            maxPacketSize0,
            Low(kVendorId),
            High(kVendorId),
            Low(kProductId),
            High(kProductId),
            Low(kRelease),
            High(kRelease),
            kManufacturerString,
            kProductString,
            kSerialNumberString,
            1};
}

std::optional<std::vector<UCHAR>> DeviceQualifierDescriptor(const BusSchedule &bus) {
    // USB 3.2 has a SuperSpeed device refuse it; a low-speed device has no other speed.
    if (bus.Super() || bus.SpeedCode() == LowSpeed) {
        return std::nullopt;
    }
    constexpr USHORT kUsb20 = 0x0200;
    constexpr UCHAR kFullSpeedMaxPacketSize0 = 64;
    return std::vector<UCHAR>{10,          kDeviceQualifierDescriptor,
                              Low(kUsb20), High(kUsb20),
                              0,           0,
                              0,           kFullSpeedMaxPacketSize0,
                              1,           0};
}

std::optional<std::vector<UCHAR>> StringDescriptor(UCHAR index, USHORT languageId) {
    if (index == 0) {
        return std::vector<UCHAR>{4, kStringDescriptor, Low(kEnglishUs), High(kEnglishUs)};
    }
    const char *text = nullptr;
    switch (index) {
    case kManufacturerString:
        text = "Brenvik";
        break;
    case kProductString:
        text = "Brenvik simulated device";
        break;
    case kSerialNumberString:
        text = "SIM0001";
        break;
    default:
        return std::nullopt;
    }
    if (languageId != kEnglishUs) {
        return std::nullopt;
    }
    std::vector<UCHAR> descriptor = {0, kStringDescriptor};
    for (const char *c = text; *c != '\0'; ++c) {
        descriptor.push_back(UCHAR(*c));
        descriptor.push_back(0);
    }
    descriptor[0] = UCHAR(descriptor.size());
    return descriptor;
}

std::vector<UCHAR> ConfigurationDescriptor(const BusSchedule &bus) {
    constexpr USHORT kTotalLength = 9 + 9 + 7 + 7; // without SuperSpeed's companions
    constexpr UCHAR kBusPowered = 0x80;
    constexpr UCHAR kHundredMilliamperes = 50; // in units of 2 mA
    constexpr UCHAR kVendorClass = 0xFF;
    std::vector<UCHAR> descriptor = {9, kConfigurationDescriptor, Low(kTotalLength),
                                     High(kTotalLength), 1, 1, 0, kBusPowered, kHundredMilliamperes,
                                     // The interface, as WinUsb_QueryInterfaceSettings reports it.
                                     9, kInterfaceDescriptor, 0, 0, 2, kVendorClass, 0, 0, 0};
    for (UCHAR address : {kInEndpoint, kOutEndpoint}) {
        const std::vector<UCHAR> endpoint = EndpointDescriptor(address, bus.MaxPacketSize());
        descriptor.insert(descriptor.end(), endpoint.begin(), endpoint.end());
        if (bus.Super()) {
            const std::vector<UCHAR> companion = {
                6, kSuperSpeedEndpointCompanion, kSuperSpeedBurst - 1, 0, 0, 0};
            descriptor.insert(descriptor.end(), companion.begin(), companion.end());
        }
    }
    descriptor[2] = Low(USHORT(descriptor.size()));
    descriptor[3] = High(USHORT(descriptor.size()));
    return descriptor;
}

std::optional<std::vector<UCHAR>> BosDescriptor(const BusSchedule &bus) {
    if (!bus.Super()) {
        return std::nullopt;
    }
    constexpr UCHAR kUsb20Extension = 0x02;
    constexpr UCHAR kSuperSpeedUsb = 0x03;
    constexpr UCHAR kLinkPowerManagement = 0x02;
    constexpr USHORT kFullHighAndGen1 = 0x000E;
    constexpr UCHAR kLowestSpeedWithAllFunctions = 1; // full speed
    std::vector<UCHAR> bos = {
        5, kBosDescriptor, 0, 0, 2,
        // USB 2.0 extension
        7, kDeviceCapabilityDescriptor, kUsb20Extension, kLinkPowerManagement, 0, 0, 0,
        // SuperSpeed USB: U1 exit 10 us, U2 exit 2047 us
        10, kDeviceCapabilityDescriptor, kSuperSpeedUsb, 0, Low(kFullHighAndGen1),
        High(kFullHighAndGen1), kLowestSpeedWithAllFunctions, 0x0A, 0xFF, 0x07};
    bos[2] = Low(USHORT(bos.size()));
    bos[3] = High(USHORT(bos.size()));
    return bos;
}

namespace {

// ASCII text as UTF-16LE, with its NUL, as registry strings are.
std::vector<UCHAR> Utf16WithNul(const char *text) {
    std::vector<UCHAR> units;
    for (const char *c = text; *c != '\0'; ++c) {
        units.push_back(UCHAR(*c));
        units.push_back(0);
    }
    units.resize(units.size() + 2, 0);
    return units;
}

} // namespace

std::optional<std::vector<UCHAR>> MicrosoftOsString(const Device &device) {
    if (device.MicrosoftOs() == SimulatedDeviceSettings::MicrosoftOs::None) {
        return std::nullopt;
    }
    std::vector<UCHAR> string = {18, kStringDescriptor};
    const std::vector<UCHAR> signature = Utf16WithNul("MSFT100");
    string.insert(string.end(), signature.begin(), signature.end() - 2);
    string.push_back(kMicrosoftOsVendorCode);
    string.push_back(0);
    return string;
}

std::optional<std::vector<UCHAR>> MicrosoftOsFeature(const Device &device,
                                                     const WINUSB_SETUP_PACKET &setup) {
    using Os = SimulatedDeviceSettings::MicrosoftOs;
    constexpr USHORT kCompatId = 4;
    constexpr USHORT kProperties = 5;
    constexpr UCHAR kVendorIn = kDeviceToHost | kTypeVendor;
    const Os os = device.MicrosoftOs();
    const auto header = [](std::vector<UCHAR> &descriptor) {
        const size_t length = descriptor.size();
        for (int byte = 0; byte < 4; ++byte) {
            descriptor[size_t(byte)] = UCHAR(length >> (8 * byte));
        }
    };
    if (setup.RequestType == (kVendorIn | kRecipientDevice) && setup.Index == kCompatId) {
        // Header (dwLength, bcdVersion 1.00, wIndex, bCount 1, 7 reserved), then the one
        // function: interface 0, a reserved 1, compatible and sub-compatible IDs, 6 reserved.
        std::vector<UCHAR> compat = {0, 0, 0, 0, 0x00, 0x01, kCompatId, 0, 1,
                                     0, 0, 0, 0, 0,    0,    0,         0, 1};
        const char *id = os == Os::NotWinUsb ? "" : "WINUSB";
        for (size_t at = 0; at < 8; ++at) {
            compat.push_back(at < std::strlen(id) ? UCHAR(id[at]) : 0);
        }
        compat.resize(compat.size() + 8 + 6, 0);
        header(compat);
        return compat;
    }
    const bool toInterface0 = (setup.RequestType == (kVendorIn | kRecipientInterface) ||
                               setup.RequestType == (kVendorIn | kRecipientDevice)) &&
                              setup.Value == 0;
    if (!toInterface0 || setup.Index != kProperties || os == Os::NoProperties) {
        return std::nullopt;
    }
    constexpr GUID kOtherGuid = {
        0x87654321, 0xDCBA, 0x4321, {0xDC, 0xBA, 0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45}};
    const std::vector<UCHAR> name = Utf16WithNul("DeviceInterfaceGUID");
    const std::vector<UCHAR> text = Utf16WithNul(
        GuidText(os == Os::OtherGuid ? kOtherGuid : kBrenvikInterfaceClassGuid).c_str());
    const auto word32 = [](std::vector<UCHAR> &to, size_t value) {
        for (int byte = 0; byte < 4; ++byte) {
            to.push_back(UCHAR(value >> (8 * byte)));
        }
    };
    // Header (dwLength, bcdVersion 1.00, wIndex, wCount 1), then one custom property: dwSize,
    // dwPropertyDataType REG_SZ, wPropertyNameLength, the name, dwPropertyDataLength, the data.
    constexpr size_t kRegSz = 1;
    std::vector<UCHAR> properties = {0, 0, 0, 0, 0x00, 0x01, kProperties, 0, 1, 0};
    word32(properties, 4 + 4 + 2 + name.size() + 4 + text.size());
    word32(properties, kRegSz);
    properties.push_back(Low(USHORT(name.size())));
    properties.push_back(High(USHORT(name.size())));
    properties.insert(properties.end(), name.begin(), name.end());
    word32(properties, text.size());
    properties.insert(properties.end(), text.begin(), text.end());
    header(properties);
    return properties;
}

ControlEnd AnswerControl(Device &device, const BusSchedule &bus, const WINUSB_SETUP_PACKET &setup,
                         PUCHAR data, TimePoint now) {
    if ((setup.RequestType & kTypeMask) == kTypeVendor) {
        if (device.MicrosoftOs() != SimulatedDeviceSettings::MicrosoftOs::None &&
            setup.Request == kMicrosoftOsVendorCode) {
            const std::optional<std::vector<UCHAR>> feature = MicrosoftOsFeature(device, setup);
            return feature ? Send(*feature, setup, data) : Stall();
        }
        return AnswerVendorRequest(device, setup, data);
    }
    switch (setup.Request) {
    case kGetStatus:
        return IsStandard(setup, true) ? AnswerGetStatus(device, setup, data) : Stall();
    case kClearFeature:
    case kSetFeature:
        return IsStandard(setup, false)
                   ? AnswerFeature(device, setup, setup.Request == kSetFeature, now)
                   : Stall();
    case kGetDescriptor:
        return IsStandard(setup, true) ? AnswerGetDescriptor(device, bus, setup, data) : Stall();
    default:
        return Stall();
    }
}

} // namespace Simulated
