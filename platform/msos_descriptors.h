// Parsers for the Microsoft OS descriptors with which a USB device names the device-interface
// GUIDs that Windows registers for it, so that a backend without Windows can find the devices
// of a GUID the same way, and the battery can check what Windows will read.
//
// Every function is pure: it reads the given bytes and nothing else, and it ends on any input.
// The bytes are what the device sent, so no field is trusted. A device may send fewer bytes than
// it claims, or lengths and counts that lie; the rules for malformed input are:
//  - A descriptor whose length field is below the size of its fixed fields, or reaches past the
//    bytes received (or past its container's own length), ends the walk. Everything complete
//    before it is still returned: a short read keeps the descriptors it holds whole, and a zero
//    length can never stall the walk.
//  - A property whose name or data length reaches past the property is skipped; the walk goes on
//    with the next property, because the property's own length still delimits it.
//  - Only the properties "DeviceInterfaceGUIDs" of type REG_MULTI_SZ and "DeviceInterfaceGUID"
//    of type REG_SZ are read (names compared ignoring ASCII case, as registry names are); the
//    same name with another type yields nothing.
//  - Strings are UTF-16LE. A string ends at a NUL unit or at the end of the data, and a trailing
//    odd byte is no unit. A string holding anything but ASCII (wider units, surrogates) is
//    dropped, as is text that is not a well-formed GUID: a GUID is ASCII.
//  - A null pointer reads as no bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace MsOsDescriptors {

// wIndex of the vendor requests that read the descriptors parsed here.
inline constexpr uint16_t kOs20DescriptorSetIndex = 0x07;
inline constexpr uint16_t kOs10ExtendedCompatIdIndex = 0x04;
inline constexpr uint16_t kOs10ExtendedPropertiesIndex = 0x05;
// String descriptor index of the MS OS 1.0 string descriptor.
inline constexpr uint8_t kOs10StringDescriptorIndex = 0xEE;

// dwWindowsVersion values (NTDDI_* style: major, minor, service pack, build in one word).
inline constexpr uint32_t kWindows81Version = 0x06030000;
inline constexpr uint32_t kWindows10Version = 0x0A000000;
inline constexpr uint32_t kNewestWindowsVersion = 0xFFFFFFFF;

// What the MS OS 2.0 platform capability says about reading the descriptor set: a vendor
// request with bRequest = vendorCode, wIndex = kOs20DescriptorSetIndex and
// wLength = descriptorSetLength, meant for Windows versions from windowsVersion on.
struct Os20Capability {
    uint8_t vendorCode = 0;
    uint16_t descriptorSetLength = 0;
    uint32_t windowsVersion = 0;
};

// Looks in a BOS descriptor (header and device capabilities, as read with GET_DESCRIPTOR) for
// the MS OS 2.0 platform capability, UUID {D8DD60DF-4589-4CC7-9CD2-659D9E648A9F}.
//
// A device may list one descriptor set per Windows version (dwWindowsVersion is the lowest
// version the set is meant for). This picks the entry with the highest dwWindowsVersion not above
// maxWindowsVersion, the first of equal ones. The default takes the newest entry: that is the set
// a current Windows reads, so the GUIDs found are the ones users of the device see on Windows,
// while older entries exist to work around older Windows. Entries whose set length is too short
// to hold a set header are skipped.
//
// Returns nullopt when the bytes are no BOS descriptor, hold no such capability, or no entry
// qualifies. Walks at most bNumDeviceCaps capabilities within wTotalLength.
std::optional<Os20Capability>
FindOs20PlatformCapability(const uint8_t *bos, size_t length,
                           uint32_t maxWindowsVersion = kNewestWindowsVersion);

// Collects the device-interface GUIDs of an MS OS 2.0 descriptor set (as read with the request
// of Os20Capability), in the order they appear, from the device level and from every
// configuration and function subset alike. Returns the GUID text as the device sent it; no
// duplicates are removed.
//
// Returns an empty list when the bytes do not start with a set header; stops at wTotalLength.
// Subset lengths only scope features to a configuration or function and are not needed to
// find GUIDs, so a subset length that lies neither hides nor invents one.
std::vector<std::string> ParseOs20DeviceInterfaceGuids(const uint8_t *set, size_t length);

// A device-interface GUID of an MS OS 2.0 set and the function it belongs to.
struct Os20Guid {
    std::string guid;
    // bFirstInterface of the function subset that holds it; empty at device or configuration level.
    std::optional<uint8_t> firstInterface;
};

// What an MS OS 2.0 descriptor set says about the functions of a composite device.
struct Os20Features {
    std::vector<Os20Guid> guids; // the GUIDs of ParseOs20DeviceInterfaceGuids, in that order
    // bFirstInterface of each function subset whose compatible ID is "WINUSB", in order.
    std::vector<uint8_t> winUsbFunctions;
    // False when the bytes do not start with a set header.
    bool isSet = false;
};

// A feature belongs to the function subset whose header precedes it when it lies within that
// subset's wSubsetLength (clamped to the set); otherwise to the device or configuration. So a
// subset length that claims too much keeps its features, one that claims too little gives them to
// the configuration, and neither changes which GUIDs are found.
Os20Features ParseOs20Features(const uint8_t *set, size_t length);

// Reads the vendor code from an MS OS 1.0 string descriptor (string index 0xEE): "MSFT100" in
// UTF-16LE, then bMS_VendorCode and a pad byte.
//
// Returns nullopt unless the bytes are a string descriptor with that signature whose bLength and
// received bytes both include the vendor code byte (a missing pad byte is accepted).
std::optional<uint8_t> ParseOs10StringDescriptor(const uint8_t *data, size_t length);

// Collects the device-interface GUIDs of an MS OS 1.0 extended properties OS feature descriptor
// (read with wIndex = kOs10ExtendedPropertiesIndex), in the order they appear.
//
// Returns an empty list unless the header's wIndex is 5; walks at most wCount custom property
// sections within dwLength.
std::vector<std::string> ParseOs10ExtendedPropertyGuids(const uint8_t *data, size_t length);

// The header that every MS OS 1.0 feature descriptor starts with.
struct Os10FeatureHeader {
    uint32_t length; // dwLength: what the whole descriptor claims
    uint16_t index;  // wIndex: kOs10ExtendedCompatIdIndex, kOs10ExtendedPropertiesIndex, ...
};
inline constexpr size_t kOs10FeatureHeaderLength = 10;
inline constexpr size_t kOs10CompatIdHeaderLength = 16;

// Returns nullopt unless the bytes hold the 10 bytes of a feature descriptor header.
std::optional<Os10FeatureHeader> ParseOs10FeatureHeader(const uint8_t *data, size_t length);

// One function of an MS OS 1.0 extended compat ID descriptor.
struct Os10Function {
    uint8_t firstInterface;
    std::string compatibleId; // up to 8 characters, without the NUL padding
};

// Lists the functions of an extended compat ID OS feature descriptor (read with
// wIndex = kOs10ExtendedCompatIdIndex). Returns an empty list unless the header's wIndex is 4;
// walks at most bCount function sections within dwLength.
std::vector<Os10Function> ParseOs10CompatIds(const uint8_t *data, size_t length);

// A device-interface GUID and the interface that carries it.
struct InterfaceGuid {
    std::string guid;
    uint8_t interfaceNumber;
};

// Which interface each GUID of an MS OS 2.0 set is for: the first interface of its function
// subset; for a GUID outside any function, the first WINUSB function, or else `fallbackInterface`
// (the device's first interface) when nothing names one.
std::vector<InterfaceGuid> Os20InterfaceGuids(const Os20Features &features,
                                              uint8_t fallbackInterface);

// The interfaces whose MS OS 1.0 extended properties may name a GUID: those whose compatible ID
// is WINUSB, in the order listed; `fallbackInterface` alone when none is.
std::vector<uint8_t> Os10WinUsbInterfaces(const std::vector<Os10Function> &functions,
                                          uint8_t fallbackInterface);

// True for GUID text in registry form: 8-4-4-4-12 hexadecimal digits of either case, with or
// without enclosing braces, and nothing else (no spaces).
bool IsWellFormedGuidText(std::string_view text);

// True when both are well-formed GUID text of the same GUID, ignoring case and braces:
// "{12345678-abcd-1234-ABCD-fedcba987654}" equals "12345678-ABCD-1234-ABCD-FEDCBA987654".
// Malformed text equals nothing, not even itself.
bool GuidTextEquals(std::string_view a, std::string_view b);

} // namespace MsOsDescriptors
