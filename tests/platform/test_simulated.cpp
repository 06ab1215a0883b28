#include "fixtures.h"
#include "open_sequence.h"
#include "queued_run.h"
#include "throughput_run.h"
#include "wide_string.h"
#include "winusb_device.h"

#include <thread>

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
        return OpenDeviceSequence(usbDeviceState, CollectInto(view), usbLog, options);
    }
    RunResult Run(int size, uint32_t queueDepth = 1, ReplyCheck check = ReplyCheck::None,
                  uint32_t exchanges = kExchangesPerRun) {
        RunSettings settings;
        settings.replySize = size;
        settings.check = check;
        settings.exchanges = exchanges;
        const auto sink = CollectInto(view);
        return queueDepth == 1 ? RunExchanges(usbDeviceState, settings, SteadyClock(), sink, usbLog)
                               : RunQueuedExchanges(usbDeviceState, settings, queueDepth,
                                                    SteadyClock(), sink, usbLog);
    }
    static SimulatedDeviceSettings Faulty(SimulatedDeviceSettings::Fault fault,
                                          unsigned long after) {
        SimulatedDeviceSettings settings = Instant();
        settings.fault = fault;
        settings.faultAfterExchanges = after;
        return settings;
    }
    static WINUSB_INTERFACE_HANDLE Handle() { return usbDeviceState.winUsbHandle; }

    LogCapture log;
    // The window's sink, so that `log` and standard output receive what the window writes.
    const UsbLogSink usbLog = QtDebugLog(stdout);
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

// A dropped device is gone for a second: its opens fail until then, and then it is back.
TEST_F(SimulatedDeviceTest, ADroppedDeviceCannotBeOpenedUntilASecondLater) {
    SimulatedDeviceSettings drop = Instant();
    drop.fault = SimulatedDeviceSettings::Fault::Drop;
    drop.faultAfterExchanges = 500;
    InstallSimulated(drop);
    StdoutCapture out;
    ASSERT_EQ(Open(), 1);
    const auto dropped = std::chrono::steady_clock::now();
    RunResult first = Run(1024);
    EXPECT_EQ(first.failure.kind, FailureKind::DeviceGone);
    EXPECT_EQ(first.exchangesDone, 500u);
    EXPECT_EQ(Open(), 0);
    std::this_thread::sleep_until(dropped + std::chrono::milliseconds(1100));
    ASSERT_EQ(Open(), 1);
    EXPECT_FALSE(Run(1024).failed);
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
    EXPECT_EQ(first.failure.error, ERROR_DEVICE_NOT_CONNECTED);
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
        EXPECT_EQ(result.failure.error, c.error);
        EXPECT_TRUE(view.startsWith(QString::fromUtf8("获取ReadFromBulkEndpoint句柄错误\r\n")));
        ReleaseDevice(usbDeviceState);
    }
}

// The reference device's stream: words that hold their own byte offset, running on across replies.
void ExpectStream(const std::vector<UCHAR> &reply, ULONG length, uint32_t offset) {
    for (ULONG index = 0; index + 4 <= length; index += 4) {
        const uint32_t word = uint32_t(reply[index]) | uint32_t(reply[index + 1]) << 8 |
                              uint32_t(reply[index + 2]) << 16 | uint32_t(reply[index + 3]) << 24;
        ASSERT_EQ(word, offset + index) << "byte " << index;
    }
}

TEST_F(SimulatedDeviceTest, RepliesCarryTheReferenceDevicesStream) {
    InstallSimulated(Instant());
    StdoutCapture out;
    ASSERT_EQ(Open(), 1);
    UCHAR command[64] = {0, 2};
    std::vector<UCHAR> reply(81920);
    ULONG count = 0;
    for (uint32_t exchange = 0; exchange < 2; ++exchange) {
        ASSERT_EQ(Platform::WinUsb_WritePipe(Handle(), 0x01, command, 64, &count, nullptr), TRUE);
        ASSERT_EQ(Platform::WinUsb_ReadPipe(Handle(), 0x81, reply.data(), 81920, &count, nullptr),
                  TRUE);
        ASSERT_EQ(count, 512u);
        ExpectStream(reply, count, exchange * 512);
    }
    // A read shorter than the reply takes the rest of it next, the stream unbroken.
    command[1] = 4;
    ASSERT_EQ(Platform::WinUsb_WritePipe(Handle(), 0x01, command, 64, &count, nullptr), TRUE);
    for (uint32_t part = 0; part < 2; ++part) {
        ASSERT_EQ(Platform::WinUsb_ReadPipe(Handle(), 0x81, reply.data(), 512, &count, nullptr),
                  TRUE);
        ASSERT_EQ(count, 512u);
        ExpectStream(reply, count, 1024 + part * 512);
    }
}

// Submits one exchange with its own records and events.
struct QueuedExchange {
    UCHAR command[64] = {0, 2};
    std::vector<UCHAR> reply = std::vector<UCHAR>(81920);
    OVERLAPPED write{};
    OVERLAPPED read{};

    QueuedExchange() {
        EXPECT_TRUE(CreateTransferEvent(&write));
        EXPECT_TRUE(CreateTransferEvent(&read));
    }
    ~QueuedExchange() {
        CloseTransferEvent(&write);
        CloseTransferEvent(&read);
    }
    void Submit(WINUSB_INTERFACE_HANDLE handle) {
        ULONG count = 1;
        EXPECT_EQ(Platform::WinUsb_WritePipe(handle, 0x01, command, 64, &count, &write), FALSE);
        EXPECT_EQ(Platform::GetLastError(), ERROR_IO_PENDING);
        EXPECT_EQ(Platform::WinUsb_ReadPipe(handle, 0x81, reply.data(), 81920, &count, &read),
                  FALSE);
        EXPECT_EQ(Platform::GetLastError(), ERROR_IO_PENDING);
        EXPECT_EQ(count, 0u);
    }
};

TEST_F(SimulatedDeviceTest, QueuedTransfersEndInOrderAndSetTheirEvents) {
    for (auto timing :
         {SimulatedDeviceSettings::Timing::None, SimulatedDeviceSettings::Timing::Bus}) {
        SCOPED_TRACE(timing == SimulatedDeviceSettings::Timing::Bus ? "bus" : "none");
        SimulatedDeviceSettings settings;
        settings.timing = timing;
        InstallSimulated(settings);
        StdoutCapture out;
        ASSERT_EQ(Open(), 1);
        QueuedExchange exchanges[3];
        for (QueuedExchange &exchange : exchanges) {
            exchange.Submit(Handle());
        }
        // The last one's event, waited for on its own, ends it and all before it.
        EXPECT_EQ(Platform::WaitForSingleObject(exchanges[2].read.hEvent, 5000), WAIT_OBJECT_0);
        for (uint32_t index = 0; index < 3; ++index) {
            EXPECT_EQ(Platform::WaitForSingleObject(exchanges[index].write.hEvent, 0),
                      WAIT_OBJECT_0);
            DWORD moved = 0;
            ASSERT_EQ(Platform::WinUsb_GetOverlappedResult(Handle(), &exchanges[index].read, &moved,
                                                           FALSE),
                      TRUE);
            ASSERT_EQ(moved, 512u);
            ExpectStream(exchanges[index].reply, moved, index * 512);
        }
        ReleaseDevice(usbDeviceState);
    }
}

TEST_F(SimulatedDeviceTest, PendingReadsWaitForTheirTimeOutOrEndAborted) {
    InstallSimulated(Faulty(SimulatedDeviceSettings::Fault::Silent, 0));
    StdoutCapture out;
    ASSERT_EQ(Open(60000), 1);
    QueuedExchange first, second;
    first.Submit(Handle());
    second.Submit(Handle());
    DWORD moved = 1;
    EXPECT_EQ(Platform::WinUsb_GetOverlappedResult(Handle(), &first.read, &moved, FALSE), FALSE);
    EXPECT_EQ(Platform::GetLastError(), ERROR_IO_INCOMPLETE);
    EXPECT_EQ(Platform::WaitForSingleObject(first.read.hEvent, 1), WAIT_TIMEOUT);
    // The commands went out; only the replies never come.
    EXPECT_EQ(Platform::WinUsb_GetOverlappedResult(Handle(), &second.write, &moved, TRUE), TRUE);
    EXPECT_EQ(moved, 64u);

    EXPECT_EQ(AbortBulkEndpoint(Handle(), 0x81), TRUE);
    for (QueuedExchange *exchange : {&first, &second}) {
        EXPECT_EQ(Platform::WinUsb_GetOverlappedResult(Handle(), &exchange->read, &moved, TRUE),
                  FALSE);
        EXPECT_EQ(Platform::GetLastError(), ERROR_OPERATION_ABORTED);
        EXPECT_EQ(moved, 0u);
    }

    // A read left in flight ends when its WinUSB handle is freed.
    first.Submit(Handle());
    ReleaseDevice(usbDeviceState);
    EXPECT_EQ(first.read.Internal, ERROR_OPERATION_ABORTED);
    EXPECT_EQ(Platform::WaitForSingleObject(first.read.hEvent, 0), WAIT_OBJECT_0);
}

TEST_F(SimulatedDeviceTest, AStalledPipeStaysStalledUntilItIsReset) {
    InstallSimulated(Faulty(SimulatedDeviceSettings::Fault::Stall, 0));
    StdoutCapture out;
    UCHAR command[64] = {0, 2};
    std::vector<UCHAR> reply(81920);
    ULONG count = 0;
    for (int open = 0; open < 2; ++open) {
        ASSERT_EQ(Open(), 1);
        ASSERT_EQ(Platform::WinUsb_WritePipe(Handle(), 0x01, command, 64, &count, nullptr), TRUE);
        EXPECT_EQ(Platform::WinUsb_ReadPipe(Handle(), 0x81, reply.data(), 81920, &count, nullptr),
                  FALSE);
        EXPECT_EQ(Platform::GetLastError(), ERROR_GEN_FAILURE) << "open " << open;
        // Closing and opening again is no replug: the endpoint is still halted.
        ReleaseDevice(usbDeviceState);
    }
    ASSERT_EQ(Open(), 1);
    EXPECT_EQ(Platform::WinUsb_ResetPipe(Handle(), 0x81), TRUE);
    ASSERT_EQ(Platform::WinUsb_WritePipe(Handle(), 0x01, command, 64, &count, nullptr), TRUE);
    EXPECT_EQ(Platform::WinUsb_ReadPipe(Handle(), 0x81, reply.data(), 81920, &count, nullptr),
              TRUE);
    EXPECT_EQ(count, 512u);
}

TEST_F(SimulatedDeviceTest, AStallEndsTheRunThatResetsThePipeSoThatTheNextRunCompletes) {
    for (uint32_t queueDepth : {1u, 8u}) {
        SCOPED_TRACE(testing::Message() << "queue " << queueDepth);
        InstallSimulated(Faulty(SimulatedDeviceSettings::Fault::Stall, 10));
        StdoutCapture out;
        ASSERT_EQ(Open(), 1);
        const RunResult stalled = Run(512, queueDepth);
        EXPECT_TRUE(stalled.failed);
        EXPECT_EQ(stalled.exchangesDone, 10u);
        EXPECT_EQ(stalled.failure.kind, FailureKind::Stall);
        EXPECT_EQ(stalled.failure.step, TransferStep::ReplyRead);
        EXPECT_EQ(stalled.failure.error, ERROR_GEN_FAILURE);
        EXPECT_EQ(usbDeviceState.winUsbHandle, INVALID_HANDLE_VALUE);
        ASSERT_EQ(Open(), 1);
        EXPECT_FALSE(Run(512, queueDepth).failed);
        ReleaseDevice(usbDeviceState);
    }
}

TEST_F(SimulatedDeviceTest, ShortAndCorruptRepliesFailTheirChecks) {
    const struct {
        SimulatedDeviceSettings::Fault fault;
        ReplyCheck check;
        FailureKind kind; // None: the run completes
    } cases[] = {
        {SimulatedDeviceSettings::Fault::Short, ReplyCheck::Length, FailureKind::ShortReply},
        {SimulatedDeviceSettings::Fault::Short, ReplyCheck::None, FailureKind::None},
        {SimulatedDeviceSettings::Fault::Corrupt, ReplyCheck::Pattern, FailureKind::DataMismatch},
        {SimulatedDeviceSettings::Fault::Corrupt, ReplyCheck::Length, FailureKind::None},
        {SimulatedDeviceSettings::Fault::None, ReplyCheck::Pattern, FailureKind::None},
    };
    for (const auto &c : cases) {
        for (uint32_t queueDepth : {1u, 4u}) {
            SCOPED_TRACE(testing::Message() << FailureKindName(c.kind) << ", check " << int(c.check)
                                            << ", queue " << queueDepth);
            InstallSimulated(Faulty(c.fault, 5));
            StdoutCapture out;
            ASSERT_EQ(Open(), 1);
            // Two runs: the stream runs on from one to the next.
            const RunResult first = Run(4096, queueDepth, c.check, 20);
            const RunResult second = Run(4096, queueDepth, c.check, 20);
            EXPECT_EQ(first.failure.kind, c.kind);
            if (c.kind == FailureKind::None) {
                EXPECT_FALSE(second.failed);
                EXPECT_EQ(first.bytesReceived + second.bytesReceived,
                          c.fault == SimulatedDeviceSettings::Fault::Short ? 40u * 4096 - 256
                                                                           : 40u * 4096);
                continue;
            }
            EXPECT_EQ(first.exchangesDone, 5u);
            EXPECT_EQ(first.failure.exchange, 6u);
            EXPECT_EQ(first.failure.error, ERROR_SUCCESS);
            if (c.kind == FailureKind::ShortReply) {
                EXPECT_EQ(first.failure.askedBytes, 4096u);
                EXPECT_EQ(first.failure.receivedBytes, 3840u);
                EXPECT_EQ(first.bytesReceived, 5u * 4096 + 3840);
            } else {
                EXPECT_EQ(first.failure.mismatchOffset, 2048u);
                EXPECT_EQ(first.failure.expectedWord, 5u * 4096 + 2048);
            }
        }
    }
}

TEST_F(SimulatedDeviceTest, QueuedRunsEndLikeSynchronousOnesWhenTheDeviceGoesOrFallsSilent) {
    const struct {
        SimulatedDeviceSettings::Fault fault;
        FailureKind kind;
        DWORD error;
    } cases[] = {
        {SimulatedDeviceSettings::Fault::Unplug, FailureKind::DeviceGone,
         ERROR_DEVICE_NOT_CONNECTED},
        {SimulatedDeviceSettings::Fault::Silent, FailureKind::Timeout, ERROR_SEM_TIMEOUT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(FailureKindName(c.kind));
        InstallSimulated(Faulty(c.fault, 10));
        StdoutCapture out;
        ASSERT_EQ(Open(20), 1);
        const RunResult result = Run(1024, 8);
        EXPECT_TRUE(result.failed);
        EXPECT_EQ(result.exchangesDone, 10u);
        EXPECT_EQ(result.bytesReceived, 10u * 1024);
        EXPECT_EQ(result.failure.kind, c.kind);
        EXPECT_EQ(result.failure.error, c.error);
        EXPECT_EQ(result.failure.exchange, 11u);
        ASSERT_EQ(Open(), 1);
        EXPECT_FALSE(Run(1024, 8).failed);
        ReleaseDevice(usbDeviceState);
    }
}

// Reads of up to 81920 bytes with a short pipe time-out until one times out; how many got a reply.
int DrainReplies(WINUSB_INTERFACE_HANDLE handle, ULONG timeoutMs) {
    EXPECT_TRUE(Platform::WinUsb_SetPipePolicy(handle, 0x81, PIPE_TRANSFER_TIMEOUT,
                                               sizeof timeoutMs, &timeoutMs));
    std::vector<UCHAR> reply(81920);
    int drained = 0;
    ULONG count = 0;
    while (Platform::WinUsb_ReadPipe(handle, 0x81, reply.data(), ULONG(reply.size()), &count,
                                     nullptr)) {
        ++drained;
    }
    EXPECT_EQ(Platform::GetLastError(), ERROR_SEM_TIMEOUT);
    ULONG restored = kTransferTimeoutMs;
    EXPECT_TRUE(Platform::WinUsb_SetPipePolicy(handle, 0x81, PIPE_TRANSFER_TIMEOUT, sizeof restored,
                                               &restored));
    return drained;
}

// As on hardware, nothing that the host does resets the device: a batch of exchanges abandoned
// (its pipes aborted, the device closed) leaves the replies to its commands owed, and the first
// read after the next open gets the oldest of them.
TEST_F(SimulatedDeviceTest, RepliesOfAnAbandonedBatchAreOwedAfterTheNextOpen) {
    // None of them comes before the batch is abandoned.
    SimulatedDeviceSettings settings = Faulty(SimulatedDeviceSettings::Fault::Late, 0);
    settings.faultDelayMs = 200;
    InstallSimulated(settings);
    StdoutCapture out;
    ASSERT_EQ(Open(), 1);
    {
        QueuedExchange batch[4];
        for (QueuedExchange &exchange : batch) {
            exchange.command[1] = 16;
            exchange.Submit(Handle());
        }
        EXPECT_EQ(AbortBulkEndpoint(Handle(), 0x81), TRUE);
        EXPECT_EQ(AbortBulkEndpoint(Handle(), 0x01), TRUE);
        EXPECT_EQ(batch[0].read.Internal, ERROR_OPERATION_ABORTED);
    }
    ReleaseDevice(usbDeviceState);
    ASSERT_EQ(Open(), 1);
    UCHAR command[64] = {0, 4};
    std::vector<UCHAR> reply(81920);
    ULONG count = 0;
    ASSERT_EQ(Platform::WinUsb_WritePipe(Handle(), 0x01, command, 64, &count, nullptr), TRUE);
    ASSERT_EQ(Platform::WinUsb_ReadPipe(Handle(), 0x81, reply.data(), 81920, &count, nullptr),
              TRUE);
    EXPECT_EQ(count, 4096u);
    ExpectStream(reply, count, 0);
    // The other three of the batch, then the reply to the command of this open.
    EXPECT_EQ(DrainReplies(Handle(), 50), 4);
}

// A queued run that times out at a late reply leaves it owed, and the replies of the commands
// written ahead of it: the next run's first exchange gets an old reply, unless the new open
// drains them first.
TEST_F(SimulatedDeviceTest, ALateReplyFailsTheNextRunUnlessTheOpenDrainsTheOldReplies) {
    for (bool drain : {false, true}) {
        SCOPED_TRACE(drain ? "drained" : "not drained");
        SimulatedDeviceSettings settings = Faulty(SimulatedDeviceSettings::Fault::Late, 4);
        settings.faultDelayMs = 200;
        InstallSimulated(settings);
        StdoutCapture out;
        ASSERT_EQ(Open(100), 1);
        const RunResult abandoned = Run(4096, 4, ReplyCheck::Length, 20);
        EXPECT_EQ(abandoned.failure.kind, FailureKind::Timeout);
        EXPECT_EQ(abandoned.failure.exchange, 5u);
        EXPECT_EQ(usbDeviceState.winUsbHandle, INVALID_HANDLE_VALUE);

        ASSERT_EQ(Open(), 1);
        if (drain) {
            // The late one comes within the drain's first read; the other three at once.
            EXPECT_EQ(DrainReplies(Handle(), 200), 4);
        }
        const RunResult next = Run(1024, 1, ReplyCheck::Pattern, 20);
        if (drain) {
            EXPECT_FALSE(next.failed) << FailureKindName(next.failure.kind);
        } else {
            EXPECT_EQ(next.failure.kind, FailureKind::LongReply);
            EXPECT_EQ(next.failure.exchange, 1u);
            EXPECT_EQ(next.failure.receivedBytes, 4096u);
            EXPECT_EQ(next.failure.askedBytes, 1024u);
        }
        ReleaseDevice(usbDeviceState);
    }
}

// A queued transfer's time-out counts from when it becomes the oldest in flight on its pipe: at
// full speed a 65280-byte reply takes 54 ms, so the eighth read of a queue of 8 ends some 430 ms
// after its submission, past a 300 ms time-out counted from there.
TEST_F(SimulatedDeviceTest, ADeepQueueOnASlowBusWaitsBehindTheRepliesAheadOfIt) {
    SimulatedDeviceSettings settings;
    settings.speed = SimulatedDeviceSettings::Speed::Full;
    InstallSimulated(settings);
    StdoutCapture out;
    ASSERT_EQ(Open(300), 1);
    const RunResult result = Run(65280, 8, ReplyCheck::Pattern, 8);
    EXPECT_FALSE(result.failed) << result.failureMessage.toStdString();
    EXPECT_EQ(result.bytesReceived, 8u * 65280);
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
