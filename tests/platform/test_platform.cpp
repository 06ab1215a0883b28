#include "fixtures.h"
#include "wide_string.h"

#include <QtGlobal>
#include <atomic>
#include <cstdlib>
#include <thread>

namespace {

class PlatformTest : public FakeBackendTest {};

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

TEST(ErrorNames, NameTheCodesOfTransferFailures) {
    EXPECT_STREQ(ErrorName(ERROR_SEM_TIMEOUT), "ERROR_SEM_TIMEOUT");
    EXPECT_STREQ(ErrorName(ERROR_GEN_FAILURE), "ERROR_GEN_FAILURE");
    EXPECT_STREQ(ErrorName(ERROR_DEVICE_NOT_CONNECTED), "ERROR_DEVICE_NOT_CONNECTED");
    EXPECT_STREQ(ErrorName(ERROR_OPERATION_ABORTED), "ERROR_OPERATION_ABORTED");
    EXPECT_EQ(ErrorName(4242), nullptr);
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
        {"BRENVIK_SIM_SPEED", "super", "accepted values: low, full, high"},
        {"BRENVIK_SIM_TIMING", "fast", "accepted values: bus, none"},
        {"BRENVIK_SIM_FAULT", "unplug",
         "accepted values: none, unplug:N, silent:N, stall:N, short:N, corrupt:N, late:N:MS (MS "
         "at most 3600000)"},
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
