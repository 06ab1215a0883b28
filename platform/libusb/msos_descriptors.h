// Parsers for the Microsoft OS descriptors with which a USB device names the device-interface
// GUIDs that Windows registers for it, so that a backend without Windows can find the devices
// of a GUID the same way.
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

// True for GUID text in registry form: 8-4-4-4-12 hexadecimal digits of either case, with or
// without enclosing braces, and nothing else (no spaces).
bool IsWellFormedGuidText(std::string_view text);

// True when both are well-formed GUID text of the same GUID, ignoring case and braces:
// "{12345678-abcd-1234-ABCD-fedcba987654}" equals "12345678-ABCD-1234-ABCD-FEDCBA987654".
// Malformed text equals nothing, not even itself.
bool GuidTextEquals(std::string_view a, std::string_view b);

} // namespace MsOsDescriptors
