#include "msos_descriptors.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace MsOsDescriptors {
namespace {

// Bounds-checked little-endian reads: a read past the end yields zero and touches no memory, so
// a field may be read before the check that rejects it, and a missed check is no overread.
class ByteView {
  public:
    ByteView() = default;
    ByteView(const uint8_t *data, size_t size) : data_(data), size_(data != nullptr ? size : 0) {}

    size_t Size() const { return size_; }
    bool Has(size_t offset, size_t count) const {
        return offset <= size_ && count <= size_ - offset;
    }

    uint8_t U8(size_t offset) const { return Has(offset, 1) ? data_[offset] : 0; }
    uint16_t Le16(size_t offset) const {
        return Has(offset, 2) ? static_cast<uint16_t>(data_[offset] | data_[offset + 1] << 8) : 0;
    }
    uint32_t Le32(size_t offset) const {
        if (!Has(offset, 4)) {
            return 0;
        }
        return static_cast<uint32_t>(data_[offset]) |
               static_cast<uint32_t>(data_[offset + 1]) << 8 |
               static_cast<uint32_t>(data_[offset + 2]) << 16 |
               static_cast<uint32_t>(data_[offset + 3]) << 24;
    }
    bool Matches(size_t offset, const uint8_t *bytes, size_t count) const {
        return Has(offset, count) && std::memcmp(data_ + offset, bytes, count) == 0;
    }

    ByteView Sub(size_t offset, size_t count) const {
        return Has(offset, count) ? ByteView(data_ + offset, count) : ByteView();
    }
    // A length field larger than the bytes received is clamped to them.
    ByteView Prefix(size_t count) const { return ByteView(data_, std::min(count, size_)); }

  private:
    const uint8_t *data_ = nullptr;
    size_t size_ = 0;
};

constexpr uint32_t kRegSz = 1;
constexpr uint32_t kRegMultiSz = 7;
constexpr char kInterfaceGuidName[] = "DeviceInterfaceGUID";
constexpr char kInterfaceGuidsName[] = "DeviceInterfaceGUIDs";

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    const auto lower = [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

// Reads NUL-terminated UTF-16LE strings until an empty one (the end of a REG_MULTI_SZ list), the
// end of the data or maxCount strings. A missing terminator ends a string at the end of the data.
std::vector<std::string> ReadAsciiStrings(ByteView data, size_t maxCount) {
    std::vector<std::string> strings;
    std::string current;
    bool isAscii = true;
    for (size_t offset = 0; data.Has(offset, 2) && strings.size() < maxCount; offset += 2) {
        const uint16_t unit = data.Le16(offset);
        if (unit == 0) {
            if (current.empty() && isAscii) {
                break;
            }
            if (isAscii) {
                strings.push_back(std::move(current));
            }
            current.clear();
            isAscii = true;
        } else if (unit >= 0x80) {
            isAscii = false;
        } else if (isAscii) {
            current.push_back(static_cast<char>(unit));
        }
    }
    if (isAscii && !current.empty() && strings.size() < maxCount) {
        strings.push_back(std::move(current));
    }
    return strings;
}

void AppendInterfaceGuids(uint32_t dataType, ByteView name, ByteView data,
                          std::vector<std::string> &guids) {
    const std::vector<std::string> names = ReadAsciiStrings(name, 1);
    if (names.empty()) {
        return;
    }
    size_t maxCount = 0;
    if (dataType == kRegSz && EqualsIgnoringAsciiCase(names.front(), kInterfaceGuidName)) {
        maxCount = 1;
    } else if (dataType == kRegMultiSz &&
               EqualsIgnoringAsciiCase(names.front(), kInterfaceGuidsName)) {
        maxCount = data.Size();
    }
    for (std::string &text : ReadAsciiStrings(data, maxCount)) {
        if (IsWellFormedGuidText(text)) {
            guids.push_back(std::move(text));
        }
    }
}

// BOS descriptor and device capability descriptors.
constexpr uint8_t kBosDescriptorType = 0x0F;
constexpr uint8_t kDeviceCapabilityDescriptorType = 0x10;
constexpr uint8_t kPlatformCapabilityType = 0x05;
constexpr size_t kBosHeaderSize = 5;
constexpr size_t kCapabilityHeaderSize = 3;
// bLength, bDescriptorType, bDevCapabilityType, bReserved, PlatformCapabilityUUID.
constexpr size_t kPlatformCapabilityHeaderSize = 20;
constexpr size_t kPlatformUuidOffset = 4;
// dwWindowsVersion, wMSOSDescriptorSetTotalLength, bMS_VendorCode, bAltEnumCode.
constexpr size_t kDescriptorSetInfoSize = 8;
// {D8DD60DF-4589-4CC7-9CD2-659D9E648A9F}: the first three fields are stored little-endian.
constexpr uint8_t kOs20PlatformUuid[16] = {0xDF, 0x60, 0xDD, 0xD8, 0x89, 0x45, 0xC7, 0x4C,
                                           0x9C, 0xD2, 0x65, 0x9D, 0x9E, 0x64, 0x8A, 0x9F};

// MS OS 2.0 descriptor set: every descriptor starts with wLength and wDescriptorType.
constexpr uint16_t kOs20SetHeaderType = 0x00;
constexpr uint16_t kOs20ConfigurationSubsetType = 0x01;
constexpr uint16_t kOs20FunctionSubsetType = 0x02;
constexpr uint16_t kOs20CompatibleIdType = 0x03;
constexpr uint16_t kOs20RegistryPropertyType = 0x04;
constexpr size_t kOs20DescriptorHeaderSize = 4;
constexpr size_t kOs20SetHeaderSize = 10;
constexpr size_t kOs20SubsetHeaderSize = 8;
// wLength, wDescriptorType, wPropertyDataType, wPropertyNameLength, wPropertyDataLength.
constexpr size_t kOs20RegistryPropertyMinSize = 10;
// After wLength and wDescriptorType: CompatibleID[8], SubCompatibleID[8].
constexpr size_t kCompatibleIdOffset = 4;
// Compatible IDs are 8 bytes of ASCII padded with NULs.
constexpr uint8_t kWinUsbCompatibleId[8] = {'W', 'I', 'N', 'U', 'S', 'B', 0, 0};

size_t MinimumOs20DescriptorSize(uint16_t type) {
    switch (type) {
    case kOs20SetHeaderType:
        return kOs20SetHeaderSize;
    case kOs20ConfigurationSubsetType:
    case kOs20FunctionSubsetType:
        return kOs20SubsetHeaderSize;
    case kOs20RegistryPropertyType:
        return kOs20RegistryPropertyMinSize;
    default:
        return kOs20DescriptorHeaderSize;
    }
}

void AppendOs20PropertyGuids(ByteView property, std::vector<std::string> &guids) {
    constexpr size_t kNameOffset = 8;
    const size_t nameLength = property.Le16(6);
    const size_t dataLengthOffset = kNameOffset + nameLength;
    if (!property.Has(dataLengthOffset, 2)) {
        return;
    }
    const size_t dataLength = property.Le16(dataLengthOffset);
    if (!property.Has(dataLengthOffset + 2, dataLength)) {
        return;
    }
    AppendInterfaceGuids(property.Le16(4), property.Sub(kNameOffset, nameLength),
                         property.Sub(dataLengthOffset + 2, dataLength), guids);
}

// MS OS 1.0 string descriptor and extended properties OS feature descriptor.
constexpr uint8_t kStringDescriptorType = 0x03;
constexpr uint8_t kMsft100Signature[14] = {'M', 0, 'S', 0, 'F', 0, 'T', 0, '1', 0, '0', 0, '0', 0};
constexpr size_t kSignatureOffset = 2;
constexpr size_t kVendorCodeOffset = 16;
// dwLength, bcdVersion, wIndex, wCount.
constexpr size_t kOs10HeaderSize = 10;
// dwSize, dwPropertyDataType, wPropertyNameLength, dwPropertyDataLength.
constexpr size_t kOs10PropertySectionMinSize = 14;
// bFirstInterfaceNumber, reserved, compatibleID[8], subCompatibleID[8], reserved[6].
constexpr size_t kOs10FunctionSectionSize = 24;
constexpr size_t kOs10CompatibleIdOffset = 2;

void AppendOs10PropertyGuids(ByteView section, std::vector<std::string> &guids) {
    constexpr size_t kNameOffset = 10;
    const size_t nameLength = section.Le16(8);
    const size_t dataLengthOffset = kNameOffset + nameLength;
    if (!section.Has(dataLengthOffset, 4)) {
        return;
    }
    const size_t dataLength = section.Le32(dataLengthOffset);
    if (!section.Has(dataLengthOffset + 4, dataLength)) {
        return;
    }
    AppendInterfaceGuids(section.Le32(4), section.Sub(kNameOffset, nameLength),
                         section.Sub(dataLengthOffset + 4, dataLength), guids);
}

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char ToUpperAscii(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

std::optional<std::array<char, 32>> GuidHexDigits(std::string_view text) {
    constexpr size_t kBareLength = 36;
    if (text.size() == kBareLength + 2) {
        if (text.front() != '{' || text.back() != '}') {
            return std::nullopt;
        }
        text = text.substr(1, kBareLength);
    }
    if (text.size() != kBareLength) {
        return std::nullopt;
    }
    std::array<char, 32> digits{};
    size_t count = 0;
    for (size_t i = 0; i < kBareLength; ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') {
                return std::nullopt;
            }
        } else if (IsHexDigit(c)) {
            digits[count++] = ToUpperAscii(c);
        } else {
            return std::nullopt;
        }
    }
    return digits;
}

} // namespace

std::optional<Os20Capability> FindOs20PlatformCapability(const uint8_t *bos, size_t length,
                                                         uint32_t maxWindowsVersion) {
    const ByteView received(bos, length);
    if (!received.Has(0, kBosHeaderSize) || received.U8(1) != kBosDescriptorType ||
        received.U8(0) < kBosHeaderSize) {
        return std::nullopt;
    }
    const ByteView bosBytes = received.Prefix(received.Le16(2));
    const unsigned capabilityCount = received.U8(4);

    std::optional<Os20Capability> best;
    size_t offset = received.U8(0);
    for (unsigned index = 0; index < capabilityCount; ++index) {
        if (!bosBytes.Has(offset, kCapabilityHeaderSize)) {
            break;
        }
        const size_t capabilityLength = bosBytes.U8(offset);
        if (capabilityLength < kCapabilityHeaderSize || !bosBytes.Has(offset, capabilityLength)) {
            break;
        }
        const ByteView capability = bosBytes.Sub(offset, capabilityLength);
        offset += capabilityLength;

        if (capability.U8(1) != kDeviceCapabilityDescriptorType ||
            capability.U8(2) != kPlatformCapabilityType ||
            !capability.Matches(kPlatformUuidOffset, kOs20PlatformUuid,
                                sizeof(kOs20PlatformUuid))) {
            continue;
        }
        for (size_t entry = kPlatformCapabilityHeaderSize;
             capability.Has(entry, kDescriptorSetInfoSize); entry += kDescriptorSetInfoSize) {
            Os20Capability candidate;
            candidate.windowsVersion = capability.Le32(entry);
            candidate.descriptorSetLength = capability.Le16(entry + 4);
            candidate.vendorCode = capability.U8(entry + 6);
            if (candidate.descriptorSetLength < kOs20SetHeaderSize ||
                candidate.windowsVersion > maxWindowsVersion) {
                continue;
            }
            if (!best || candidate.windowsVersion > best->windowsVersion) {
                best = candidate;
            }
        }
    }
    return best;
}

std::vector<std::string> ParseOs20DeviceInterfaceGuids(const uint8_t *set, size_t length) {
    std::vector<std::string> guids;
    for (Os20Guid &found : ParseOs20Features(set, length).guids) {
        guids.push_back(std::move(found.guid));
    }
    return guids;
}

Os20Features ParseOs20Features(const uint8_t *set, size_t length) {
    Os20Features features;
    const ByteView received(set, length);
    if (!received.Has(0, kOs20SetHeaderSize) || received.Le16(2) != kOs20SetHeaderType ||
        received.Le16(0) < kOs20SetHeaderSize) {
        return features;
    }
    features.isSet = true;
    const ByteView setBytes = received.Prefix(received.Le16(8));

    // Subset headers are walked over like any descriptor: their contents follow them directly.
    std::optional<uint8_t> function;
    size_t functionEnd = 0;
    for (size_t offset = received.Le16(0); setBytes.Has(offset, kOs20DescriptorHeaderSize);) {
        const size_t descriptorLength = setBytes.Le16(offset);
        const uint16_t type = setBytes.Le16(offset + 2);
        if (descriptorLength < MinimumOs20DescriptorSize(type) ||
            !setBytes.Has(offset, descriptorLength)) {
            break;
        }
        if (offset >= functionEnd) {
            function.reset();
        }
        const ByteView descriptor = setBytes.Sub(offset, descriptorLength);
        switch (type) {
        case kOs20ConfigurationSubsetType:
            function.reset();
            break;
        case kOs20FunctionSubsetType:
            function = descriptor.U8(4);
            functionEnd = offset + std::min<size_t>(descriptor.Le16(6), setBytes.Size() - offset);
            break;
        case kOs20CompatibleIdType:
            if (function && descriptor.Matches(kCompatibleIdOffset, kWinUsbCompatibleId,
                                               sizeof(kWinUsbCompatibleId))) {
                features.winUsbFunctions.push_back(*function);
            }
            break;
        case kOs20RegistryPropertyType: {
            std::vector<std::string> guids;
            AppendOs20PropertyGuids(descriptor, guids);
            for (std::string &guid : guids) {
                features.guids.push_back({std::move(guid), function});
            }
            break;
        }
        default:
            break;
        }
        offset += descriptorLength;
    }
    return features;
}

std::optional<uint8_t> ParseOs10StringDescriptor(const uint8_t *data, size_t length) {
    const ByteView received(data, length);
    const ByteView descriptor = received.Prefix(received.U8(0));
    if (!descriptor.Has(kVendorCodeOffset, 1) || descriptor.U8(1) != kStringDescriptorType ||
        !descriptor.Matches(kSignatureOffset, kMsft100Signature, sizeof(kMsft100Signature))) {
        return std::nullopt;
    }
    return descriptor.U8(kVendorCodeOffset);
}

std::vector<std::string> ParseOs10ExtendedPropertyGuids(const uint8_t *data, size_t length) {
    std::vector<std::string> guids;
    const ByteView received(data, length);
    if (!received.Has(0, kOs10HeaderSize) || received.Le16(6) != kOs10ExtendedPropertiesIndex) {
        return guids;
    }
    const ByteView descriptor = received.Prefix(received.Le32(0));
    const unsigned sectionCount = received.Le16(8);

    size_t offset = kOs10HeaderSize;
    for (unsigned index = 0; index < sectionCount; ++index) {
        if (!descriptor.Has(offset, kOs10PropertySectionMinSize)) {
            break;
        }
        const size_t sectionSize = descriptor.Le32(offset);
        if (sectionSize < kOs10PropertySectionMinSize || !descriptor.Has(offset, sectionSize)) {
            break;
        }
        AppendOs10PropertyGuids(descriptor.Sub(offset, sectionSize), guids);
        offset += sectionSize;
    }
    return guids;
}

std::optional<Os10FeatureHeader> ParseOs10FeatureHeader(const uint8_t *data, size_t length) {
    const ByteView received(data, length);
    if (!received.Has(0, kOs10HeaderSize)) {
        return std::nullopt;
    }
    return Os10FeatureHeader{received.Le32(0), received.Le16(6)};
}

std::vector<Os10Function> ParseOs10CompatIds(const uint8_t *data, size_t length) {
    std::vector<Os10Function> functions;
    const ByteView received(data, length);
    if (!received.Has(0, kOs10CompatIdHeaderLength) ||
        received.Le16(6) != kOs10ExtendedCompatIdIndex) {
        return functions;
    }
    const ByteView descriptor = received.Prefix(received.Le32(0));
    const unsigned count = received.U8(8);
    for (unsigned index = 0; index < count; ++index) {
        const size_t offset = kOs10CompatIdHeaderLength + index * kOs10FunctionSectionSize;
        if (!descriptor.Has(offset, kOs10FunctionSectionSize)) {
            break;
        }
        std::string compatibleId;
        for (size_t byte = 0; byte < 8; ++byte) {
            const uint8_t character = descriptor.U8(offset + kOs10CompatibleIdOffset + byte);
            if (character == 0) {
                break;
            }
            compatibleId.push_back(static_cast<char>(character));
        }
        functions.push_back({descriptor.U8(offset), std::move(compatibleId)});
    }
    return functions;
}

std::vector<InterfaceGuid> Os20InterfaceGuids(const Os20Features &features,
                                              uint8_t fallbackInterface) {
    const uint8_t unscoped =
        features.winUsbFunctions.empty() ? fallbackInterface : features.winUsbFunctions.front();
    std::vector<InterfaceGuid> guids;
    for (const Os20Guid &found : features.guids) {
        guids.push_back({found.guid, found.firstInterface.value_or(unscoped)});
    }
    return guids;
}

std::vector<uint8_t> Os10WinUsbInterfaces(const std::vector<Os10Function> &functions,
                                          uint8_t fallbackInterface) {
    std::vector<uint8_t> interfaces;
    for (const Os10Function &function : functions) {
        if (function.compatibleId == "WINUSB" &&
            std::find(interfaces.begin(), interfaces.end(), function.firstInterface) ==
                interfaces.end()) {
            interfaces.push_back(function.firstInterface);
        }
    }
    if (interfaces.empty()) {
        interfaces.push_back(fallbackInterface);
    }
    return interfaces;
}

bool IsWellFormedGuidText(std::string_view text) {
    return GuidHexDigits(text).has_value();
}

bool GuidTextEquals(std::string_view a, std::string_view b) {
    const auto digitsA = GuidHexDigits(a);
    const auto digitsB = GuidHexDigits(b);
    return digitsA && digitsB && *digitsA == *digitsB;
}

} // namespace MsOsDescriptors
