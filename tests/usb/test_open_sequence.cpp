#include "fixtures.h"
#include "open_sequence.h"

#include <utility>

namespace {

class OpenSequenceTest : public FakeBackendTest {
  protected:
    BOOL Open() {
        StdoutCapture out;
        BOOL result = OpenDeviceSequence(state, CollectInto(view), usbLog);
        printed = out.text();
        return result;
    }
    QString view;
    std::string printed;
};

TEST_F(OpenSequenceTest, SuccessSetsTheLatchAndReportsFound) {
    fake().devices = FakeDevices(1);
    EXPECT_EQ(Open(), 1);
    EXPECT_EQ(view, QString::fromUtf8("找到设备\r\n"));
    EXPECT_EQ(log.messages().last(), QString::fromUtf8("找到设备"));
    EXPECT_NE(state.deviceInfoSet, nullptr);
    EXPECT_EQ(state.pipeId.pipeInId, 0x81);
    EXPECT_EQ(state.pipeId.pipeOutId, 0x01);
    EXPECT_EQ(state.deviceSpeed, HighSpeed);
    EXPECT_EQ(state.lastResult, TRUE);
    // Both pipes are bounded by the transfer time-out.
    EXPECT_EQ(fake().timeoutPolicies, (std::vector<ULONG>{kTransferTimeoutMs, kTransferTimeoutMs}));
}

TEST_F(OpenSequenceTest, SecondCallAfterSuccessMakesNoPlatformCall) {
    fake().devices = FakeDevices(1);
    ASSERT_EQ(Open(), 1);
    fake().calls.clear();
    log.clear();
    view.clear();
    EXPECT_EQ(Open(), 1);
    EXPECT_TRUE(fake().calls.empty());
    EXPECT_TRUE(log.messages().isEmpty());
    EXPECT_TRUE(view.isEmpty());
}

// Each failing step: its message, one "未找到设备" in the view, result 0, latch clear and
// nothing left open, so that the next attempt starts clean.
struct StepFailure {
    const char *name;
    void (*script)(FakeBackend &);
    const char *message;
};

const StepFailure kStepFailures[] = {
    {"list creation",
     [](FakeBackend &f) {
         f.classDevsOutcomes.push_back({FakeBackend::ClassDevsOutcome::Kind::Invalid, 5});
     },
     "获取设备句柄错误"},
    {"no device", [](FakeBackend &f) { f.devices.clear(); }, "获取WinUsb句柄错误"},
    {"device does not open",
     [](FakeBackend &f) { f.devices[0].createFileError = ERROR_ACCESS_DENIED; },
     "获取WinUsb句柄错误"},
    {"WinUsb_Initialize", [](FakeBackend &f) { f.devices[0].initializeError = ERROR_GEN_FAILURE; },
     "获取WinUsb句柄错误"},
    {"speed query", [](FakeBackend &f) { f.devices[0].speedQueryError = ERROR_GEN_FAILURE; },
     "获取GetUSBDeviceSpeed句柄错误"},
    {"pipe query", [](FakeBackend &f) { f.devices[0].pipes[1].queryFails = true; },
     "获取QueryDeviceEndpoints句柄错误"},
    // An unbounded pipe would let a silent device hold the window for ever.
    {"time-out policy", [](FakeBackend &f) { f.setPolicyError = ERROR_INVALID_PARAMETER; },
     "\"WinUsb_SetPipePolicy Error 87\""},
};

TEST_F(OpenSequenceTest, EachFailingStepReportsReleasesAndStaysClosed) {
    for (const StepFailure &failure : kStepFailures) {
        SCOPED_TRACE(failure.name);
        FakeBackend &f = fake();
        f = FakeBackend();
        f.devices = FakeDevices(1);
        failure.script(f);
        state = InitialUsbDeviceState();
        log.clear();
        view.clear();

        EXPECT_EQ(Open(), 0);
        EXPECT_EQ(log.messages().last(), QString::fromUtf8(failure.message));
        EXPECT_EQ(view, QString::fromUtf8("未找到设备"));
        EXPECT_EQ(state.deviceInfoSet, nullptr);
        EXPECT_EQ(state.lastResult, FALSE);
        EXPECT_EQ(state.deviceHandle, INVALID_HANDLE_VALUE);
        EXPECT_EQ(state.winUsbHandle, INVALID_HANDLE_VALUE);
        EXPECT_EQ(f.OpenFiles(), 0u);
        EXPECT_EQ(f.OpenInterfaces(), 0u);
        EXPECT_EQ(f.LiveSets(), 0u);
        ExpectBalancedAllocations();
    }
}

TEST_F(OpenSequenceTest, FailedAttemptIsRetriedFromTheStart) {
    fake().devices = FakeDevices(1);
    fake().devices[0].speedQueryError = ERROR_GEN_FAILURE;
    EXPECT_EQ(Open(), 0);
    fake().devices[0].speedQueryError = 0;
    EXPECT_EQ(Open(), 1);
    EXPECT_EQ(view, QString::fromUtf8("未找到设备找到设备\r\n"));
    EXPECT_EQ(fake().OpenFiles(), 1u);
}

TEST_F(OpenSequenceTest, PresenceQueryOutcomes) {
    using Kind = FakeBackend::ClassDevsOutcome::Kind;
    const struct {
        Kind kind;
        const char *view;
        bool latched;
    } cases[] = {
        {Kind::Set, "找到设备\r\n", true},
        {Kind::Invalid, "未找到设备", true},
        {Kind::Null, "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.view);
        FakeBackend &f = fake();
        f = FakeBackend();
        f.devices = FakeDevices(1);
        f.classDevsOutcomes = {{Kind::Set}, {c.kind, ERROR_GEN_FAILURE}};
        state = InitialUsbDeviceState();
        log.clear();
        view.clear();

        EXPECT_EQ(Open(), 1);
        EXPECT_EQ(view, QString::fromUtf8(c.view));
        EXPECT_EQ(state.deviceInfoSet != nullptr, c.latched);
        EXPECT_NE(state.winUsbHandle, INVALID_HANDLE_VALUE);
        ReleaseDevice(state);
    }
}

TEST_F(OpenSequenceTest, InterfaceWithoutEndpointsStillCountsAsFound) {
    fake().devices = FakeDevices(1);
    fake().devices[0].pipes.clear();
    EXPECT_EQ(Open(), 1);
    EXPECT_EQ(view, QString::fromUtf8("找到设备\r\n"));
    EXPECT_EQ(state.pipeId.pipeInId, 0);
    EXPECT_EQ(state.pipeId.pipeOutId, 0);
    EXPECT_EQ(printed, "");
}

TEST_F(OpenSequenceTest, ReleaseResetsTheLatchSoTheNextCallOpensAgain) {
    fake().devices = FakeDevices(1);
    ASSERT_EQ(Open(), 1);
    ReleaseDevice(state);
    EXPECT_EQ(state.deviceInfoSet, nullptr);
    EXPECT_EQ(fake().LiveSets(), 0u);
    EXPECT_EQ(state.pipeId.pipeInId, 0x81);
    EXPECT_EQ(state.deviceSpeed, HighSpeed);
    fake().calls.clear();
    EXPECT_EQ(Open(), 1);
    EXPECT_EQ(fake().CallCount("CreateFileW"), 1u);
}

// The layer writes nothing itself: every text goes to the sink it is handed, in its style, and an
// empty sink (brenvik-cli without --verbose) drops them all.
TEST_F(OpenSequenceTest, TheLogGoesToTheSinkAloneInItsStyle) {
    fake().devices = FakeDevices(1);
    std::vector<std::pair<LogStyle, std::string>> entries;
    const UsbLogSink recorder = [&entries](LogStyle style, const std::string &text) {
        entries.emplace_back(style, text);
    };
    StdoutCapture out;
    ASSERT_EQ(OpenDeviceSequence(state, DiscardView, recorder), 1);
    const std::vector<std::pair<LogStyle, std::string>> expected = {
        {LogStyle::Formatted, "Device path: \\\\?\\fake#0"},
        {LogStyle::Formatted, "Device speed: 3 (High speed).\n"},
        {LogStyle::Printed, "Endpoint index: 0 Pipe type:2 Bulk Pipe ID: 129.\n"},
        {LogStyle::Printed, "Endpoint index: 1 Pipe type:2 Bulk Pipe ID: 1.\n"},
        {LogStyle::Literal, "找到设备"},
    };
    EXPECT_EQ(entries, expected);
    ReleaseDevice(state);

    ASSERT_EQ(OpenDeviceSequence(state, DiscardView, UsbLogSink()), 1);
    EXPECT_EQ(entries.size(), expected.size());
    EXPECT_EQ(out.text(), "");
    EXPECT_TRUE(log.messages().isEmpty());
}

} // namespace
