#include "fixtures.h"
#include "open_sequence.h"
#include "throughput_run.h"
#include "wide_string.h"

namespace {

class SimulatedDeviceTest : public ::testing::Test {
  protected:
    void SetUp() override { previous_ = Platform::InstallBackend(nullptr); }
    void TearDown() override {
        ReleaseDevice(usbDeviceState);
        usbDeviceState = InitialUsbDeviceState();
        Platform::InstallBackend(std::move(previous_));
    }
    static SimulatedDeviceSettings Instant() {
        SimulatedDeviceSettings settings;
        settings.timing = SimulatedDeviceSettings::Timing::None;
        return settings;
    }
    BOOL Open(ULONG timeoutMs = kTransferTimeoutMs) {
        OpenOptions options;
        options.transferTimeoutMs = timeoutMs;
        return OpenDeviceSequence(
            usbDeviceState, [this](const QString &text) { view += text; }, options);
    }
    RunResult Run(int size) {
        RunSettings settings;
        settings.replySize = size;
        return RunExchanges(usbDeviceState, settings, SteadyClock(),
                            [this](const QString &text) { view += text; });
    }

    LogCapture log;
    QString view;

  private:
    std::unique_ptr<UsbBackend> previous_;
};

TEST_F(SimulatedDeviceTest, DiscoveryLogsThePathSpeedAndPipes) {
    InstallSimulated(Instant());
    StdoutCapture out;
    ASSERT_EQ(Open(), 1);
    EXPECT_EQ(
        log.messages(),
        (QStringList{
            R"("Device path: \\\\?\\sim#vid_1209&pid_0001#0#{12345678-abcd-1234-abcd-fedcba987654}")",
            R"("Device speed: 3 (High speed).\n")", QString::fromUtf8("找到设备")}));
    EXPECT_EQ(out.text(), "Endpoint index: 0 Pipe type:2 Bulk Pipe ID: 129.\n"
                          "Endpoint index: 1 Pipe type:2 Bulk Pipe ID: 1.\n");
}

TEST_F(SimulatedDeviceTest, EverySizeOfTheListIsAnsweredInFull) {
    InstallSimulated(Instant());
    StdoutCapture out;
    ASSERT_EQ(Open(), 1);
    for (int size : {512, 1024, 2048, 4096, 8192, 10240}) {
        RunResult result = Run(size);
        EXPECT_FALSE(result.failed);
        EXPECT_EQ(result.bytesReceived, 1000u * size);
        EXPECT_EQ(result.bytesSent, 64000u);
    }
}

TEST_F(SimulatedDeviceTest, NoDeviceAndTwoDevices) {
    SimulatedDeviceSettings none = Instant();
    none.deviceCount = 0;
    InstallSimulated(none);
    EXPECT_EQ(Open(), 0);
    EXPECT_EQ(log.messages().first(), R"("Error 259\n")");

    SimulatedDeviceSettings two = Instant();
    two.deviceCount = 2;
    InstallSimulated(two);
    log.clear();
    StdoutCapture out;
    ASSERT_EQ(Open(), 1);
    EXPECT_TRUE(log.messages()[0].contains("#0#"));
    EXPECT_TRUE(log.messages()[1].contains("#1#"));
}

TEST_F(SimulatedDeviceTest, FullSpeedIsReported) {
    SimulatedDeviceSettings full = Instant();
    full.speed = SimulatedDeviceSettings::Speed::Full;
    InstallSimulated(full);
    StdoutCapture out;
    ASSERT_EQ(Open(), 1);
    EXPECT_TRUE(log.messages().contains(R"("Device speed: 2 (Full speed).\n")"));
}

TEST_F(SimulatedDeviceTest, UnplugEndsTheRunAndTheNextOpenWorks) {
    SimulatedDeviceSettings unplug = Instant();
    unplug.fault = SimulatedDeviceSettings::Fault::Unplug;
    unplug.faultAfterExchanges = 500;
    InstallSimulated(unplug);
    StdoutCapture out;
    ASSERT_EQ(Open(), 1);
    RunResult first = Run(1024);
    EXPECT_TRUE(first.failed);
    EXPECT_EQ(first.bytesSent, 32000u);
    EXPECT_EQ(first.failureError, ERROR_DEVICE_NOT_CONNECTED);
    ASSERT_EQ(Open(), 1);
    EXPECT_FALSE(Run(1024).failed);
}

TEST_F(SimulatedDeviceTest, SilentDeviceTimesOutAndStalledPipeFails) {
    const struct {
        SimulatedDeviceSettings::Fault fault;
        DWORD error;
    } cases[] = {{SimulatedDeviceSettings::Fault::Silent, ERROR_SEM_TIMEOUT},
                 {SimulatedDeviceSettings::Fault::Stall, ERROR_GEN_FAILURE}};
    for (const auto &c : cases) {
        SimulatedDeviceSettings settings = Instant();
        settings.fault = c.fault;
        settings.faultAfterExchanges = 3;
        InstallSimulated(settings);
        StdoutCapture out;
        ASSERT_EQ(Open(20), 1);
        view.clear();
        RunResult result = Run(512);
        EXPECT_TRUE(result.failed);
        EXPECT_EQ(result.exchangesDone, 3u);
        EXPECT_EQ(result.failureError, c.error);
        EXPECT_TRUE(view.startsWith(QString::fromUtf8("获取ReadFromBulkEndpoint句柄错误\r\n")));
        ReleaseDevice(usbDeviceState);
    }
}

TEST_F(SimulatedDeviceTest, RepliesCarryARunningCounter) {
    InstallSimulated(Instant());
    StdoutCapture out;
    ASSERT_EQ(Open(), 1);
    UCHAR command[64] = {0, 2};
    std::vector<UCHAR> reply(81920);
    ULONG count = 0;
    for (int exchange = 0; exchange < 2; ++exchange) {
        ASSERT_EQ(Platform::WinUsb_WritePipe(usbDeviceState.winUsbHandle, 0x01, command, 64, &count,
                                             nullptr),
                  TRUE);
        ASSERT_EQ(Platform::WinUsb_ReadPipe(usbDeviceState.winUsbHandle, 0x81, reply.data(), 81920,
                                            &count, nullptr),
                  TRUE);
        ASSERT_EQ(count, 512u);
        for (ULONG offset = 0; offset < count; ++offset) {
            ASSERT_EQ(reply[offset], UCHAR(exchange * 512 + offset));
        }
    }
}

// A set, a file and a WinUSB handle are three kinds: none is taken for another, whichever
// the backend made first.
TEST_F(SimulatedDeviceTest, AHandleOfTheWrongKindIsAnInvalidHandle) {
    InstallSimulated(Instant());
    HDEVINFO set = Platform::SetupDiGetClassDevsW(&DeviceInterfaceGuid, nullptr, nullptr,
                                                  DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    const WideString path = WideFromAscii(SimulatedDevicePath(0));
    HANDLE file = Platform::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    WINUSB_INTERFACE_HANDLE winUsb = INVALID_HANDLE_VALUE;
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(Platform::WinUsb_Initialize(file, &winUsb));
    EXPECT_NE(set, file);
    EXPECT_NE(file, winUsb);
    EXPECT_NE(set, winUsb);

    const auto expectInvalid = [](BOOL result, const char *call) {
        EXPECT_FALSE(result) << call;
        EXPECT_EQ(Platform::GetLastError(), ERROR_INVALID_HANDLE) << call;
    };
    for (HANDLE notAFile : {set, winUsb}) {
        expectInvalid(Platform::CloseHandle(notAFile), "CloseHandle");
        WINUSB_INTERFACE_HANDLE unused = INVALID_HANDLE_VALUE;
        expectInvalid(Platform::WinUsb_Initialize(notAFile, &unused), "WinUsb_Initialize");
    }
    for (HANDLE notASet : {file, winUsb}) {
        expectInvalid(Platform::SetupDiDestroyDeviceInfoList(notASet),
                      "SetupDiDestroyDeviceInfoList");
    }
    for (HANDLE notAWinUsbHandle : {set, file}) {
        UCHAR speed = 0;
        ULONG length = 1;
        expectInvalid(Platform::WinUsb_QueryDeviceInformation(notAWinUsbHandle, DEVICE_SPEED,
                                                              &length, &speed),
                      "WinUsb_QueryDeviceInformation");
        expectInvalid(Platform::WinUsb_Free(notAWinUsbHandle), "WinUsb_Free");
    }
    // Each one still works, and is released once, by its own call.
    UCHAR speed = 0;
    ULONG length = 1;
    EXPECT_TRUE(Platform::WinUsb_QueryDeviceInformation(winUsb, DEVICE_SPEED, &length, &speed));
    EXPECT_TRUE(Platform::WinUsb_Free(winUsb));
    EXPECT_TRUE(Platform::CloseHandle(file));
    EXPECT_TRUE(Platform::SetupDiDestroyDeviceInfoList(set));
}

} // namespace
