#include "fixtures.h"

#include <cstring>

namespace {

// Copied during dynamic initialisation: it holds the initial values only if the state was
// constant-initialised.
const UsbDeviceState stateAtStaticInitialisation = usbDeviceState;

TEST(UsbDeviceState, HoldsItsInitialValuesBeforeMain) {
    const UsbDeviceState &s = stateAtStaticInitialisation;
    EXPECT_EQ(s.deviceSpeed, 2);
    EXPECT_EQ(s.winUsbHandle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(s.deviceHandle, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(SameGuid(s.interfaceGuid, DeviceInterfaceGuid));
    EXPECT_EQ(s.pipeId.pipeInId, 0);
    EXPECT_EQ(s.pipeId.pipeOutId, 0);
    EXPECT_EQ(s.lastResult, FALSE);
    EXPECT_EQ(s.deviceInfoSet, nullptr);
}

TEST(UsbDeviceState, GuidHasItsDocumentedBytes) {
    const unsigned char expected[16] = {0x78, 0x56, 0x34, 0x12, 0xCD, 0xAB, 0x34, 0x12,
                                        0xAB, 0xCD, 0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54};
    EXPECT_EQ(std::memcmp(&DeviceInterfaceGuid, expected, 16), 0);
}

class ReleaseDeviceTest : public FakeBackendTest {};

TEST_F(ReleaseDeviceTest, WithNothingOpenAndTwiceInARowMakesNoPlatformCall) {
    ReleaseDevice();
    ReleaseDevice();
    EXPECT_TRUE(fake().calls.empty());
}

TEST_F(ReleaseDeviceTest, ClosesThenFreesOnceAndKeepsPipesAndSpeed) {
    fake().devices = FakeDevices(1);
    fake().devices[0].path = "dev";
    state.deviceHandle =
        Platform::CreateFileW(WIDE("dev"), 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_EQ(Platform::WinUsb_Initialize(state.deviceHandle, &state.winUsbHandle), TRUE);
    state.pipeId = {0x81, 0x01};
    state.deviceSpeed = 3;
    fake().calls.clear();

    ReleaseDevice();
    ReleaseDevice();
    EXPECT_EQ(fake().calls, (std::vector<std::string>{"CloseHandle", "WinUsb_Free"}));
    EXPECT_EQ(state.deviceHandle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(state.winUsbHandle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(state.pipeId.pipeInId, 0x81);
    EXPECT_EQ(state.deviceSpeed, 3);
}

} // namespace
