// Builders for Microsoft OS descriptors as a device sends them, shared by the unit tests and the
// fuzzer's seed corpus. Lengths and counts are computed from what they hold; tests that need lying
// fields overwrite them afterwards with PatchLe16/PatchLe32.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace MsOsFixtures {

using Bytes = std::vector<uint8_t>;

inline constexpr uint32_t kRegSz = 1;
inline constexpr uint32_t kRegBinary = 3;
inline constexpr uint32_t kRegMultiSz = 7;

inline constexpr char kGuidA[] = "{6E45736A-2B1B-4078-B772-B3AF2B6FDE1C}";
inline constexpr char kGuidB[] = "{88BAE032-5A81-49F0-BC3D-A4FF138216D6}";
inline constexpr char kGuidC[] = "c4bb8f12-3d1a-4e57-9a0b-2f6e11d9a4c3";

inline void PutLe16(Bytes &out, uint32_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

inline void PutLe32(Bytes &out, uint32_t value) {
    PutLe16(out, value & 0xFFFF);
    PutLe16(out, value >> 16);
}

inline void Append(Bytes &out, const Bytes &piece) {
    out.insert(out.end(), piece.begin(), piece.end());
}

inline Bytes Concat(std::initializer_list<Bytes> pieces) {
    Bytes out;
    for (const Bytes &piece : pieces) {
        Append(out, piece);
    }
    return out;
}

inline Bytes PatchLe16(Bytes bytes, size_t offset, uint32_t value) {
    bytes.at(offset) = static_cast<uint8_t>(value);
    bytes.at(offset + 1) = static_cast<uint8_t>(value >> 8);
    return bytes;
}

inline Bytes PatchLe32(Bytes bytes, size_t offset, uint32_t value) {
    bytes = PatchLe16(std::move(bytes), offset, value & 0xFFFF);
    return PatchLe16(std::move(bytes), offset + 2, value >> 16);
}

// UTF-16LE code units, without a terminator.
inline Bytes Utf16(std::u16string_view text) {
    Bytes out;
    for (char16_t unit : text) {
        PutLe16(out, unit);
    }
    return out;
}

inline Bytes Utf16(std::string_view ascii) {
    return Utf16(std::u16string(ascii.begin(), ascii.end()));
}

inline Bytes RegSz(std::string_view text) {
    return Utf16(std::u16string(text.begin(), text.end()) + u'\0');
}

inline Bytes RegMultiSz(std::initializer_list<std::string_view> strings) {
    Bytes out;
    for (std::string_view text : strings) {
        Append(out, RegSz(text));
    }
    PutLe16(out, 0);
    return out;
}

// --- MS OS 2.0 ---

inline Bytes Os20RegistryProperty(uint16_t dataType, const Bytes &name, const Bytes &data) {
    Bytes out;
    PutLe16(out, static_cast<uint32_t>(10 + name.size() + data.size()));
    PutLe16(out, 0x04);
    PutLe16(out, dataType);
    PutLe16(out, static_cast<uint32_t>(name.size()));
    Append(out, name);
    PutLe16(out, static_cast<uint32_t>(data.size()));
    Append(out, data);
    return out;
}

inline Bytes Os20InterfaceGuids(std::initializer_list<std::string_view> guids) {
    return Os20RegistryProperty(kRegMultiSz, RegSz("DeviceInterfaceGUIDs"), RegMultiSz(guids));
}

inline Bytes Os20InterfaceGuid(std::string_view guid) {
    return Os20RegistryProperty(kRegSz, RegSz("DeviceInterfaceGUID"), RegSz(guid));
}

inline Bytes Os20CompatibleId(std::string_view compatibleId) {
    Bytes out;
    PutLe16(out, 20);
    PutLe16(out, 0x03);
    Bytes ids(16, 0);
    std::copy(compatibleId.begin(), compatibleId.begin() + std::min<size_t>(8, compatibleId.size()),
              ids.begin());
    Append(out, ids);
    return out;
}

inline Bytes Os20FunctionSubset(uint8_t firstInterface, const Bytes &features) {
    Bytes out;
    PutLe16(out, 8);
    PutLe16(out, 0x02);
    out.push_back(firstInterface);
    out.push_back(0);
    PutLe16(out, static_cast<uint32_t>(8 + features.size()));
    Append(out, features);
    return out;
}

inline Bytes Os20ConfigurationSubset(uint8_t configuration, const Bytes &content) {
    Bytes out;
    PutLe16(out, 8);
    PutLe16(out, 0x01);
    out.push_back(configuration);
    out.push_back(0);
    PutLe16(out, static_cast<uint32_t>(8 + content.size()));
    Append(out, content);
    return out;
}

inline constexpr size_t kOs20SetHeaderSize = 10;

inline Bytes Os20DescriptorSet(const Bytes &content, uint32_t windowsVersion = 0x06030000) {
    Bytes out;
    PutLe16(out, kOs20SetHeaderSize);
    PutLe16(out, 0x00);
    PutLe32(out, windowsVersion);
    PutLe16(out, static_cast<uint32_t>(kOs20SetHeaderSize + content.size()));
    Append(out, content);
    return out;
}

using Uuid = std::array<uint8_t, 16>;

// {D8DD60DF-4589-4CC7-9CD2-659D9E648A9F} with its first three fields little-endian.
inline constexpr Uuid kOs20PlatformUuid = {0xDF, 0x60, 0xDD, 0xD8, 0x89, 0x45, 0xC7, 0x4C,
                                           0x9C, 0xD2, 0x65, 0x9D, 0x9E, 0x64, 0x8A, 0x9F};

struct Os20SetInfo {
    uint32_t windowsVersion;
    uint16_t setLength;
    uint8_t vendorCode;
    uint8_t altEnumCode = 0;
};

inline Bytes PlatformCapability(const Uuid &uuid, const Bytes &capabilityData) {
    // Reserved first: GCC 12 warns (-Warray-bounds) of an insert after a 4-byte initializer list.
    Bytes out;
    out.reserve(20 + capabilityData.size());
    Append(out, {static_cast<uint8_t>(20 + capabilityData.size()), 0x10, 0x05, 0x00});
    Append(out, Bytes(uuid.begin(), uuid.end()));
    Append(out, capabilityData);
    return out;
}

inline Bytes Os20PlatformCapability(std::initializer_list<Os20SetInfo> entries) {
    Bytes data;
    for (const Os20SetInfo &entry : entries) {
        PutLe32(data, entry.windowsVersion);
        PutLe16(data, entry.setLength);
        data.push_back(entry.vendorCode);
        data.push_back(entry.altEnumCode);
    }
    return PlatformCapability(kOs20PlatformUuid, data);
}

inline Bytes Usb20ExtensionCapability() {
    return {0x07, 0x10, 0x02, 0x02, 0x00, 0x00, 0x00};
}

inline Bytes BosDescriptor(std::initializer_list<Bytes> capabilities) {
    const Bytes body = Concat(capabilities);
    Bytes out = {0x05, 0x0F};
    PutLe16(out, static_cast<uint32_t>(5 + body.size()));
    out.push_back(static_cast<uint8_t>(capabilities.size()));
    Append(out, body);
    return out;
}

// --- MS OS 1.0 ---

inline Bytes Os10StringDescriptor(uint8_t vendorCode) {
    Bytes out = {0x12, 0x03};
    Append(out, Utf16("MSFT100"));
    out.push_back(vendorCode);
    out.push_back(0x00);
    return out;
}

inline Bytes Os10PropertySection(uint32_t dataType, const Bytes &name, const Bytes &data) {
    Bytes out;
    PutLe32(out, static_cast<uint32_t>(14 + name.size() + data.size()));
    PutLe32(out, dataType);
    PutLe16(out, static_cast<uint32_t>(name.size()));
    Append(out, name);
    PutLe32(out, static_cast<uint32_t>(data.size()));
    Append(out, data);
    return out;
}

inline constexpr size_t kOs10HeaderSize = 10;

inline Bytes Os10ExtendedProperties(std::initializer_list<Bytes> sections) {
    const Bytes body = Concat(sections);
    Bytes out;
    PutLe32(out, static_cast<uint32_t>(kOs10HeaderSize + body.size()));
    PutLe16(out, 0x0100);
    PutLe16(out, 0x0005);
    PutLe16(out, static_cast<uint32_t>(sections.size()));
    Append(out, body);
    return out;
}

struct Os10CompatFunction {
    uint8_t firstInterface;
    std::string_view compatibleId;
};

inline constexpr size_t kOs10CompatHeaderSize = 16;

inline Bytes Os10ExtendedCompatId(std::initializer_list<Os10CompatFunction> functions) {
    Bytes out;
    PutLe32(out, static_cast<uint32_t>(kOs10CompatHeaderSize + 24 * functions.size()));
    PutLe16(out, 0x0100);
    PutLe16(out, 0x0004);
    out.push_back(static_cast<uint8_t>(functions.size()));
    out.resize(kOs10CompatHeaderSize, 0);
    for (const Os10CompatFunction &function : functions) {
        out.push_back(function.firstInterface);
        out.push_back(0x01);
        Bytes ids(22, 0);
        std::copy(function.compatibleId.begin(),
                  function.compatibleId.begin() + std::min<size_t>(8, function.compatibleId.size()),
                  ids.begin());
        Append(out, ids);
    }
    return out;
}

// --- Valid fixtures: the seed corpus, and the inputs of the truncation tests ---

enum class Parser : uint8_t {
    Os20PlatformCapability,
    Os20DescriptorSet,
    Os10StringDescriptor,
    Os10ExtendedProperties,
    GuidText,
    Os10CompatIds,
};
inline constexpr unsigned kParserCount = 6;

struct Fixture {
    std::string name;
    Parser parser;
    Bytes bytes;
};

inline std::vector<Fixture> ValidFixtures() {
    const Bytes twoFunctions = Os20ConfigurationSubset(
        0,
        Concat(
            {Os20FunctionSubset(0, Concat({Os20CompatibleId("WINUSB"), Os20InterfaceGuid(kGuidA)})),
             Os20FunctionSubset(
                 2, Concat({Os20CompatibleId("WINUSB"), Os20InterfaceGuids({kGuidB, kGuidC})}))}));
    const std::string guidPair =
        std::string(kGuidA) + "\n" + "6e45736a-2b1b-4078-b772-b3af2b6fde1c";
    return {
        {"bos_os20", Parser::Os20PlatformCapability,
         BosDescriptor(
             {Usb20ExtensionCapability(), Os20PlatformCapability({{0x06030000, 0x00B2, 0x01}})})},
        {"bos_os20_two_versions", Parser::Os20PlatformCapability,
         BosDescriptor(
             {Os20PlatformCapability({{0x06030000, 0x0048, 0x01}, {0x0A000000, 0x00B2, 0x02}})})},
        {"os20_set_device_level", Parser::Os20DescriptorSet,
         Os20DescriptorSet(
             Concat({Os20CompatibleId("WINUSB"), Os20InterfaceGuids({kGuidA, kGuidB})}))},
        {"os20_set_functions", Parser::Os20DescriptorSet, Os20DescriptorSet(twoFunctions)},
        {"os10_string", Parser::Os10StringDescriptor, Os10StringDescriptor(0x21)},
        {"os10_properties_sz", Parser::Os10ExtendedProperties,
         Os10ExtendedProperties(
             {Os10PropertySection(kRegSz, RegSz("Label"), RegSz("Brenvik")),
              Os10PropertySection(kRegSz, RegSz("DeviceInterfaceGUID"), RegSz(kGuidA))})},
        {"os10_properties_multi_sz", Parser::Os10ExtendedProperties,
         Os10ExtendedProperties({Os10PropertySection(kRegMultiSz, RegSz("DeviceInterfaceGUIDs"),
                                                     RegMultiSz({kGuidB, kGuidC}))})},
        {"guid_text_pair", Parser::GuidText, Bytes(guidPair.begin(), guidPair.end())},
        {"os10_compat_ids", Parser::Os10CompatIds,
         Os10ExtendedCompatId({{0, "CDC"}, {2, "WINUSB"}, {3, "WINUSB"}})},
    };
}

} // namespace MsOsFixtures
