// The probe's requests and what it concludes from the answers, on scripted devices: which
// descriptors it asks for, in which forms and lengths, what it falls back to when an answer is
// wrong or missing, and which interface it finds the GUID on.
#include "msos_fixtures.h"
#include "probe.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <libusb.h>

namespace {

using namespace LibusbProbe;
using namespace MsOsFixtures;
using MsOsDescriptors::InterfaceGuid;

constexpr uint8_t kOs20Code = 0x20;
constexpr uint8_t kOs10Code = 0xCD;
constexpr uint8_t kDeviceIn = 0xC0;
constexpr uint8_t kInterfaceIn = 0xC1;

using Match = std::function<bool(const ControlRequest &)>;

Bytes Prefix(const Bytes &bytes, size_t length) {
    return Bytes(bytes.begin(), bytes.begin() + std::ptrdiff_t(length));
}

Bytes PatchByte(Bytes bytes, size_t offset, uint8_t value) {
    bytes.at(offset) = value;
    return bytes;
}

Match Descriptor(uint8_t type, uint8_t index = 0) {
    return [=](const ControlRequest &r) {
        return r.requestType == 0x80 && r.request == LIBUSB_REQUEST_GET_DESCRIPTOR &&
               r.value == (type << 8 | index);
    };
}

// A vendor request; any recipient and wValue unless given.
Match Vendor(uint8_t code, uint16_t index, int requestType = -1, int value = -1) {
    return [=](const ControlRequest &r) {
        return r.request == code && r.index == index && (r.requestType & 0x60) == 0x40 &&
               (requestType < 0 || r.requestType == requestType) && (value < 0 || r.value == value);
    };
}

// Answers by the first rule that matches, with at most wLength bytes; stalls what none matches.
class ScriptedDevice final : public ControlChannel {
  public:
    ScriptedDevice &On(Match match, Bytes data) {
        return On(std::move(match), LIBUSB_SUCCESS, data);
    }
    ScriptedDevice &Fail(Match match, int error) { return On(std::move(match), error, {}); }
    // Rules added later are tried first, so a script can override a good device's answer.
    ScriptedDevice &On(Match match, int error, Bytes data) {
        rules_.insert(rules_.begin(), {std::move(match), error, std::move(data)});
        return *this;
    }

    ControlReply Read(const ControlRequest &request) override {
        asked.push_back(request);
        for (const Rule &rule : rules_) {
            if (!rule.match(request)) {
                continue;
            }
            ControlReply reply;
            if (rule.error != LIBUSB_SUCCESS) {
                reply.result = rule.error;
                return reply;
            }
            reply.bytes.assign(rule.data.begin(),
                               rule.data.begin() +
                                   std::min<size_t>(rule.data.size(), request.length));
            reply.result = int(reply.bytes.size());
            return reply;
        }
        return {LIBUSB_ERROR_PIPE, {}};
    }

    size_t CountAsked(const Match &match) const {
        return size_t(std::count_if(asked.begin(), asked.end(), match));
    }

    std::vector<ControlRequest> asked;

  private:
    struct Rule {
        Match match;
        int error;
        Bytes data;
    };
    std::vector<Rule> rules_;
};

std::string Brenvik() {
    return "{12345678-ABCD-1234-ABCD-FEDCBA987654}";
}

Bytes WinUsbSet() {
    return Os20DescriptorSet(Concat({Os20CompatibleId("WINUSB"), Os20InterfaceGuids({Brenvik()})}));
}

ScriptedDevice &WithOs20(ScriptedDevice &device, const Bytes &set, uint16_t claimedLength = 0) {
    const uint16_t length = claimedLength != 0 ? claimedLength : uint16_t(set.size());
    return device
        .On(Descriptor(LIBUSB_DT_BOS),
            BosDescriptor({Usb20ExtensionCapability(),
                           Os20PlatformCapability({{0x06030000, length, kOs20Code}})}))
        .On(Vendor(kOs20Code, 7, kDeviceIn), set);
}

Bytes GuidProperties() {
    return Os10ExtendedProperties(
        {Os10PropertySection(kRegSz, RegSz("DeviceInterfaceGUID"), RegSz(Brenvik()))});
}

ScriptedDevice &WithOs10(ScriptedDevice &device, const Bytes &compat, const Bytes &properties) {
    return device.On(Descriptor(LIBUSB_DT_STRING, 0xEE), Os10StringDescriptor(kOs10Code))
        .On(Vendor(kOs10Code, 4, kDeviceIn), compat)
        .On(Vendor(kOs10Code, 5), properties);
}

ScriptedDevice &WithOs10(ScriptedDevice &device) {
    return WithOs10(device, Os10ExtendedCompatId({{0, "WINUSB"}}), GuidProperties());
}

std::vector<std::pair<std::string, uint8_t>> Found(ScriptedDevice &device, uint16_t bcdUsb) {
    std::vector<std::pair<std::string, uint8_t>> found;
    for (const InterfaceGuid &guid : ReadInterfaceGuids(device, bcdUsb, 0)) {
        found.emplace_back(guid.guid, guid.interfaceNumber);
    }
    return found;
}

using Placed = std::vector<std::pair<std::string, uint8_t>>;

TEST(LibusbProbe, ReadsTheOs20SetAsTheBosNamesIt) {
    ScriptedDevice device;
    WithOs20(device, WinUsbSet());
    EXPECT_EQ(Found(device, 0x0210), (Placed{{Brenvik(), 0}}));
    ASSERT_EQ(device.asked.size(), 3u);
    EXPECT_EQ(device.asked[0].length, 5);
    EXPECT_EQ(device.asked[1].length, 5 + 7 + 28);
    EXPECT_EQ(device.asked[2].length, WinUsbSet().size());
}

TEST(LibusbProbe, UsbTwoPointZeroDevicesAreNotAskedForABos) {
    ScriptedDevice device;
    WithOs10(WithOs20(device, WinUsbSet()));
    EXPECT_EQ(Found(device, 0x0200), (Placed{{Brenvik(), 0}}));
    EXPECT_EQ(device.CountAsked(Descriptor(LIBUSB_DT_BOS)), 0u);
}

TEST(LibusbProbe, ACompositeDevicesGuidIsOnItsFunctionsInterface) {
    ScriptedDevice os20;
    WithOs20(os20, Os20DescriptorSet(Os20ConfigurationSubset(
                       0, Os20FunctionSubset(2, Concat({Os20CompatibleId("WINUSB"),
                                                        Os20InterfaceGuids({Brenvik()})})))));
    EXPECT_EQ(Found(os20, 0x0210), (Placed{{Brenvik(), 2}}));

    // MS OS 1.0: only interface 2, the WINUSB one, is asked for its properties.
    ScriptedDevice os10;
    WithOs10(os10, Os10ExtendedCompatId({{0, ""}, {2, "WINUSB"}}), GuidProperties());
    EXPECT_EQ(Found(os10, 0x0200), (Placed{{Brenvik(), 2}}));
    EXPECT_EQ(os10.CountAsked(Vendor(kOs10Code, 5, kInterfaceIn, 2)), 2u);
    EXPECT_EQ(os10.CountAsked(Vendor(kOs10Code, 5, -1, 0)), 0u);
}

TEST(LibusbProbe, TriesEachFormOfThePropertiesRequest) {
    const struct {
        const char *name;
        Match answered;
    } cases[] = {
        {"interface request", Vendor(kOs10Code, 5, kInterfaceIn, 2)},
        {"device request", Vendor(kOs10Code, 5, kDeviceIn, 2)},
        {"interface number in the high byte", Vendor(kOs10Code, 5, kInterfaceIn, 0x0200)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDevice device;
        // Every other vendor request gets the compat ID descriptor, as some firmware does.
        const Bytes compat = Os10ExtendedCompatId({{0, "CDC"}, {2, "WINUSB"}});
        device.On(Descriptor(LIBUSB_DT_STRING, 0xEE), Os10StringDescriptor(kOs10Code))
            .On(Vendor(kOs10Code, 4), compat)
            .On(Vendor(kOs10Code, 5), compat)
            .On(c.answered, GuidProperties());
        EXPECT_EQ(Found(device, 0x0200), (Placed{{Brenvik(), 2}}));
    }
}

TEST(LibusbProbe, AnOs20SetThatCannotBeReadFallsBackToOs10) {
    const struct {
        const char *name;
        int error;
        Bytes data;
    } cases[] = {
        {"stall", LIBUSB_ERROR_PIPE, {}},
        {"time-out", LIBUSB_ERROR_TIMEOUT, {}},
        {"no set header", LIBUSB_SUCCESS, Bytes(20, 0)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDevice device;
        WithOs10(WithOs20(device, WinUsbSet())).On(Vendor(kOs20Code, 7), c.error, c.data);
        EXPECT_EQ(Found(device, 0x0210), (Placed{{Brenvik(), 0}}));
    }
    // A set that is read and names no GUID is the answer: Windows reads nothing else then.
    ScriptedDevice device;
    WithOs10(WithOs20(device, Os20DescriptorSet(Os20CompatibleId("WINUSB"))));
    EXPECT_EQ(Found(device, 0x0210), Placed{});
    EXPECT_EQ(device.CountAsked(Descriptor(LIBUSB_DT_STRING, 0xEE)), 0u);
}

TEST(LibusbProbe, AsksForWhatTheDescriptorsClaimAndParsesWhatCame) {
    // The capability claims 0xFFFF for a 162-byte set.
    ScriptedDevice claimsFfff;
    WithOs20(claimsFfff, WinUsbSet(), 0xFFFF);
    EXPECT_EQ(Found(claimsFfff, 0x0210), (Placed{{Brenvik(), 0}}));
    EXPECT_EQ(claimsFfff.asked.back().length, 0xFFFF);

    // A valid set one byte longer than a page, its GUID at the end.
    const Bytes tail = Concat({Os20CompatibleId("WINUSB"), Os20InterfaceGuids({Brenvik()})});
    const auto padded = [&](size_t padding) {
        return Os20DescriptorSet(
            Concat({Os20RegistryProperty(kRegBinary, RegSz("Padding"), Bytes(padding, 0)), tail}));
    };
    const Bytes large = padded(4097 - padded(0).size());
    ASSERT_EQ(large.size(), 4097u);
    ScriptedDevice longSet;
    WithOs20(longSet, large);
    EXPECT_EQ(Found(longSet, 0x0210), (Placed{{Brenvik(), 0}}));
    EXPECT_EQ(longSet.asked.back().length, 4097);

    // MS OS 1.0 properties whose header claims 0x10000 bytes: wLength holds at most 0xFFFF.
    ScriptedDevice claims64k;
    WithOs10(claims64k, Os10ExtendedCompatId({{0, "WINUSB"}}),
             PatchLe32(GuidProperties(), 0, 0x10000));
    EXPECT_EQ(Found(claims64k, 0x0200), (Placed{{Brenvik(), 0}}));
    EXPECT_EQ(claims64k.asked.back().length, 0xFFFF);
}

TEST(LibusbProbe, MalformedOs10AnswersNameNothing) {
    const struct {
        const char *name;
        Match match;
        Bytes data;
    } cases[] = {
        {"string 0xEE without its vendor code", Descriptor(LIBUSB_DT_STRING, 0xEE),
         Prefix(Os10StringDescriptor(kOs10Code), 16)},
        {"string 0xEE of another signature", Descriptor(LIBUSB_DT_STRING, 0xEE),
         PatchByte(Os10StringDescriptor(kOs10Code), 14, '2')},
        {"properties that are a compat ID", Vendor(kOs10Code, 5),
         Os10ExtendedCompatId({{0, "WINUSB"}})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDevice device;
        WithOs10(device).On(c.match, c.data);
        EXPECT_EQ(Found(device, 0x0200), Placed{});
    }
}

TEST(LibusbProbe, ACompatIdThatCannotBeReadLeavesTheFirstInterface) {
    ScriptedDevice device;
    WithOs10(device).Fail(Vendor(kOs10Code, 4), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(ReadInterfaceGuids(device, 0x0200, 1).size(), 1u);
    EXPECT_EQ(ReadInterfaceGuids(device, 0x0200, 1)[0].interfaceNumber, 1);
}

TEST(LibusbProbeBudget, BoundsEachRequestAndTheWholeProbe) {
    using std::chrono::microseconds;
    using std::chrono::milliseconds;
    const ProbeBudget::Clock::time_point start{};
    const ProbeBudget budget(start);
    EXPECT_EQ(budget.TimeoutMs(start), kControlTimeoutMs);
    EXPECT_GE(kControlTimeoutMs, 500u); // USB 2.0's limit for a data stage
    EXPECT_EQ(budget.TimeoutMs(start + milliseconds(kProbeBoundMs - kControlTimeoutMs)),
              kControlTimeoutMs);
    EXPECT_EQ(budget.TimeoutMs(start + milliseconds(1000)), kProbeBoundMs - 1000);
    EXPECT_EQ(budget.TimeoutMs(start + milliseconds(kProbeBoundMs) - microseconds(300)), 1u);
    EXPECT_EQ(budget.TimeoutMs(start + milliseconds(kProbeBoundMs)), 0u);
    EXPECT_EQ(budget.TimeoutMs(start + milliseconds(kProbeBoundMs + 1)), 0u);
}

} // namespace
