#include "fixtures.h"
#include "winusb_device.h"

namespace {

// Opens fake device 0 as far as a WinUSB handle, the way the open sequence does.
class WinUsbTest : public FakeBackendTest {
  protected:
    WINUSB_INTERFACE_HANDLE Open(const FakeDevice &device) {
        fake().devices = {device};
        fake().devices[0].path = "dev";
        HANDLE file = Platform::CreateFileW(WIDE("dev"), 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        WINUSB_INTERFACE_HANDLE handle = INVALID_HANDLE_VALUE;
        EXPECT_EQ(Platform::WinUsb_Initialize(file, &handle), TRUE);
        fake().calls.clear();
        return handle;
    }
};

TEST_F(WinUsbTest, InvalidHandlesAndNullPlacesMakeNoPlatformCall) {
    WINUSB_INTERFACE_HANDLE winUsb = INVALID_HANDLE_VALUE;
    UCHAR speed = 0;
    PipeId pipes = {0, 0};
    UCHAR pipe = 0x01;
    UCHAR buffer[64] = {};
    ULONG count = 1234;

    EXPECT_EQ(GetWinUsbHandle(INVALID_HANDLE_VALUE, &winUsb, usbLog), FALSE);
    EXPECT_EQ(winUsb, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetUSBDeviceSpeed(INVALID_HANDLE_VALUE, &speed, usbLog), FALSE);
    EXPECT_EQ(QueryDeviceEndpoints(INVALID_HANDLE_VALUE, &pipes, usbLog), FALSE);
    EXPECT_EQ(WriteToBulkEndpoint(INVALID_HANDLE_VALUE, &pipe, buffer, 64), FALSE);
    EXPECT_EQ(ReadFromBulkEndpoint(INVALID_HANDLE_VALUE, &pipe, buffer, 64, &count), FALSE);
    EXPECT_EQ(count, 1234u);
    OVERLAPPED overlapped = {};
    EXPECT_EQ(SubmitBulkWrite(INVALID_HANDLE_VALUE, pipe, buffer, 64, &overlapped), FALSE);
    EXPECT_EQ(SubmitBulkRead(INVALID_HANDLE_VALUE, pipe, buffer, 64, &overlapped), FALSE);
    EXPECT_EQ(WaitForBulkTransfer(INVALID_HANDLE_VALUE, &overlapped, &count), FALSE);
    EXPECT_EQ(count, 1234u);
    EXPECT_EQ(AbortBulkEndpoint(INVALID_HANDLE_VALUE, pipe), FALSE);
    EXPECT_EQ(ResetBulkEndpoint(INVALID_HANDLE_VALUE, pipe, usbLog), FALSE);

    WINUSB_INTERFACE_HANDLE valid = Open(FakeDevice());
    EXPECT_EQ(GetUSBDeviceSpeed(valid, nullptr, usbLog), FALSE);
    EXPECT_EQ(WriteToBulkEndpoint(valid, nullptr, buffer, 64), FALSE);

    EXPECT_TRUE(fake().calls.empty());
    EXPECT_TRUE(log.messages().isEmpty());
}

TEST_F(WinUsbTest, FailedInitializeLogsTheErrorCode) {
    FakeDevice device;
    device.path = "dev";
    device.initializeError = ERROR_ACCESS_DENIED;
    fake().devices = {device};
    HANDLE file = Platform::CreateFileW(WIDE("dev"), 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    WINUSB_INTERFACE_HANDLE winUsb = INVALID_HANDLE_VALUE;
    EXPECT_EQ(GetWinUsbHandle(file, &winUsb, usbLog), FALSE);
    EXPECT_EQ(log.messages(), QStringList{R"("WinUsb_Initialize Error 5")"});
}

TEST_F(WinUsbTest, SpeedMessagesByByte) {
    const struct {
        UCHAR byte;
        const char *message; // nullptr: no message
    } cases[] = {
        {1, R"("Device speed: 1 (Low speed).\n")"},
        {2, R"("Device speed: 2 (Full speed).\n")"},
        {3, R"("Device speed: 3 (High speed).\n")"},
        {0, nullptr},
        {4, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.byte));
        FakeDevice device;
        device.speedByte = c.byte;
        WINUSB_INTERFACE_HANDLE handle = Open(device);
        log.clear();
        UCHAR speed = 2;
        EXPECT_NE(GetUSBDeviceSpeed(handle, &speed, usbLog), FALSE);
        EXPECT_EQ(speed, c.byte);
        EXPECT_EQ(log.messages(), c.message ? QStringList{c.message} : QStringList{});
    }
}

TEST_F(WinUsbTest, FailedSpeedQueryPrintsToStandardOutput) {
    FakeDevice device;
    device.speedQueryError = ERROR_GEN_FAILURE;
    WINUSB_INTERFACE_HANDLE handle = Open(device);
    UCHAR speed = 2;
    StdoutCapture out;
    EXPECT_EQ(GetUSBDeviceSpeed(handle, &speed, usbLog), FALSE);
    EXPECT_EQ(out.text(), "Error getting device speed: 31.\n");
}

TEST_F(WinUsbTest, PipeListingPrintsEachTypeAndStoresBulkIds) {
    FakeDevice device;
    device.pipes = {{UsbdPipeTypeBulk, 0x81},      {UsbdPipeTypeControl, 0x00},
                    {UsbdPipeTypeInterrupt, 0x83}, {UsbdPipeTypeIsochronous, 0x04},
                    {USBD_PIPE_TYPE(7), 0x05},     {UsbdPipeTypeBulk, 0x02}};
    WINUSB_INTERFACE_HANDLE handle = Open(device);
    PipeId pipes = {0, 0};
    StdoutCapture out;
    EXPECT_EQ(QueryDeviceEndpoints(handle, &pipes, usbLog), TRUE);
    EXPECT_EQ(out.text(), "Endpoint index: 0 Pipe type:2 Bulk Pipe ID: 129.\n"
                          "Endpoint index: 1 Pipe type: 0 Control Pipe ID: 0.\n"
                          "Endpoint index: 2 Pipe type: Interrupt Pipe ID: 131.\n"
                          "Endpoint index: 3 Pipe type:1 Isochronous Pipe ID: 4 .\n"
                          "Endpoint index: 5 Pipe type:2 Bulk Pipe ID: 2.\n");
    EXPECT_EQ(pipes.pipeInId, 0x81);
    EXPECT_EQ(pipes.pipeOutId, 0x02);
}

TEST_F(WinUsbTest, InterfaceWithoutEndpointsSucceedsAndKeepsTheIds) {
    FakeDevice device;
    device.pipes.clear();
    WINUSB_INTERFACE_HANDLE handle = Open(device);
    PipeId pipes = {0x85, 0x06};
    StdoutCapture out;
    EXPECT_EQ(QueryDeviceEndpoints(handle, &pipes, usbLog), TRUE);
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(pipes.pipeInId, 0x85);
    EXPECT_EQ(pipes.pipeOutId, 0x06);
}

TEST_F(WinUsbTest, FailingLastPipeQueryKeepsTheIdsFoundAndFails) {
    FakeDevice device;
    device.pipes.push_back({UsbdPipeTypeBulk, 0x82, true});
    WINUSB_INTERFACE_HANDLE handle = Open(device);
    PipeId pipes = {0, 0};
    StdoutCapture out;
    EXPECT_EQ(QueryDeviceEndpoints(handle, &pipes, usbLog), FALSE);
    EXPECT_EQ(pipes.pipeInId, 0x81);
    EXPECT_EQ(pipes.pipeOutId, 0x01);
}

TEST_F(WinUsbTest, LaterBulkInPipeWins) {
    FakeDevice device;
    device.pipes = {{UsbdPipeTypeBulk, 0x81}, {UsbdPipeTypeBulk, 0x01}, {UsbdPipeTypeBulk, 0x86}};
    WINUSB_INTERFACE_HANDLE handle = Open(device);
    PipeId pipes = {0, 0};
    StdoutCapture out;
    EXPECT_EQ(QueryDeviceEndpoints(handle, &pipes, usbLog), TRUE);
    EXPECT_EQ(pipes.pipeInId, 0x86);
}

TEST_F(WinUsbTest, FailedSettingsQueryPrintsNothing) {
    FakeDevice device;
    device.settingsQueryError = ERROR_GEN_FAILURE;
    WINUSB_INTERFACE_HANDLE handle = Open(device);
    PipeId pipes = {0, 0};
    StdoutCapture out;
    EXPECT_EQ(QueryDeviceEndpoints(handle, &pipes, usbLog), FALSE);
    EXPECT_EQ(out.text(), "");
}

TEST_F(WinUsbTest, TransfersPassThePipeAndReportTheReadCount) {
    WINUSB_INTERFACE_HANDLE handle = Open(FakeDevice());
    UCHAR out = 0x01, in = 0x81;
    UCHAR command[64] = {0, 4};
    std::vector<UCHAR> reply(81920);
    ULONG count = 0;
    EXPECT_EQ(WriteToBulkEndpoint(handle, &out, command, 64), TRUE);
    EXPECT_EQ(ReadFromBulkEndpoint(handle, &in, reply.data(), 81920, &count), TRUE);
    EXPECT_EQ(count, 1024u);
}

TEST_F(WinUsbTest, QueuedTransfersAreInFlightUntilWaitedFor) {
    WINUSB_INTERFACE_HANDLE handle = Open(FakeDevice());
    UCHAR command[64] = {0, 4};
    std::vector<UCHAR> reply(81920);
    OVERLAPPED write = {}, read = {};
    ASSERT_EQ(CreateTransferEvent(&write), TRUE);
    ASSERT_EQ(CreateTransferEvent(&read), TRUE);
    // The platform says FALSE with ERROR_IO_PENDING; to the caller the transfer is under way.
    EXPECT_EQ(SubmitBulkWrite(handle, 0x01, command, 64, &write), TRUE);
    EXPECT_EQ(SubmitBulkRead(handle, 0x81, reply.data(), 81920, &read), TRUE);
    EXPECT_EQ(fake().PendingTransfers(), 2u);
    ULONG count = 0;
    EXPECT_EQ(WaitForBulkTransfer(handle, &read, &count), TRUE);
    EXPECT_EQ(count, 1024u);
    EXPECT_EQ(fake().PendingTransfers(), 0u);
    EXPECT_EQ(WaitForBulkTransfer(handle, &write, &count), TRUE);
    EXPECT_EQ(count, 64u);

    // A submission that the platform refuses is no transfer under way.
    UCHAR out = 0x01;
    ASSERT_EQ(WriteToBulkEndpoint(handle, &out, command, 64), TRUE);
    fake().failuresAtSubmission = true;
    fake().failReadNumber = 1;
    fake().transferError = ERROR_NOT_ENOUGH_MEMORY;
    EXPECT_EQ(SubmitBulkRead(handle, 0x81, reply.data(), 81920, &read), FALSE);
    EXPECT_EQ(Platform::GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    CloseTransferEvent(&write);
    CloseTransferEvent(&read);
    EXPECT_EQ(write.hEvent, nullptr);
}

TEST_F(WinUsbTest, AFailedPipeResetIsLoggedAsThePolicyCallIs) {
    WINUSB_INTERFACE_HANDLE handle = Open(FakeDevice());
    EXPECT_EQ(ResetBulkEndpoint(handle, 0x81, usbLog), TRUE);
    EXPECT_TRUE(log.messages().isEmpty());
    fake().resetPipeError = ERROR_GEN_FAILURE;
    EXPECT_EQ(ResetBulkEndpoint(handle, 0x81, usbLog), FALSE);
    EXPECT_EQ(log.messages(), QStringList{R"("WinUsb_ResetPipe Error 31")"});
    EXPECT_EQ(fake().resetPipes, (std::vector<UCHAR>{0x81, 0x81}));
}

} // namespace
