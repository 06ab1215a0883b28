#include "msos_descriptors.h"
#include "msos_fixtures.h"

#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

using namespace MsOsDescriptors;
using namespace MsOsFixtures;

namespace {

using Guids = std::vector<std::string>;

Bytes PatchByte(Bytes bytes, size_t offset, uint8_t value) {
    bytes.at(offset) = value;
    return bytes;
}

Bytes Prefix(const Bytes &bytes, size_t length) {
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
}

// An ASCII string with one code unit replaced, as UTF-16LE with its terminator.
Bytes RegSzWithUnit(std::string_view ascii, size_t index, char16_t unit) {
    std::u16string text(ascii.begin(), ascii.end());
    text.at(index) = unit;
    return Utf16(text + u'\0');
}

std::string Describe(const std::optional<Os20Capability> &capability) {
    if (!capability) {
        return "none";
    }
    std::ostringstream out;
    out << std::hex << "vendor code 0x" << unsigned{capability->vendorCode} << ", set length 0x"
        << capability->descriptorSetLength << ", Windows 0x" << capability->windowsVersion;
    return out.str();
}

// --- MS OS 2.0 platform capability in the BOS descriptor ---

constexpr size_t kBosHeaderSize = 5;
constexpr size_t kUsb20ExtensionSize = 7;

struct CapabilityCase {
    std::string name;
    Bytes bos;
    uint32_t maxWindowsVersion;
    std::optional<Os20Capability> expected;
};

void PrintTo(const CapabilityCase &c, std::ostream *os) {
    *os << c.name;
}

class Os20CapabilityInBos : public testing::TestWithParam<CapabilityCase> {};

TEST_P(Os20CapabilityInBos, FindsTheDescriptorSetToRead) {
    const CapabilityCase &c = GetParam();
    EXPECT_EQ(Describe(FindOs20PlatformCapability(c.bos.data(), c.bos.size(), c.maxWindowsVersion)),
              Describe(c.expected));
}

std::vector<CapabilityCase> CapabilityCases() {
    constexpr uint32_t kAny = kNewestWindowsVersion;
    const Os20SetInfo win81{kWindows81Version, 0x0048, 0x01};
    const Os20SetInfo win10{kWindows10Version, 0x00B2, 0x02};
    const Os20Capability found81{0x01, 0x0048, kWindows81Version};
    const Os20Capability found10{0x02, 0x00B2, kWindows10Version};

    const Bytes single =
        BosDescriptor({Usb20ExtensionCapability(), Os20PlatformCapability({win81})});
    const size_t os20Offset = kBosHeaderSize + kUsb20ExtensionSize;
    Bytes win10Entry;
    PutLe32(win10Entry, kWindows10Version);
    PutLe16(win10Entry, 0x00B2);
    win10Entry.push_back(0x02);
    win10Entry.push_back(0x00);
    const Uuid uuidInTextOrder = {0xD8, 0xDD, 0x60, 0xDF, 0x45, 0x89, 0x4C, 0xC7,
                                  0x9C, 0xD2, 0x65, 0x9D, 0x9E, 0x64, 0x8A, 0x9F};

    return {
        {"AfterOtherCapabilities", single, kAny, found81},
        {"NewestEntryByDefault", BosDescriptor({Os20PlatformCapability({win81, win10})}), kAny,
         found10},
        {"NewestEntryWhateverTheOrder", BosDescriptor({Os20PlatformCapability({win10, win81})}),
         kAny, found10},
        {"NewestEntryNotAboveLimit", BosDescriptor({Os20PlatformCapability({win10, win81})}),
         kWindows81Version, found81},
        {"FirstOfEqualVersions",
         BosDescriptor({Os20PlatformCapability({win10, {kWindows10Version, 0x0040, 0x03}})}), kAny,
         found10},
        {"NoEntryAtOrBelowLimit", BosDescriptor({Os20PlatformCapability({win10})}),
         kWindows81Version, std::nullopt},
        {"SkipsEntryTooShortForSetHeader",
         BosDescriptor({Os20PlatformCapability({{kWindows10Version, 9, 0x02}, win81})}), kAny,
         found81},
        {"IgnoresTrailingIncompleteEntry",
         BosDescriptor(
             {PlatformCapability(kOs20PlatformUuid, Concat({win10Entry, Prefix(win10Entry, 4)}))}),
         kAny, found10},
        {"CapabilityWithoutEntries", BosDescriptor({PlatformCapability(kOs20PlatformUuid, {})}),
         kAny, std::nullopt},
        {"UuidFieldsNotLittleEndian",
         BosDescriptor({PlatformCapability(uuidInTextOrder, win10Entry)}), kAny, std::nullopt},
        {"NotAPlatformCapability", PatchByte(single, os20Offset + 2, 0x02), kAny, std::nullopt},
        {"NotADeviceCapability", PatchByte(single, os20Offset + 1, 0x04), kAny, std::nullopt},
        {"CapabilityCountStopsBefore", PatchByte(single, 4, 1), kAny, std::nullopt},
        {"TotalLengthStopsBefore", PatchLe16(single, 2, os20Offset), kAny, std::nullopt},
        {"TotalLengthBeyondData", PatchLe16(single, 2, 0xFFFF), kAny, found81},
        {"ZeroCapabilityLength", PatchByte(single, kBosHeaderSize, 0), kAny, std::nullopt},
        {"CapabilityLengthBelowHeader", PatchByte(single, kBosHeaderSize, 2), kAny, std::nullopt},
        {"CapabilityLengthBeyondData", PatchByte(single, os20Offset, 0xFF), kAny, std::nullopt},
        {"NotABos", PatchByte(single, 1, 0x02), kAny, std::nullopt},
        {"BosHeaderLengthBelowFixedSize", PatchByte(single, 0, 4), kAny, std::nullopt},
        {"NoBytes", {}, kAny, std::nullopt},
    };
}

INSTANTIATE_TEST_SUITE_P(Bos, Os20CapabilityInBos, testing::ValuesIn(CapabilityCases()),
                         [](const auto &info) { return info.param.name; });

// --- MS OS 2.0 descriptor set and MS OS 1.0 extended properties ---

struct GuidsCase {
    std::string name;
    Bytes bytes;
    Guids expected;
};

void PrintTo(const GuidsCase &c, std::ostream *os) {
    *os << c.name;
}

class Os20SetGuids : public testing::TestWithParam<GuidsCase> {};

TEST_P(Os20SetGuids, CollectsDeviceInterfaceGuids) {
    const GuidsCase &c = GetParam();
    EXPECT_EQ(ParseOs20DeviceInterfaceGuids(c.bytes.data(), c.bytes.size()), c.expected);
}

// Offsets in a registry property descriptor.
constexpr size_t kOs20PropertyNameLengthOffset = 6;
constexpr size_t kOs20PropertyNameOffset = 8;

std::vector<GuidsCase> Os20SetCases() {
    const Bytes guidsA = Os20InterfaceGuids({kGuidA});
    const Bytes guidsB = Os20InterfaceGuids({kGuidB});
    const Bytes guidsC = Os20InterfaceGuids({kGuidC});
    const size_t second = kOs20SetHeaderSize + guidsA.size();
    const Bytes twoProperties = Os20DescriptorSet(Concat({guidsA, guidsB}));
    const Bytes pluralName = RegSz("DeviceInterfaceGUIDs");
    const size_t dataLengthOffset = kOs20PropertyNameOffset + pluralName.size();

    return {
        {"DeviceLevelMultiSz", Os20DescriptorSet(guidsA), {kGuidA}},
        {"SeveralGuidsInOneProperty",
         Os20DescriptorSet(Os20InterfaceGuids({kGuidA, kGuidB, kGuidC})),
         {kGuidA, kGuidB, kGuidC}},
        {"SingularNameAsRegSz", Os20DescriptorSet(Os20InterfaceGuid(kGuidA)), {kGuidA}},
        {"GuidsOfEveryFunction",
         Os20DescriptorSet(Os20ConfigurationSubset(
             0, Concat({Os20FunctionSubset(
                            0, Concat({Os20CompatibleId("WINUSB"), Os20InterfaceGuid(kGuidA)})),
                        Os20FunctionSubset(2, Concat({Os20CompatibleId("WINUSB"), guidsB})),
                        Os20FunctionSubset(3, guidsC)}))),
         {kGuidA, kGuidB, kGuidC}},
        {"GuidsOfEveryConfiguration",
         Os20DescriptorSet(Concat({Os20ConfigurationSubset(0, Os20FunctionSubset(1, guidsA)),
                                   Os20ConfigurationSubset(1, guidsB)})),
         {kGuidA, kGuidB}},
        {"PropertyNameIgnoresCase",
         Os20DescriptorSet(Os20RegistryProperty(kRegMultiSz, RegSz("deviceinterfaceguids"),
                                                RegMultiSz({kGuidA}))),
         {kGuidA}},
        {"GuidValueOfOtherProperty",
         Os20DescriptorSet(
             Concat({Os20RegistryProperty(kRegSz, RegSz("Label"), RegSz(kGuidA)), guidsB})),
         {kGuidB}},

        // A name with the other name's type.
        {"PluralNameAsRegSz",
         Os20DescriptorSet(Os20RegistryProperty(kRegSz, pluralName, RegSz(kGuidA))),
         {}},
        {"SingularNameAsMultiSz",
         Os20DescriptorSet(
             Os20RegistryProperty(kRegMultiSz, RegSz("DeviceInterfaceGUID"), RegMultiSz({kGuidA}))),
         {}},
        {"RegBinary",
         Os20DescriptorSet(Os20RegistryProperty(kRegBinary, pluralName, RegMultiSz({kGuidA}))),
         {}},

        // Strings as firmware gets them wrong.
        {"MultiSzWithoutFinalEmptyString",
         Os20DescriptorSet(
             Os20RegistryProperty(kRegMultiSz, pluralName, Concat({RegSz(kGuidA), RegSz(kGuidB)}))),
         {kGuidA, kGuidB}},
        {"RegSzWithoutTerminator",
         Os20DescriptorSet(Os20RegistryProperty(kRegSz, RegSz("DeviceInterfaceGUID"),
                                                Utf16(std::string_view(kGuidA)))),
         {kGuidA}},
        {"EmptyFirstStringEndsList",
         Os20DescriptorSet(Os20RegistryProperty(kRegMultiSz, pluralName,
                                                Concat({RegSz(""), RegMultiSz({kGuidA})}))),
         {}},
        {"MalformedGuidTextSkipped",
         Os20DescriptorSet(
             Os20InterfaceGuids({"not a guid", kGuidA, std::string(kGuidB).substr(1)})),
         {kGuidA}},
        {"NonAsciiStringDropped",
         Os20DescriptorSet(Os20RegistryProperty(
             kRegMultiSz, pluralName,
             Concat({RegSzWithUnit(kGuidA, 1, u'\u0666'), RegMultiSz({kGuidB})}))),
         {kGuidB}},
        {"UnpairedSurrogateDropped",
         Os20DescriptorSet(Os20RegistryProperty(
             kRegMultiSz, pluralName,
             Concat({RegSzWithUnit(kGuidA, 37, 0xD800), RegMultiSz({kGuidB})}))),
         {kGuidB}},
        {"OddDataLength",
         Os20DescriptorSet(
             Os20RegistryProperty(kRegMultiSz, pluralName, Concat({RegMultiSz({kGuidA}), {0x41}}))),
         {kGuidA}},
        {"OddNameLength",
         Os20DescriptorSet(
             Os20RegistryProperty(kRegMultiSz, Concat({pluralName, {0x00}}), RegMultiSz({kGuidA}))),
         {kGuidA}},
        // U+0130 lowercases to 'i' in some locales; a name is compared as ASCII only.
        {"NonAsciiName",
         Os20DescriptorSet(
             Os20RegistryProperty(kRegMultiSz, RegSzWithUnit("DeviceInterfaceGUIDs", 17, u'\u0130'),
                                  RegMultiSz({kGuidA}))),
         {}},

        // Lengths that lie.
        {"SetTotalLengthBeyondData", PatchLe16(Os20DescriptorSet(guidsA), 8, 0xFFFF), {kGuidA}},
        {"SetTotalLengthEndsBetweenProperties", PatchLe16(twoProperties, 8, second), {kGuidA}},
        {"SetTotalLengthEndsInsideProperty", PatchLe16(twoProperties, 8, second + 12), {kGuidA}},
        {"SetTotalLengthBelowHeader", PatchLe16(twoProperties, 8, 4), {}},
        {"SetHeaderLengthBelowFixedSize", PatchLe16(twoProperties, 0, 8), {}},
        {"NotASetHeader", PatchLe16(twoProperties, 2, 0x01), {}},
        {"ZeroDescriptorLength", PatchLe16(twoProperties, second, 0), {kGuidA}},
        {"DescriptorLengthBelowHeader", PatchLe16(twoProperties, second, 2), {kGuidA}},
        {"PropertyLengthBelowFixedFields", PatchLe16(twoProperties, second, 9), {kGuidA}},
        {"DescriptorLengthBeyondData",
         PatchLe16(twoProperties, second, guidsB.size() + 2),
         {kGuidA}},
        {"SubsetHeaderLengthBelowFixedSize",
         PatchLe16(Os20DescriptorSet(Concat({guidsA, Os20FunctionSubset(1, guidsB)})), second, 4),
         {kGuidA}},
        {"SubsetLengthsThatLie",
         PatchLe16(
             PatchLe16(Os20DescriptorSet(Os20ConfigurationSubset(0, Os20FunctionSubset(1, guidsA))),
                       kOs20SetHeaderSize + 6, 0xFFFF),
             kOs20SetHeaderSize + 8 + 6, 0),
         {kGuidA}},
        {"NameLengthBeyondProperty",
         PatchLe16(Os20DescriptorSet(Concat({guidsA, guidsB, guidsC})),
                   second + kOs20PropertyNameLengthOffset, 0xFFFF),
         {kGuidA, kGuidC}},
        {"DataLengthBeyondProperty",
         PatchLe16(Os20DescriptorSet(Concat({guidsA, guidsB, guidsC})), second + dataLengthOffset,
                   0xFFFF),
         {kGuidA, kGuidC}},
        {"NoBytes", {}, {}},
    };
}

INSTANTIATE_TEST_SUITE_P(Os20, Os20SetGuids, testing::ValuesIn(Os20SetCases()),
                         [](const auto &info) { return info.param.name; });

class Os10PropertyGuids : public testing::TestWithParam<GuidsCase> {};

TEST_P(Os10PropertyGuids, CollectsDeviceInterfaceGuids) {
    const GuidsCase &c = GetParam();
    EXPECT_EQ(ParseOs10ExtendedPropertyGuids(c.bytes.data(), c.bytes.size()), c.expected);
}

// Offsets in a custom property section.
constexpr size_t kOs10NameLengthOffset = 8;
constexpr size_t kOs10NameOffset = 10;

std::vector<GuidsCase> Os10PropertiesCases() {
    const Bytes singularName = RegSz("DeviceInterfaceGUID");
    const Bytes guidA = Os10PropertySection(kRegSz, singularName, RegSz(kGuidA));
    const Bytes guidB = Os10PropertySection(kRegSz, singularName, RegSz(kGuidB));
    const Bytes guidsBC = Os10PropertySection(kRegMultiSz, RegSz("DeviceInterfaceGUIDs"),
                                              RegMultiSz({kGuidB, kGuidC}));
    const Bytes twoSections = Os10ExtendedProperties({guidA, guidB});
    const size_t second = kOs10HeaderSize + guidA.size();

    return {
        {"RegSz", Os10ExtendedProperties({guidA}), {kGuidA}},
        {"MultiSz", Os10ExtendedProperties({guidsBC}), {kGuidB, kGuidC}},
        {"EverySection",
         Os10ExtendedProperties(
             {Os10PropertySection(kRegSz, RegSz("Label"), RegSz(kGuidC)), guidA, guidsBC}),
         {kGuidA, kGuidB, kGuidC}},
        {"NameIgnoresCase",
         Os10ExtendedProperties(
             {Os10PropertySection(kRegSz, RegSz("deviceInterfaceGuid"), RegSz(kGuidA))}),
         {kGuidA}},
        {"PluralNameAsRegSz",
         Os10ExtendedProperties(
             {Os10PropertySection(kRegSz, RegSz("DeviceInterfaceGUIDs"), RegSz(kGuidA))}),
         {}},
        {"SingularNameAsRegBinary",
         Os10ExtendedProperties({Os10PropertySection(kRegBinary, singularName, RegSz(kGuidA))}),
         {}},
        {"UnpairedSurrogate",
         Os10ExtendedProperties(
             {Os10PropertySection(kRegSz, singularName, RegSzWithUnit(kGuidA, 0, 0xDC00))}),
         {}},
        {"CompatibleIdDescriptor", PatchLe16(twoSections, 6, 0x0004), {}},
        {"CountBelowSections", PatchLe16(twoSections, 8, 1), {kGuidA}},
        {"CountAboveSections", PatchLe16(twoSections, 8, 0xFFFF), {kGuidA, kGuidB}},
        {"LengthBeyondData", PatchLe32(twoSections, 0, 0xFFFFFFFF), {kGuidA, kGuidB}},
        {"LengthEndsInsideSection", PatchLe32(twoSections, 0, second + 20), {kGuidA}},
        {"LengthBelowHeader", PatchLe32(twoSections, 0, 4), {}},
        {"ZeroSectionSize", PatchLe32(twoSections, second, 0), {kGuidA}},
        {"SectionSizeBelowFixedFields", PatchLe32(twoSections, second, 13), {kGuidA}},
        {"SectionSizeBeyondData", PatchLe32(twoSections, second, guidB.size() + 1), {kGuidA}},
        {"NameLengthBeyondSection",
         PatchLe16(twoSections, kOs10HeaderSize + kOs10NameLengthOffset, 0xFFFF),
         {kGuidB}},
        {"DataLengthAtMaximum",
         PatchLe32(twoSections, kOs10HeaderSize + kOs10NameOffset + singularName.size(),
                   0xFFFFFFFF),
         {kGuidB}},
        {"NoBytes", {}, {}},
    };
}

INSTANTIATE_TEST_SUITE_P(Os10, Os10PropertyGuids, testing::ValuesIn(Os10PropertiesCases()),
                         [](const auto &info) { return info.param.name; });

// --- MS OS 1.0 string descriptor ---

struct StringDescriptorCase {
    std::string name;
    Bytes bytes;
    std::optional<uint8_t> expected;
};

void PrintTo(const StringDescriptorCase &c, std::ostream *os) {
    *os << c.name;
}

class Os10StringVendorCode : public testing::TestWithParam<StringDescriptorCase> {};

TEST_P(Os10StringVendorCode, ReadsVendorCode) {
    const StringDescriptorCase &c = GetParam();
    EXPECT_EQ(ParseOs10StringDescriptor(c.bytes.data(), c.bytes.size()), c.expected);
}

std::vector<StringDescriptorCase> StringDescriptorCases() {
    const Bytes valid = Os10StringDescriptor(0x21);
    Bytes asciiSignature = {0x12, 0x03, 'M', 'S', 'F', 'T', '1', '0', '0'};
    asciiSignature.resize(18, 0x21);
    return {
        {"Valid", valid, 0x21},
        {"WithoutPadByte", Prefix(valid, 17), 0x21},
        {"LengthBeyondData", PatchByte(valid, 0, 0xFF), 0x21},
        {"LengthExcludesVendorCode", PatchByte(valid, 0, 16), std::nullopt},
        {"DataEndsBeforeVendorCode", Prefix(valid, 16), std::nullopt},
        {"ZeroLength", PatchByte(valid, 0, 0), std::nullopt},
        {"NotAStringDescriptor", PatchByte(valid, 1, 0x02), std::nullopt},
        {"OtherSignature", PatchByte(valid, 2 + 2 * 4, '2'), std::nullopt},
        {"AsciiSignature", asciiSignature, std::nullopt},
        {"NoBytes", {}, std::nullopt},
    };
}

INSTANTIATE_TEST_SUITE_P(Os10, Os10StringVendorCode, testing::ValuesIn(StringDescriptorCases()),
                         [](const auto &info) { return info.param.name; });

// --- Which interface carries a GUID ---

struct PlacementCase {
    std::string name;
    Bytes set;
    std::vector<std::pair<std::string, uint8_t>> expected; // GUID and interface, fallback 0
};

void PrintTo(const PlacementCase &c, std::ostream *os) {
    *os << c.name;
}

class Os20Placement : public testing::TestWithParam<PlacementCase> {};

TEST_P(Os20Placement, GivesEachGuidTheInterfaceOfItsFunction) {
    const PlacementCase &c = GetParam();
    const Os20Features features = ParseOs20Features(c.set.data(), c.set.size());
    std::vector<std::pair<std::string, uint8_t>> placed;
    for (const InterfaceGuid &guid : Os20InterfaceGuids(features, 0)) {
        placed.emplace_back(guid.guid, guid.interfaceNumber);
    }
    EXPECT_EQ(placed, c.expected);
}

std::vector<PlacementCase> PlacementCases() {
    const Bytes winUsb = Os20CompatibleId("WINUSB");
    const Bytes guidsA = Os20InterfaceGuids({kGuidA});
    const Bytes guidsB = Os20InterfaceGuids({kGuidB});
    // A CDC function first, the WinUSB function on interface 2, as composite devices have it.
    const Bytes composite =
        Os20ConfigurationSubset(0, Os20FunctionSubset(2, Concat({winUsb, guidsA})));
    const size_t functionLengthOffset = kOs20SetHeaderSize + 8 + 6;
    const size_t configurationLengthOffset = kOs20SetHeaderSize + 6;
    return {
        {"DeviceLevelOnTheFirstInterface",
         Os20DescriptorSet(Concat({winUsb, guidsA})),
         {{kGuidA, 0}}},
        {"FunctionSubsetOnItsFirstInterface", Os20DescriptorSet(composite), {{kGuidA, 2}}},
        {"DeviceLevelOnTheWinUsbFunction",
         Os20DescriptorSet(
             Concat({guidsB, Os20ConfigurationSubset(0, Os20FunctionSubset(3, winUsb))})),
         {{kGuidB, 3}}},
        {"FunctionWithoutCompatibleIdStillNamesItsInterface",
         Os20DescriptorSet(Os20ConfigurationSubset(
             0, Concat({Os20FunctionSubset(1, guidsA), Os20FunctionSubset(4, guidsB)}))),
         {{kGuidA, 1}, {kGuidB, 4}}},
        // After a function's last feature the configuration's own follow.
        {"ConfigurationLevelAfterAFunction",
         Os20DescriptorSet(Os20ConfigurationSubset(
             0, Concat({Os20FunctionSubset(2, Concat({winUsb, guidsA})), guidsB}))),
         {{kGuidA, 2}, {kGuidB, 2}}},
        // Lengths that reach past the set keep the function's features in it.
        {"SubsetLengthsPastTheSet",
         PatchLe16(PatchLe16(Os20DescriptorSet(composite), functionLengthOffset, 0x0800),
                   configurationLengthOffset, 0x1000),
         {{kGuidA, 2}}},
        // A function that claims no content gives what follows to the configuration.
        {"FunctionLengthOfItsHeaderOnly",
         PatchLe16(Os20DescriptorSet(composite), functionLengthOffset, 8),
         {{kGuidA, 0}}},
        {"NoSet", guidsA, {}},
    };
}

INSTANTIATE_TEST_SUITE_P(Os20, Os20Placement, testing::ValuesIn(PlacementCases()),
                         [](const auto &info) { return info.param.name; });

TEST(Os20Features, AWinUsbCompatibleIdCountsOnlyInsideAFunction) {
    const Bytes set = Os20DescriptorSet(Concat(
        {Os20CompatibleId("WINUSB"),
         Os20ConfigurationSubset(0, Concat({Os20FunctionSubset(1, Os20CompatibleId("WINUSB")),
                                            Os20FunctionSubset(3, Os20CompatibleId("WINUSBX")),
                                            Os20FunctionSubset(5, Os20CompatibleId("WINUSB"))}))}));
    const Os20Features features = ParseOs20Features(set.data(), set.size());
    EXPECT_TRUE(features.isSet);
    EXPECT_EQ(features.winUsbFunctions, (std::vector<uint8_t>{1, 5}));
}

TEST(Os10CompatIds, ListsEachFunctionWithItsCompatibleId) {
    const Bytes compat = Os10ExtendedCompatId({{0, ""}, {2, "WINUSB"}, {4, "RNDIS"}});
    const std::vector<Os10Function> functions = ParseOs10CompatIds(compat.data(), compat.size());
    ASSERT_EQ(functions.size(), 3u);
    EXPECT_EQ(functions[1].firstInterface, 2);
    EXPECT_EQ(functions[1].compatibleId, "WINUSB");
    EXPECT_EQ(functions[2].compatibleId, "RNDIS");
    EXPECT_EQ(Os10WinUsbInterfaces(functions, 0), (std::vector<uint8_t>{2}));

    // A count far above what the descriptor holds stops at its end.
    const Bytes huge = PatchByte(Os10ExtendedCompatId({{0, "WINUSB"}}), 8, 255);
    EXPECT_EQ(ParseOs10CompatIds(huge.data(), huge.size()).size(), 1u);
    // dwLength that claims less than the sections keeps only those it covers.
    const Bytes shortLength = PatchLe32(compat, 0, kOs10CompatHeaderSize + 24);
    EXPECT_EQ(ParseOs10CompatIds(shortLength.data(), shortLength.size()).size(), 1u);
    // The extended properties descriptor is no compat ID descriptor.
    const Bytes properties = Os10ExtendedProperties({});
    EXPECT_TRUE(ParseOs10CompatIds(properties.data(), properties.size()).empty());
}

TEST(Os10CompatIds, WithoutAWinUsbFunctionTheFirstInterfaceIsAsked) {
    EXPECT_EQ(Os10WinUsbInterfaces({}, 0), (std::vector<uint8_t>{0}));
    EXPECT_EQ(Os10WinUsbInterfaces({{0, "CDC"}, {1, ""}}, 1), (std::vector<uint8_t>{1}));
    EXPECT_EQ(Os10WinUsbInterfaces({{3, "WINUSB"}, {1, "WINUSB"}, {3, "WINUSB"}}, 0),
              (std::vector<uint8_t>{3, 1}));
}

TEST(Os10FeatureHeader, ReadsLengthAndIndex) {
    const Bytes compat = Os10ExtendedCompatId({{0, "WINUSB"}});
    const auto header = ParseOs10FeatureHeader(compat.data(), compat.size());
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->length, 40u);
    EXPECT_EQ(header->index, kOs10ExtendedCompatIdIndex);
    EXPECT_FALSE(ParseOs10FeatureHeader(compat.data(), 9).has_value());
}

// --- Every valid fixture cut short ---

// A short read keeps only whole descriptors, so a prefix of the bytes yields a prefix of the
// result: never a GUID cut short, never one that the full bytes do not hold.
TEST(TruncatedFixtures, YieldAPrefixOfTheFullResult) {
    for (const Fixture &fixture : ValidFixtures()) {
        if (fixture.parser == Parser::GuidText) {
            continue;
        }
        SCOPED_TRACE(fixture.name);
        const auto parse = [&](const Bytes &bytes) -> Guids {
            switch (fixture.parser) {
            case Parser::Os20PlatformCapability:
                return {Describe(FindOs20PlatformCapability(bytes.data(), bytes.size()))};
            case Parser::Os20DescriptorSet:
                return ParseOs20DeviceInterfaceGuids(bytes.data(), bytes.size());
            case Parser::Os10StringDescriptor: {
                const auto code = ParseOs10StringDescriptor(bytes.data(), bytes.size());
                return {code ? std::to_string(*code) : "none"};
            }
            case Parser::Os10ExtendedProperties:
                return ParseOs10ExtendedPropertyGuids(bytes.data(), bytes.size());
            case Parser::Os10CompatIds: {
                Guids functions;
                for (const Os10Function &function :
                     ParseOs10CompatIds(bytes.data(), bytes.size())) {
                    functions.push_back(std::to_string(function.firstInterface) + " " +
                                        function.compatibleId);
                }
                return functions;
            }
            case Parser::GuidText:
                break;
            }
            return {};
        };
        const Guids full = parse(fixture.bytes);
        ASSERT_FALSE(full.empty() || full.front() == "none");
        const bool singleValue = fixture.parser == Parser::Os20PlatformCapability ||
                                 fixture.parser == Parser::Os10StringDescriptor;
        for (size_t length = 0; length < fixture.bytes.size(); ++length) {
            // An exactly sized copy, so that a sanitizer sees any read past the end.
            const Guids shortened = parse(Prefix(fixture.bytes, length));
            if (singleValue) {
                EXPECT_TRUE(shortened.front() == "none" || shortened == full)
                    << "length " << length << ": " << shortened.front();
            } else {
                ASSERT_LE(shortened.size(), full.size()) << "length " << length;
                EXPECT_EQ(shortened, Guids(full.begin(), full.begin() + shortened.size()))
                    << "length " << length;
            }
        }
    }
}

// --- GUID text ---

struct GuidTextCase {
    std::string a;
    std::string b;
    bool equal;
};

void PrintTo(const GuidTextCase &c, std::ostream *os) {
    *os << '"' << c.a << "\" vs \"" << c.b << '"';
}

class GuidText : public testing::TestWithParam<GuidTextCase> {};

TEST_P(GuidText, EqualsOnlyTheSameWellFormedGuid) {
    const GuidTextCase &c = GetParam();
    EXPECT_EQ(GuidTextEquals(c.a, c.b), c.equal);
    EXPECT_EQ(GuidTextEquals(c.b, c.a), c.equal);
}

const char kLower[] = "{12345678-abcd-1234-abcd-fedcba987654}";
const char kBare[] = "12345678-ABCD-1234-ABCD-FEDCBA987654";

INSTANTIATE_TEST_SUITE_P(
    Cases, GuidText,
    testing::Values(GuidTextCase{"{12345678-abcd-1234-ABCD-fedcba987654}", kBare, true},
                    GuidTextCase{kLower, "{12345678-ABCD-1234-ABCD-FEDCBA987654}", true},
                    GuidTextCase{kBare, kBare, true},
                    GuidTextCase{kBare, "12345678-ABCD-1234-ABCD-FEDCBA987655", false},
                    GuidTextCase{kBare, "02345678-ABCD-1234-ABCD-FEDCBA987654", false},
                    GuidTextCase{"{12345678-ABCD-1234-ABCD-FEDCBA987654", kBare, false},
                    GuidTextCase{"12345678-ABCD-1234-ABCD-FEDCBA987654}", kBare, false},
                    GuidTextCase{"}12345678-ABCD-1234-ABCD-FEDCBA987654{", kBare, false},
                    GuidTextCase{"(12345678-ABCD-1234-ABCD-FEDCBA987654)", kBare, false},
                    GuidTextCase{"1234567-8ABCD-1234-ABCD-FEDCBA987654",
                                 "1234567-8ABCD-1234-ABCD-FEDCBA987654", false},
                    GuidTextCase{"12345678ABCD1234ABCDFEDCBA987654",
                                 "12345678ABCD1234ABCDFEDCBA987654", false},
                    GuidTextCase{"12345678-ABCD-1234-ABCD-FEDCBA98765G",
                                 "12345678-ABCD-1234-ABCD-FEDCBA98765G", false},
                    GuidTextCase{"12345678-ABCD-1234-ABCD--EDCBA987654",
                                 "12345678-ABCD-1234-ABCD--EDCBA987654", false},
                    GuidTextCase{" 12345678-ABCD-1234-ABCD-FEDCBA987654", kBare, false},
                    GuidTextCase{std::string(kBare) + '\0', kBare, false},
                    GuidTextCase{"not-a-guid", "not-a-guid", false}, GuidTextCase{"", "", false}));

} // namespace
