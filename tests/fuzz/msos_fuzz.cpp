// libFuzzer target for the MS OS descriptor parsers. The first byte picks the parser, the rest
// is the device's data; besides the sanitizers it checks what every parser promises of its result.
#include "msos_descriptors.h"
#include "msos_fixtures.h"

#include <cstdlib>
#include <string_view>

namespace {

using namespace MsOsDescriptors;

void Require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

void CheckGuids(const std::vector<std::string> &guids) {
    for (const std::string &guid : guids) {
        Require(IsWellFormedGuidText(guid));
        Require(GuidTextEquals(guid, guid));
    }
}

void CheckCapability(const uint8_t *data, size_t size) {
    const auto newest = FindOs20PlatformCapability(data, size);
    const auto upToWindows81 = FindOs20PlatformCapability(data, size, kWindows81Version);
    if (newest) {
        Require(newest->descriptorSetLength >= 10);
    }
    if (upToWindows81) {
        Require(upToWindows81->windowsVersion <= kWindows81Version);
        Require(newest && newest->windowsVersion >= upToWindows81->windowsVersion);
    }
}

// The scoped parse finds the same GUIDs, and gives each one an interface.
void CheckOs20Features(const uint8_t *data, size_t size) {
    const Os20Features features = ParseOs20Features(data, size);
    const std::vector<std::string> guids = ParseOs20DeviceInterfaceGuids(data, size);
    Require(features.guids.size() == guids.size());
    const std::vector<InterfaceGuid> placed = Os20InterfaceGuids(features, 0);
    Require(placed.size() == guids.size());
    for (size_t index = 0; index < guids.size(); ++index) {
        Require(features.guids[index].guid == guids[index]);
        Require(placed[index].guid == guids[index]);
    }
    Require(features.isSet || (guids.empty() && features.winUsbFunctions.empty()));
}

void CheckCompatIds(const uint8_t *data, size_t size) {
    const std::vector<Os10Function> functions = ParseOs10CompatIds(data, size);
    Require(functions.size() <= size / 24);
    for (const Os10Function &function : functions) {
        Require(function.compatibleId.size() <= 8);
    }
    Require(!Os10WinUsbInterfaces(functions, 0).empty());
}

// Two texts separated by the first newline.
void CheckGuidText(const uint8_t *data, size_t size) {
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    const size_t newline = input.find('\n');
    const std::string_view a = input.substr(0, newline);
    const std::string_view b =
        newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
    const bool equal = GuidTextEquals(a, b);
    Require(equal == GuidTextEquals(b, a));
    Require(!equal || (IsWellFormedGuidText(a) && IsWellFormedGuidText(b)));
    Require(GuidTextEquals(a, a) == IsWellFormedGuidText(a));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    using MsOsFixtures::Parser;
    const auto parser = static_cast<Parser>(data[0] % MsOsFixtures::kParserCount);
    // The rest ends where libFuzzer's buffer ends, so AddressSanitizer sees any overread.
    const uint8_t *body = data + 1;
    const size_t bodySize = size - 1;
    switch (parser) {
    case Parser::Os20PlatformCapability:
        CheckCapability(body, bodySize);
        break;
    case Parser::Os20DescriptorSet:
        CheckGuids(ParseOs20DeviceInterfaceGuids(body, bodySize));
        CheckOs20Features(body, bodySize);
        break;
    case Parser::Os10StringDescriptor:
        ParseOs10StringDescriptor(body, bodySize);
        break;
    case Parser::Os10ExtendedProperties:
        CheckGuids(ParseOs10ExtendedPropertyGuids(body, bodySize));
        break;
    case Parser::GuidText:
        CheckGuidText(body, bodySize);
        break;
    case Parser::Os10CompatIds:
        CheckCompatIds(body, bodySize);
        break;
    }
    return 0;
}
