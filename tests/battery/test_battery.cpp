// The battery on the simulated device, healthy and with one firmware bug at a time: each bug
// fails its own case and no other, and the battery goes on past it.
#include "battery.h"
#include "fixtures.h"
#include "misbehaving_backend.h"
#include "usb_requests.h"

#include <map>
#include <set>

namespace {

using namespace UsbRequest;

class BatteryTest : public ::testing::Test {
  protected:
    void SetUp() override { previous_ = Platform::InstallBackend(nullptr); }
    void TearDown() override {
        ReleaseDevice(usbDeviceState);
        Platform::InstallBackend(std::move(previous_));
    }

    MisbehavingBackend &Plug(SimulatedDeviceSettings settings = SimulatedDeviceSettings()) {
        auto backend = std::make_unique<MisbehavingBackend>(settings);
        MisbehavingBackend &plugged = *backend;
        Platform::InstallBackend(std::move(backend));
        usbDeviceState = InitialUsbDeviceState();
        return plugged;
    }

    static bool Open() {
        OpenOptions options;
        options.transferTimeoutMs = 200;
        return OpenDeviceSequence(usbDeviceState, DiscardView, UsbLogSink(), options) == 1;
    }

    std::map<std::string, CaseOutcome> Run(std::vector<std::string> cases = {},
                                           ProtocolCapabilities capabilities = {}) {
        BatteryPlan plan;
        plan.cases = std::move(cases);
        plan.capabilities = capabilities;
        plan.open = Open;
        const SteadyClock clock;
        std::map<std::string, CaseOutcome> byName;
        for (const CaseOutcome &outcome :
             RunBattery(usbDeviceState, plan, clock, UsbLogSink(), nullptr)) {
            byName[outcome.name] = outcome;
        }
        return byName;
    }

  private:
    std::unique_ptr<UsbBackend> previous_;
};

std::string Describe(const CaseOutcome &outcome) {
    return outcome.name + ": " + VerdictName(outcome.verdict) + " " + outcome.seen + " / " +
           outcome.expected + " / " + outcome.reason;
}

// The cases a classic device cannot run, and why.
const std::set<std::string> kNeedProtocolVersion2 = {"control-readback", "packet-boundaries-odd"};

void ExpectOnly(const std::map<std::string, CaseOutcome> &outcomes, const std::string &failing,
                Verdict verdict) {
    EXPECT_EQ(outcomes.size(), BatteryCases().size());
    for (const auto &[name, outcome] : outcomes) {
        const Verdict expected = name == failing                     ? verdict
                                 : kNeedProtocolVersion2.count(name) ? Verdict::NotRun
                                                                     : Verdict::Pass;
        EXPECT_EQ(outcome.verdict, expected) << Describe(outcome);
    }
}

TEST_F(BatteryTest, AHealthyDevicePassesEveryCaseItCanRunAtEachSpeed) {
    for (const auto speed :
         {SimulatedDeviceSettings::Speed::Full, SimulatedDeviceSettings::Speed::High,
          SimulatedDeviceSettings::Speed::Super}) {
        SCOPED_TRACE(int(speed));
        SimulatedDeviceSettings settings;
        settings.speed = speed;
        settings.timing = SimulatedDeviceSettings::Timing::None;
        Plug(settings);
        const auto outcomes = Run();
        ExpectOnly(outcomes, "", Verdict::Pass);
        for (const std::string &name : kNeedProtocolVersion2) {
            EXPECT_EQ(outcomes.at(name).reason, ClassicOnlyReason());
        }
        EXPECT_TRUE(BatteryPassed({outcomes.at("descriptors"), outcomes.at("control-readback")}));
        ReleaseDevice(usbDeviceState);
    }
}

// The device's answer to INFO decides what runs; a classic device gets no vendor request but INFO,
// a gadget-zero device none but its own control write and read. String 0xEE's vendor code is
// sent only to a device that names it, whatever it speaks.
TEST_F(BatteryTest, WhatTheDeviceSpeaksDecidesWhatRunsAndWhatItIsSent) {
    using Protocol = SimulatedDeviceSettings::Protocol;
    using Os = SimulatedDeviceSettings::MicrosoftOs;
    const std::set<std::string> classicCommands = {"halt", "toggle", "cancellation",
                                                   "packet-boundaries", "packet-boundaries-odd"};
    const struct {
        Protocol protocol;
        Os microsoftOs;
        bool gadgetZero;
        std::set<std::string> notRun;
        std::set<UCHAR> vendorRequests;
    } devices[] = {
        {Protocol::Brenvik, Os::None, false, {}, {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5}},
        {Protocol::Classic, Os::None, false, kNeedProtocolVersion2, {0xB0}},
        {Protocol::Zero, Os::None, true, classicCommands, {0x5b, 0x5c}},
        {Protocol::Brenvik, Os::WinUsb, false, {}, {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xCD}},
        {Protocol::Classic, Os::WinUsb, false, kNeedProtocolVersion2, {0xB0, 0xCD}},
        {Protocol::Zero, Os::WinUsb, true, classicCommands, {0x5b, 0x5c, 0xCD}},
    };
    for (const auto &device : devices) {
        SCOPED_TRACE(std::to_string(int(device.protocol)) + " " +
                     std::to_string(int(device.microsoftOs)));
        SimulatedDeviceSettings settings;
        settings.timing = SimulatedDeviceSettings::Timing::None;
        settings.protocol = device.protocol;
        settings.microsoftOs = device.microsoftOs;
        auto sent = std::make_shared<std::set<UCHAR>>();
        Plug(settings).control = [sent](const ControlCall &call) -> std::optional<BOOL> {
            if ((call.setup.RequestType & 0x60) == 0x40) {
                sent->insert(call.setup.Request);
            }
            return std::nullopt;
        };
        ASSERT_TRUE(Open());
        const ProtocolCapabilities capabilities =
            DiscoverCapabilities(usbDeviceState, device.gadgetZero);
        EXPECT_EQ(capabilities.protocolVersion2, device.protocol == Protocol::Brenvik);
        const auto outcomes = Run({}, capabilities);
        EXPECT_EQ(outcomes.size(), BatteryCases().size());
        for (const auto &[name, outcome] : outcomes) {
            EXPECT_EQ(outcome.verdict, device.notRun.count(name) ? Verdict::NotRun : Verdict::Pass)
                << Describe(outcome);
        }
        EXPECT_EQ(*sent, device.vendorRequests);
        ReleaseDevice(usbDeviceState);
    }
}

// A read-back that differs from what was written, and a version 2 device from before STORE:
// control-readback fails on the one, is not-run on the other, and nothing else changes.
TEST_F(BatteryTest, ControlReadBackFailsOnADifferingReadBackAndNeedsStore) {
    SimulatedDeviceSettings settings;
    settings.timing = SimulatedDeviceSettings::Timing::None;
    settings.protocol = SimulatedDeviceSettings::Protocol::Brenvik;
    settings.fault = SimulatedDeviceSettings::Fault::ReadBackBad;
    settings.faultAfterExchanges = 2;
    Plug(settings);
    ASSERT_TRUE(Open());
    ProtocolCapabilities capabilities = DiscoverCapabilities(usbDeviceState, false);
    auto outcomes = Run({}, capabilities);
    for (const auto &[name, outcome] : outcomes) {
        EXPECT_EQ(outcome.verdict, name == "control-readback" ? Verdict::Fail : Verdict::Pass)
            << Describe(outcome);
    }
    // The third read-back is of one whole packet, whose first byte (0 * 7 + 64) comes inverted.
    EXPECT_EQ(outcomes.at("control-readback").seen,
              "the read-back of 64 bytes brought 64 bytes: byte 0 is 0xbf, 0x40 was written");
    ReleaseDevice(usbDeviceState);

    capabilities.requests = 0;
    outcomes = Run({"control-readback"}, capabilities);
    EXPECT_EQ(outcomes.at("control-readback").verdict, Verdict::NotRun);
    EXPECT_NE(outcomes.at("control-readback").reason.find("without STORE"), std::string::npos);
}

// The feature descriptors that string 0xEE's vendor code reads, asked as Windows asks them at
// first plug; each disagreement fails descriptors alone, saying what it found.
TEST_F(BatteryTest, MicrosoftOsFeatureDescriptorsMustGiveTheClaimedInterfaceWinUsbAndTheClass) {
    using Os = SimulatedDeviceSettings::MicrosoftOs;
    const std::string guid = GuidText(kBrenvikInterfaceClassGuid);
    const struct {
        Os os;
        Verdict verdict;
        std::string seenOrNote;
        size_t requests; // of the vendor code: each read is a header, then the whole
    } devices[] = {
        {Os::WinUsb, Verdict::Pass,
         "interface 0: compatible ID WINUSB, DeviceInterfaceGUID " + guid, 4},
        {Os::NoProperties, Verdict::Pass,
         "interface 0: compatible ID WINUSB, no extended properties (vendor request 0xcd, wIndex 5 "
         "stalled)",
         3},
        {Os::NotWinUsb, Verdict::Fail,
         "the extended compat ID gives interface 0 compatible ID \"\"", 2},
        {Os::OtherGuid, Verdict::Fail,
         "the extended properties of interface 0 name {87654321-DCBA-4321-DCBA-EFCDAB896745}", 4},
    };
    for (const auto &device : devices) {
        SCOPED_TRACE(device.seenOrNote);
        SimulatedDeviceSettings settings;
        settings.timing = SimulatedDeviceSettings::Timing::None;
        settings.microsoftOs = device.os;
        auto sent = std::make_shared<std::vector<WINUSB_SETUP_PACKET>>();
        Plug(settings).control = [sent](const ControlCall &call) -> std::optional<BOOL> {
            if ((call.setup.RequestType & kTypeMask) == kTypeVendor && call.setup.Request == 0xCD) {
                sent->push_back(call.setup);
            }
            return std::nullopt;
        };
        const CaseOutcome outcome = Run({"descriptors"}).at("descriptors");
        EXPECT_EQ(outcome.verdict, device.verdict) << Describe(outcome);
        if (device.verdict == Verdict::Pass) {
            EXPECT_EQ(outcome.notes.back(), device.seenOrNote);
        } else {
            EXPECT_EQ(outcome.seen, device.seenOrNote);
        }
        // No properties are asked of an interface that is not WinUSB's.
        const auto fields = [](const WINUSB_SETUP_PACKET &setup) {
            return std::vector<int>({setup.RequestType, setup.Value, setup.Index, setup.Length});
        };
        ASSERT_EQ(sent->size(), device.requests);
        EXPECT_EQ(fields((*sent)[0]), std::vector<int>({0xC0, 0, 4, 16}));
        if (sent->size() > 2) {
            EXPECT_EQ(fields((*sent)[2]), std::vector<int>({0xC1, 0, 5, 10}));
        }
        ReleaseDevice(usbDeviceState);
    }
}

// A command that the abort counted as not sent but the device took would leave a reply owed,
// which the next case would read as its own.
TEST_F(BatteryTest, CancellingAFullQueueOnTheTimedBusLosesAndDoublesNothing) {
    Plug();
    const auto outcomes = Run({"cancellation", "packet-boundaries"});
    ASSERT_EQ(outcomes.size(), 2u);
    for (const auto &[name, outcome] : outcomes) {
        EXPECT_EQ(outcome.verdict, Verdict::Pass) << Describe(outcome);
    }
}

bool Is(const ControlCall &call, UCHAR request, UCHAR recipient) {
    return call.setup.Request == request && (call.setup.RequestType & kRecipientMask) == recipient;
}

BOOL Stalls() {
    Platform::SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
}

TEST_F(BatteryTest, EachFirmwareBugFailsItsOwnCaseAndTheBatteryGoesOn) {
    const struct {
        const char *bug;
        const char *failing;
        Verdict verdict;
        std::function<void(MisbehavingBackend &)> script;
    } bugs[] = {
        {"SET_FEATURE(ENDPOINT_HALT) accepted and ignored", "halt", Verdict::Fail,
         [](MisbehavingBackend &device) {
             device.control = [](const ControlCall &call) -> std::optional<BOOL> {
                 if (Is(call, kSetFeature, kRecipientEndpoint)) {
                     return TRUE;
                 }
                 return std::nullopt;
             };
         }},
        {"a halt that CLEAR_FEATURE never clears", "halt", Verdict::Fail,
         [](MisbehavingBackend &device) {
             device.control = [](const ControlCall &call) -> std::optional<BOOL> {
                 if (Is(call, kClearFeature, kRecipientEndpoint)) {
                     return TRUE;
                 }
                 return std::nullopt;
             };
         }},
        {"64-byte bulk packets at high speed", "descriptors", Verdict::Fail,
         [](MisbehavingBackend &device) {
             device.after = [](const ControlCall &call) {
                 if (call.setup.Request == kGetDescriptor &&
                     call.setup.Value >> 8 == kConfigurationDescriptor) {
                     for (const ULONG at : {22u, 29u}) { // wMaxPacketSize of both endpoints
                         if (at < *call.transferred) {
                             call.buffer[at] = 64;
                         }
                         if (at + 1 < *call.transferred) {
                             call.buffer[at + 1] = 0;
                         }
                     }
                 }
             };
         }},
        {"no device qualifier at high speed", "descriptors", Verdict::Fail,
         [](MisbehavingBackend &device) {
             device.control = [](const ControlCall &call) -> std::optional<BOOL> {
                 if (call.setup.Request == kGetDescriptor &&
                     call.setup.Value >> 8 == kDeviceQualifierDescriptor) {
                     return Stalls();
                 }
                 return std::nullopt;
             };
         }},
        {"GET_STATUS of the device never answered", "control-status", Verdict::Hung,
         [](MisbehavingBackend &device) {
             device.control = [](const ControlCall &call) -> std::optional<BOOL> {
                 if (Is(call, kGetStatus, kRecipientDevice)) {
                     Platform::SetLastError(ERROR_SEM_TIMEOUT);
                     return FALSE;
                 }
                 return std::nullopt;
             };
         }},
        {"a data toggle that CLEAR_FEATURE does not reset", "toggle", Verdict::Fail,
         [](MisbehavingBackend &device) {
             auto halted = std::make_shared<std::set<USHORT>>();
             device.control = [halted, &device](const ControlCall &call) -> std::optional<BOOL> {
                 if (Is(call, kSetFeature, kRecipientEndpoint)) {
                     halted->insert(call.setup.Index);
                 } else if (Is(call, kClearFeature, kRecipientEndpoint) &&
                            halted->erase(call.setup.Index) == 0 && call.setup.Index == 0x01) {
                     device.dropWrites = 1; // the next command looks like a repeat
                 }
                 return std::nullopt;
             };
         }},
    };
    for (const auto &bug : bugs) {
        SCOPED_TRACE(bug.bug);
        SimulatedDeviceSettings settings;
        settings.timing = SimulatedDeviceSettings::Timing::None;
        bug.script(Plug(settings));
        const auto outcomes = Run();
        ExpectOnly(outcomes, bug.failing, bug.verdict);
        EXPECT_FALSE(outcomes.at(bug.failing).seen.empty());
        ReleaseDevice(usbDeviceState);
    }
}

// A clock that jumps a minute at every reading: every case outlasts its budget.
class LeapingClock final : public MonotonicClock {
  public:
    std::chrono::nanoseconds Now() const override { return now_ += std::chrono::minutes(1); }

  private:
    mutable std::chrono::nanoseconds now_{};
};

TEST_F(BatteryTest, ACaseOverItsBudgetIsHungAndTheNextStillRunsOnTheDeviceOpenedAgain) {
    SimulatedDeviceSettings settings;
    settings.timing = SimulatedDeviceSettings::Timing::None;
    Plug(settings);
    int opens = 0;
    BatteryPlan plan;
    plan.cases = {"control-status", "halt"};
    plan.open = [&opens] {
        ++opens;
        return OpenDeviceSequence(usbDeviceState, DiscardView, UsbLogSink()) == 1;
    };
    const LeapingClock clock;
    const std::vector<CaseOutcome> outcomes =
        RunBattery(usbDeviceState, plan, clock, UsbLogSink(), nullptr);
    ASSERT_EQ(outcomes.size(), 2u);
    for (const CaseOutcome &outcome : outcomes) {
        EXPECT_EQ(outcome.verdict, Verdict::Hung) << Describe(outcome);
        EXPECT_EQ(outcome.seen, "the case outlasted its 20000 ms");
    }
    EXPECT_EQ(opens, 2);
    EXPECT_FALSE(BatteryPassed(outcomes));
}

TEST_F(BatteryTest, ADeviceThatCannotBeOpenedLeavesEveryCaseNotRun) {
    BatteryPlan plan;
    plan.open = [] { return false; };
    const SteadyClock clock;
    const std::vector<CaseOutcome> outcomes =
        RunBattery(usbDeviceState, plan, clock, UsbLogSink(), nullptr);
    ASSERT_EQ(outcomes.size(), BatteryCases().size());
    for (const CaseOutcome &outcome : outcomes) {
        EXPECT_EQ(outcome.verdict, Verdict::NotRun);
    }
    // Nothing ran, so nothing failed; the front end says the device could not be opened.
    EXPECT_TRUE(BatteryPassed(outcomes));
}

} // namespace
