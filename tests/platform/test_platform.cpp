#include "fixtures.h"
#include "wide_string.h"

#include <QtGlobal>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

class PlatformTest : public FakeBackendTest {
  protected:
    // Opens fake device 0 of `fake().devices`.
    WINUSB_INTERFACE_HANDLE OpenFake() {
        file_ = Platform::CreateFileW(WideFromAscii(fake().devices.at(0).path).c_str(), 0, 0,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
        WINUSB_INTERFACE_HANDLE handle = nullptr;
        EXPECT_TRUE(Platform::WinUsb_Initialize(file_, &handle));
        return handle;
    }
    void CloseFake(WINUSB_INTERFACE_HANDLE handle) {
        EXPECT_TRUE(Platform::WinUsb_Free(handle));
        EXPECT_TRUE(Platform::CloseHandle(file_));
    }

  private:
    HANDLE file_ = INVALID_HANDLE_VALUE;
};

TEST_F(PlatformTest, FakeAnswersControlRequestsFromItsQueueThenItsHandlerElseStalls) {
    fake().devices = FakeDevices(1);
    fake().controlAnswers = {{ERROR_SUCCESS, {1, 2, 3, 4}}, {ERROR_SEM_TIMEOUT, {}}};
    WINUSB_INTERFACE_HANDLE handle = OpenFake();
    const auto control = [handle](WINUSB_SETUP_PACKET setup, std::vector<UCHAR> data) {
        ULONG moved = 99;
        const BOOL done = Platform::WinUsb_ControlTransfer(handle, setup, data.data(),
                                                           ULONG(data.size()), &moved, nullptr);
        data.resize(moved);
        return std::make_pair(done ? ERROR_SUCCESS : Platform::GetLastError(), data);
    };
    const WINUSB_SETUP_PACKET vendorIn = {0xC0, 0x10, 0, 0, 2};
    const WINUSB_SETUP_PACKET vendorOut = {0x40, 0x11, 7, 0, 3};

    // Cut to the data stage's length.
    EXPECT_EQ(control(vendorIn, std::vector<UCHAR>(2)),
              std::make_pair(DWORD(ERROR_SUCCESS), std::vector<UCHAR>{1, 2}));
    EXPECT_EQ(control(vendorIn, std::vector<UCHAR>(2)).first, ERROR_SEM_TIMEOUT);
    EXPECT_EQ(control(vendorIn, std::vector<UCHAR>(2)).first, ERROR_GEN_FAILURE);

    fake().controlHandler = [](const FakeBackend::ControlRequest &request) {
        return FakeBackend::ControlAnswer{ERROR_SUCCESS, {request.setup.Request, 0xAA, 0xBB}};
    };
    EXPECT_EQ(control(vendorIn, std::vector<UCHAR>(2)).second, (std::vector<UCHAR>{0x10, 0xAA}));
    EXPECT_EQ(control(vendorOut, {5, 6, 7}),
              std::make_pair(DWORD(ERROR_SUCCESS), std::vector<UCHAR>{5, 6, 7}));
    OVERLAPPED overlapped = {};
    UCHAR bytes[2] = {};
    ULONG moved = 0;
    EXPECT_FALSE(Platform::WinUsb_ControlTransfer(handle, vendorIn, bytes, sizeof bytes, &moved,
                                                  &overlapped));
    EXPECT_EQ(Platform::GetLastError(), ERROR_NOT_SUPPORTED);

    ASSERT_EQ(fake().controlRequests.size(), 5u);
    EXPECT_EQ(fake().controlRequests[4].setup.Value, 7);
    EXPECT_EQ(fake().controlRequests[4].data, (std::vector<UCHAR>{5, 6, 7}));
    EXPECT_TRUE(fake().controlRequests[3].data.empty());
    CloseFake(handle);
    ExpectBalancedAllocations();
}

TEST_F(PlatformTest, FakePipePoliciesStartAsWinUsbsAndAreKeptPerHandle) {
    fake().devices = FakeDevices(1);
    fake().maximumTransferSize = 65536;
    WINUSB_INTERFACE_HANDLE handle = OpenFake();
    const auto read = [](WINUSB_INTERFACE_HANDLE from, UCHAR pipe, ULONG policy) {
        ULONG value = 0;
        ULONG length = sizeof value;
        return Platform::WinUsb_GetPipePolicy(from, pipe, policy, &length, &value) ? value
                                                                                   : ~ULONG(0);
    };
    EXPECT_EQ(read(handle, 0x81, PIPE_TRANSFER_TIMEOUT), 0u);
    EXPECT_EQ(read(handle, 0, PIPE_TRANSFER_TIMEOUT), kDefaultPipeTimeoutMs);
    EXPECT_EQ(read(handle, 0x01, RAW_IO), 0u);
    EXPECT_EQ(read(handle, 0x01, MAXIMUM_TRANSFER_SIZE), 65536u);
    EXPECT_EQ(read(handle, 0x82, PIPE_TRANSFER_TIMEOUT), ~ULONG(0));
    EXPECT_EQ(Platform::GetLastError(), ERROR_INVALID_PARAMETER);

    ULONG timeout = 250;
    UCHAR on = TRUE;
    EXPECT_TRUE(Platform::WinUsb_SetPipePolicy(handle, 0x81, PIPE_TRANSFER_TIMEOUT, sizeof timeout,
                                               &timeout));
    EXPECT_TRUE(Platform::WinUsb_SetPipePolicy(handle, 0x81, RAW_IO, sizeof on, &on));
    EXPECT_EQ(read(handle, 0x81, PIPE_TRANSFER_TIMEOUT), 250u);
    EXPECT_EQ(read(handle, 0x81, RAW_IO), 1u);
    // Only the time-outs are listed.
    EXPECT_EQ(fake().timeoutPolicies, std::vector<ULONG>{250});

    CloseFake(handle);
    WINUSB_INTERFACE_HANDLE second = OpenFake();
    EXPECT_EQ(read(second, 0x81, PIPE_TRANSFER_TIMEOUT), 0u);
    fake().getPolicyError = ERROR_GEN_FAILURE;
    EXPECT_EQ(read(second, 0x81, RAW_IO), ~ULONG(0));
    EXPECT_EQ(Platform::GetLastError(), ERROR_GEN_FAILURE);
    CloseFake(second);
}

TEST_F(PlatformTest, ControlAndPolicyCallsWithoutTheirBuffersAreRefusedBeforeTheBackend) {
    fake().devices = FakeDevices(1);
    WINUSB_INTERFACE_HANDLE handle = OpenFake();
    fake().calls.clear();
    UCHAR data[8] = {};
    ULONG moved = 0;
    ULONG length = sizeof(ULONG);
    const WINUSB_SETUP_PACKET eightIn = {0x80, 6, 0x0100, 0, 8};
    const struct {
        const char *name;
        WINUSB_SETUP_PACKET setup;
        PUCHAR buffer;
        ULONG bufferLength;
        PULONG lengthTransferred;
        DWORD error;
    } cases[] = {
        {"a buffer shorter than the data stage", eightIn, data, 7, &moved, ERROR_INVALID_PARAMETER},
        {"no count for a data stage", eightIn, data, 8, nullptr, ERROR_INVALID_PARAMETER},
        {"no buffer for a data stage", eightIn, nullptr, 8, &moved, ERROR_INVALID_USER_BUFFER},
    };
    for (const auto &c : cases) {
        Platform::SetLastError(0);
        EXPECT_FALSE(Platform::WinUsb_ControlTransfer(handle, c.setup, c.buffer, c.bufferLength,
                                                      c.lengthTransferred, nullptr))
            << c.name;
        EXPECT_EQ(Platform::GetLastError(), c.error) << c.name;
    }
    EXPECT_FALSE(Platform::WinUsb_GetPipePolicy(handle, 0x81, RAW_IO, nullptr, data));
    EXPECT_EQ(Platform::GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(Platform::WinUsb_GetPipePolicy(handle, 0x81, RAW_IO, &length, nullptr));
    EXPECT_EQ(Platform::GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(fake().calls.empty());

    // Without a data stage neither buffer nor count is needed.
    fake().controlAnswers = {{}};
    EXPECT_TRUE(Platform::WinUsb_ControlTransfer(handle, WINUSB_SETUP_PACKET{0x40, 1, 0, 0, 0},
                                                 nullptr, 0, nullptr, nullptr));
    CloseFake(handle);
}

TEST_F(PlatformTest, FakeCatchesLeakedAndDoublyFreedBlocks) {
    void *leaked = Platform::LocalAlloc(LPTR, 16);
    void *freedTwice = Platform::LocalAlloc(LPTR, 16);
    Platform::LocalFree(freedTwice);
    Platform::LocalFree(freedTwice);
    EXPECT_EQ(fake().LiveAllocations(), 1u);
    EXPECT_EQ(fake().allocationErrors, std::vector<std::string>{"block freed twice"});

    Platform::LocalFree(leaked);
    fake().allocationErrors.clear();
    ExpectBalancedAllocations();
}

TEST_F(PlatformTest, AllocatedBlocksAreZeroed) {
    auto *block = static_cast<unsigned char *>(Platform::LocalAlloc(LPTR, 64));
    ASSERT_NE(block, nullptr);
    for (int index = 0; index < 64; ++index) {
        EXPECT_EQ(block[index], 0);
    }
    Platform::LocalFree(block);
}

TEST_F(PlatformTest, RecordsOfAnotherSizeAreRefusedBeforeTheBackend) {
    static_assert(sizeof(void *) != 8 ||
                      (sizeof(SP_DEVINFO_DATA) == 32 && sizeof(SP_DEVICE_INTERFACE_DATA) == 32 &&
                       sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == 8),
                  "64-bit record sizes");
    fake().devices = FakeDevices(1);
    HDEVINFO set = Platform::SetupDiGetClassDevsW(&DeviceInterfaceGuid, nullptr, nullptr, 0x12);
    fake().calls.clear();

    for (DWORD wrong : {DWORD(0), DWORD(28), DWORD(6), DWORD(sizeof(SP_DEVINFO_DATA) + 1)}) {
        SP_DEVINFO_DATA info = {};
        info.cbSize = wrong;
        SP_DEVICE_INTERFACE_DATA data = {};
        data.cbSize = wrong;
        SP_DEVICE_INTERFACE_DETAIL_DATA_W detail = {};
        detail.cbSize = wrong;
        SP_DEVICE_INTERFACE_DATA goodData = {};
        goodData.cbSize = sizeof(goodData);
        if (wrong != sizeof(SP_DEVINFO_DATA)) {
            Platform::SetLastError(0);
            EXPECT_EQ(Platform::SetupDiEnumDeviceInfo(set, 0, &info), FALSE);
            EXPECT_EQ(Platform::GetLastError(), ERROR_INVALID_USER_BUFFER);
            Platform::SetLastError(0);
            EXPECT_EQ(
                Platform::SetupDiEnumDeviceInterfaces(set, nullptr, &DeviceInterfaceGuid, 0, &data),
                FALSE);
            EXPECT_EQ(Platform::GetLastError(), ERROR_INVALID_USER_BUFFER);
            Platform::SetLastError(0);
            EXPECT_EQ(Platform::SetupDiGetDeviceRegistryPropertyW(set, &info, SPDRP_LOCATION_PATHS,
                                                                  nullptr, nullptr, 0, nullptr),
                      FALSE);
            EXPECT_EQ(Platform::GetLastError(), ERROR_INVALID_USER_BUFFER);
        }
        if (wrong != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
            Platform::SetLastError(0);
            EXPECT_EQ(Platform::SetupDiGetDeviceInterfaceDetailW(set, &goodData, &detail,
                                                                 sizeof(detail), nullptr, nullptr),
                      FALSE);
            EXPECT_EQ(Platform::GetLastError(), ERROR_INVALID_USER_BUFFER);
        }
    }
    EXPECT_TRUE(fake().calls.empty());

    SP_DEVINFO_DATA info = {};
    info.cbSize = sizeof(info);
    EXPECT_EQ(Platform::SetupDiEnumDeviceInfo(set, 0, &info), TRUE);
    Platform::SetupDiDestroyDeviceInfoList(set);
}

TEST_F(PlatformTest, EventsAreThePlatformLayersOwnAndCloseWithoutTheBackend) {
    HANDLE manual = Platform::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE automatic = Platform::CreateEventW(nullptr, FALSE, TRUE, nullptr);
    ASSERT_NE(manual, nullptr);
    ASSERT_NE(automatic, nullptr);
    EXPECT_NE(manual, automatic);

    EXPECT_EQ(Platform::WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(Platform::SetEvent(manual));
    EXPECT_EQ(Platform::WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    EXPECT_EQ(Platform::WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(Platform::ResetEvent(manual));
    EXPECT_EQ(Platform::WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
    // An auto-reset event is reset by the wait that it ends.
    EXPECT_EQ(Platform::WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
    EXPECT_EQ(Platform::WaitForSingleObject(automatic, 1), WAIT_TIMEOUT);

    std::thread setter([manual] { Platform::SetEvent(manual); });
    EXPECT_EQ(Platform::WaitForSingleObject(manual, INFINITE), WAIT_OBJECT_0);
    setter.join();

    EXPECT_TRUE(Platform::CloseHandle(manual));
    EXPECT_TRUE(Platform::CloseHandle(automatic));
    EXPECT_TRUE(fake().calls.empty());
    EXPECT_FALSE(Platform::SetEvent(manual));
    EXPECT_EQ(Platform::GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(Platform::WaitForSingleObject(manual, 0), WAIT_FAILED);
    EXPECT_EQ(Platform::GetLastError(), ERROR_INVALID_HANDLE);
    // Only now it is no event any more, so the backend is asked.
    EXPECT_FALSE(Platform::CloseHandle(manual));
    EXPECT_EQ(fake().calls, std::vector<std::string>{"CloseHandle"});

    EXPECT_EQ(Platform::CreateEventW(nullptr, TRUE, FALSE, WideFromAscii("shared").c_str()),
              nullptr);
    EXPECT_EQ(Platform::GetLastError(), ERROR_NOT_SUPPORTED);
}

TEST_F(PlatformTest, AClosedEventsHandleStaysDeadWhenItsPlaceServesAnotherEvent) {
    // More than the table makes at a time, so that places are both made and used again.
    constexpr size_t kEvents = 600;
    std::vector<HANDLE> closed;
    for (size_t i = 0; i < kEvents; ++i) {
        closed.push_back(Platform::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        ASSERT_NE(closed.back(), nullptr);
    }
    for (HANDLE event : closed) {
        ASSERT_TRUE(Platform::CloseHandle(event));
    }
    std::vector<HANDLE> open;
    for (size_t i = 0; i < kEvents; ++i) {
        open.push_back(Platform::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        ASSERT_NE(open.back(), nullptr);
    }
    std::vector<HANDLE> all = closed;
    all.insert(all.end(), open.begin(), open.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    for (HANDLE event : closed) {
        EXPECT_FALSE(Platform::SetEvent(event));
        EXPECT_EQ(Platform::GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(Platform::ResetEvent(event));
        EXPECT_EQ(Platform::WaitForSingleObject(event, 0), WAIT_FAILED);
    }
    for (HANDLE event : open) {
        EXPECT_EQ(Platform::WaitForSingleObject(event, 0), WAIT_TIMEOUT);
        EXPECT_TRUE(Platform::CloseHandle(event));
    }
    EXPECT_TRUE(fake().calls.empty());
}

// These call the platform layer's own events directly: through Platform:: the native backend
// would answer, and on Windows that is the system's events, which a close does not wake.
TEST(PlatformEvents, ASleepingWaitWakesForEverySetFromAnotherThread) {
    // Two threads hand a token back and forth through auto-reset events, one waiting without a
    // bound and one with a bound far above a round's time: a set that slips between a waiter's
    // look and its sleep hangs the first and times the second out.
    HANDLE ping = PlatformEvents::Create(false, false);
    HANDLE pong = PlatformEvents::Create(false, false);
    constexpr int kRounds = 3000;
    std::thread other([ping, pong] {
        for (int round = 0; round < kRounds; ++round) {
            ASSERT_EQ(PlatformEvents::Wait(ping, INFINITE), DWORD(WAIT_OBJECT_0));
            ASSERT_TRUE(PlatformEvents::Set(pong));
        }
    });
    int received = 0;
    for (int round = 0; round < kRounds; ++round) {
        EXPECT_TRUE(PlatformEvents::Set(ping));
        if (PlatformEvents::Wait(pong, 10000) != WAIT_OBJECT_0) {
            ADD_FAILURE() << "round " << round << ": the set of pong did not end the wait";
            break;
        }
        ++received;
    }
    bool pingOpen = true;
    if (received != kRounds) {
        pingOpen = false;
        PlatformEvents::Close(ping); // ends the other thread's wait
    }
    other.join();

    // A manual-reset event wakes every waiter, bounded or not, and a bounded wait ends at its
    // bound.
    HANDLE gate = PlatformEvents::Create(true, false);
    EXPECT_EQ(PlatformEvents::Wait(gate, 20), DWORD(WAIT_TIMEOUT));
    std::atomic<int> through{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([gate, &through, i] {
            if (PlatformEvents::Wait(gate, i % 2 == 0 ? INFINITE : 10000) == WAIT_OBJECT_0) {
                ++through;
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(PlatformEvents::Set(gate));
    for (std::thread &waiter : waiters) {
        waiter.join();
    }
    EXPECT_EQ(through.load(), 4);
    if (pingOpen) {
        EXPECT_TRUE(PlatformEvents::Close(ping));
    }
    EXPECT_TRUE(PlatformEvents::Close(pong));
    EXPECT_TRUE(PlatformEvents::Close(gate));
}

TEST(PlatformEvents, ASetThroughAClosedHandleNeverReachesTheEventInItsPlace) {
    // One thread keeps setting the handle of the moment while the other closes it and makes the
    // next event, which takes the freed place sooner or later: a set must reach the event it
    // named or fail, never signal its successor.
    constexpr int kRounds = 2000;
    std::atomic<HANDLE> current{PlatformEvents::Create(true, false)};
    std::atomic<bool> done{false};
    std::thread setter([&current, &done] {
        while (!done.load()) {
            PlatformEvents::Set(current.load());
        }
    });
    int signaledAtBirth = 0;
    for (int round = 0; round < kRounds; ++round) {
        HANDLE stale = current.load();
        EXPECT_TRUE(PlatformEvents::Close(stale));
        HANDLE next = PlatformEvents::Create(true, false);
        ASSERT_NE(next, nullptr);
        ASSERT_NE(next, stale);
        if (PlatformEvents::Wait(next, 0) != WAIT_TIMEOUT) {
            ++signaledAtBirth;
        }
        current.store(next);
    }
    done.store(true);
    setter.join();
    EXPECT_EQ(signaledAtBirth, 0);
    EXPECT_TRUE(PlatformEvents::Close(current.load()));
}

TEST(PlatformEvents, ClosingAnEventEndsAWaitThatSleepsOnIt) {
    for (DWORD bound : {DWORD(INFINITE), DWORD(10000)}) {
        HANDLE event = PlatformEvents::Create(true, false);
        DWORD result = 0;
        DWORD error = 0;
        std::thread waiter([event, bound, &result, &error] {
            result = PlatformEvents::Wait(event, bound);
            error = Platform::GetLastError();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(PlatformEvents::Close(event));
        waiter.join();
        EXPECT_EQ(result, DWORD(WAIT_FAILED));
        EXPECT_EQ(error, DWORD(ERROR_INVALID_HANDLE));
    }
}

TEST(ErrorNames, NameTheCodesOfTransferFailures) {
    EXPECT_STREQ(ErrorName(ERROR_SEM_TIMEOUT), "ERROR_SEM_TIMEOUT");
    EXPECT_STREQ(ErrorName(ERROR_GEN_FAILURE), "ERROR_GEN_FAILURE");
    EXPECT_STREQ(ErrorName(ERROR_DEVICE_NOT_CONNECTED), "ERROR_DEVICE_NOT_CONNECTED");
    EXPECT_STREQ(ErrorName(ERROR_OPERATION_ABORTED), "ERROR_OPERATION_ABORTED");
    // What a device that has gone may give instead of ERROR_DEVICE_NOT_CONNECTED.
    EXPECT_STREQ(ErrorName(ERROR_NO_SUCH_DEVICE), "ERROR_NO_SUCH_DEVICE");
    EXPECT_EQ(DWORD(ERROR_NO_SUCH_DEVICE), DWORD(433));
    EXPECT_STREQ(ErrorName(ERROR_FILE_NOT_FOUND), "ERROR_FILE_NOT_FOUND");
    EXPECT_EQ(ErrorName(4242), nullptr);
}

TEST(GuidText, IsBracedWithEveryLeadingZero) {
    const GUID guid = {
        0x0000000A, 0x00B0, 0x0C00, {0xD0, 0x0E, 0x01, 0x02, 0x03, 0x04, 0x05, 0xF6}};
    EXPECT_EQ(GuidText(guid), "{0000000A-00B0-0C00-D00E-0102030405F6}");
    EXPECT_EQ(GuidText(guid, GuidLetters::Lower), "{0000000a-00b0-0c00-d00e-0102030405f6}");
    EXPECT_EQ(GuidText(kBrenvikInterfaceClassGuid), "{12345678-ABCD-1234-ABCD-FEDCBA987654}");
}

// Log and view texts are UTF-8 whatever the platform's WCHAR; a broken pair must not swallow the
// unit after it.
TEST(WideText, BecomesUtf8) {
    const struct {
        std::u16string wide;
        std::string utf8;
    } cases[] = {
        {u"\\\\?\\sim#0", "\\\\?\\sim#0"},
        {u"caf\u00e9 \u8bbe\u5907", "caf\xc3\xa9 \xe8\xae\xbe\xe5\xa4\x87"},
        {u"\U0001F600", "\xf0\x9f\x98\x80"},
        {{char16_t(0xD83D), u'x'}, "\xef\xbf\xbdx"},
        {{u'x', char16_t(0xDE00)}, "x\xef\xbf\xbd"},
        {u"", ""},
    };
    for (const auto &c : cases) {
        const WideString wide(c.wide.begin(), c.wide.end());
        EXPECT_EQ(Utf8FromWide(wide.c_str()), c.utf8) << c.utf8;
    }
}

TEST(LastError, IsKeptPerThread) {
    // The threads hand over through atomics alone: on Windows any system call, thread start and
    // join among them, may reset the last error.
    std::atomic<int> step{0};
    DWORD seenByOtherThread = 1;
    std::thread other([&] {
        while (step.load() != 1) {
        }
        seenByOtherThread = Platform::GetLastError();
        Platform::SetLastError(ERROR_BUSY);
        step.store(2);
    });
    Platform::SetLastError(ERROR_GEN_FAILURE);
    step.store(1);
    while (step.load() != 2) {
    }
    const DWORD seenHere = Platform::GetLastError();
    other.join();
    EXPECT_EQ(seenByOtherThread, ERROR_SUCCESS);
    EXPECT_EQ(seenHere, ERROR_GEN_FAILURE);
}

// Sets the variables for one case and restores the process afterwards.
class BackendSelectionTest : public ::testing::Test {
  protected:
    void TearDown() override {
        for (const char *name : {"BRENVIK_USB_BACKEND", "BRENVIK_SIM_DEVICES", "BRENVIK_SIM_SPEED",
                                 "BRENVIK_SIM_TIMING", "BRENVIK_SIM_FAULT"}) {
            qunsetenv(name);
        }
        Platform::InstallBackend(nullptr);
    }
};

TEST_F(BackendSelectionTest, RefusedValuesNameTheVariableAndTheAcceptedValues) {
    const struct {
        const char *variable;
        const char *value;
        const char *message;
    } cases[] = {
        {"BRENVIK_USB_BACKEND", "winusb",
         "BRENVIK_USB_BACKEND: unknown value \"winusb\"; accepted values: native, simulated"},
        {"BRENVIK_SIM_DEVICES", "two", "BRENVIK_SIM_DEVICES: unknown value \"two\""},
        {"BRENVIK_SIM_DEVICES", "-1", "BRENVIK_SIM_DEVICES"},
        {"BRENVIK_SIM_SPEED", "fast", "accepted values: low, full, high, super"},
        {"BRENVIK_SIM_TIMING", "fast", "accepted values: bus, none"},
        {"BRENVIK_SIM_FAULT", "unplug",
         "accepted values: none, unplug:N, silent:N, stall:N, short:N, corrupt:N, late:N:MS, "
         "pause:N:MS, drop:N (MS at most 3600000)"},
        {"BRENVIK_SIM_FAULT", "pause:5", "BRENVIK_SIM_FAULT"},
        {"BRENVIK_SIM_FAULT", "short:", "BRENVIK_SIM_FAULT"},
        {"BRENVIK_SIM_FAULT", "stall:x", "BRENVIK_SIM_FAULT"},
        {"BRENVIK_SIM_FAULT", "silent:5x", "BRENVIK_SIM_FAULT"},
        {"BRENVIK_SIM_FAULT", "late:5", "BRENVIK_SIM_FAULT"},
        {"BRENVIK_SIM_FAULT", "late:5:", "BRENVIK_SIM_FAULT"},
        {"BRENVIK_SIM_FAULT", "late::500", "BRENVIK_SIM_FAULT"},
        {"BRENVIK_SIM_FAULT", "late:5:500:1", "BRENVIK_SIM_FAULT"},
        {"BRENVIK_SIM_FAULT", "late:5:3600001", "BRENVIK_SIM_FAULT"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
        qputenv("BRENVIK_USB_BACKEND", "simulated");
        qputenv(c.variable, c.value);
        std::string error;
        EXPECT_FALSE(Platform::SelectBackend(nullptr, &error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        qunsetenv(c.variable);
    }
}

TEST_F(BackendSelectionTest, SimulatedSettingsAreRead) {
    qputenv("BRENVIK_SIM_DEVICES", "3");
    qputenv("BRENVIK_SIM_SPEED", "full");
    qputenv("BRENVIK_SIM_TIMING", "none");
    qputenv("BRENVIK_SIM_FAULT", "silent:12");
    SimulatedDeviceSettings settings;
    std::string error;
    ASSERT_TRUE(ReadSimulatedDeviceSettings(&settings, &error)) << error;
    EXPECT_EQ(settings.deviceCount, 3);
    EXPECT_EQ(settings.speed, SimulatedDeviceSettings::Speed::Full);
    EXPECT_EQ(settings.timing, SimulatedDeviceSettings::Timing::None);
    EXPECT_EQ(settings.fault, SimulatedDeviceSettings::Fault::Silent);
    EXPECT_EQ(settings.faultAfterExchanges, 12u);

    const struct {
        const char *value;
        SimulatedDeviceSettings::Fault fault;
        unsigned long after;
        unsigned long delayMs;
    } faults[] = {
        {"short:5", SimulatedDeviceSettings::Fault::Short, 5, 0},
        {"corrupt:0", SimulatedDeviceSettings::Fault::Corrupt, 0, 0},
        {"late:4:500", SimulatedDeviceSettings::Fault::Late, 4, 500},
        {"late:0:3600000", SimulatedDeviceSettings::Fault::Late, 0, 3600000},
        {"pause:2000:300", SimulatedDeviceSettings::Fault::Pause, 2000, 300},
        {"drop:3000", SimulatedDeviceSettings::Fault::Drop, 3000, 0},
    };
    for (const auto &fault : faults) {
        qputenv("BRENVIK_SIM_FAULT", fault.value);
        ASSERT_TRUE(ReadSimulatedDeviceSettings(&settings, &error)) << error;
        EXPECT_EQ(settings.fault, fault.fault) << fault.value;
        EXPECT_EQ(settings.faultAfterExchanges, fault.after) << fault.value;
        EXPECT_EQ(settings.faultDelayMs, fault.delayMs) << fault.value;
    }

    std::string backendError;
    EXPECT_TRUE(Platform::SelectBackend("simulated", &backendError));
    EXPECT_TRUE(Platform::SelectBackend("native", &backendError));
}

} // namespace
