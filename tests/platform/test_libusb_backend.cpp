// The libusb backend without hardware: its translation tables, the device path, the
// BRENVIK_USB_IDS parser, and its calls on the devices this machine has, which the tests do not
// rely on (a class no device names is always empty; libusb may not even start in a container).
#include "backend.h"
#include "support.h"
#include "wide_string.h"

#include <climits>
#include <cstdlib>
#include <gtest/gtest.h>
#include <libusb.h>

namespace {

using namespace LibusbSupport;

TEST(LibusbErrorMapping, GivesWinUsbsCodeForEachLibusbResult) {
    const struct {
        int libusbResult;
        DWORD windowsError;
    } cases[] = {
        {LIBUSB_SUCCESS, ERROR_SUCCESS},
        {512, ERROR_SUCCESS}, // a byte count
        {LIBUSB_ERROR_TIMEOUT, ERROR_SEM_TIMEOUT},
        {LIBUSB_ERROR_PIPE, ERROR_GEN_FAILURE},
        {LIBUSB_ERROR_NO_DEVICE, ERROR_DEVICE_NOT_CONNECTED},
        {LIBUSB_ERROR_NOT_FOUND, ERROR_FILE_NOT_FOUND},
        {LIBUSB_ERROR_ACCESS, ERROR_ACCESS_DENIED},
        {LIBUSB_ERROR_BUSY, ERROR_BUSY},
        {LIBUSB_ERROR_OVERFLOW, ERROR_INVALID_PARAMETER},
        {LIBUSB_ERROR_INVALID_PARAM, ERROR_INVALID_PARAMETER},
        {LIBUSB_ERROR_NO_MEM, ERROR_NOT_ENOUGH_MEMORY},
        {LIBUSB_ERROR_NOT_SUPPORTED, ERROR_NOT_SUPPORTED},
        {LIBUSB_ERROR_INTERRUPTED, ERROR_OPERATION_ABORTED},
        // Only a stall is ERROR_GEN_FAILURE, so that a caller can tell which pipe to reset.
        {LIBUSB_ERROR_IO, ERROR_IO_DEVICE},
        {LIBUSB_ERROR_OTHER, ERROR_IO_DEVICE},
        {-42, ERROR_IO_DEVICE}, // a code a later libusb may add
    };
    for (const auto &entry : cases) {
        EXPECT_EQ(WindowsErrorFromLibusb(entry.libusbResult), entry.windowsError)
            << libusb_error_name(entry.libusbResult);
    }
}

TEST(LibusbErrorMapping, AnAsynchronousTransferEndsAsASynchronousOneWould) {
    const struct {
        int status;
        DWORD windowsError;
        ULONG transferred; // of 4096 that moved
    } cases[] = {
        {LIBUSB_TRANSFER_COMPLETED, ERROR_SUCCESS, 4096},
        {LIBUSB_TRANSFER_TIMED_OUT, ERROR_SEM_TIMEOUT, 4096},
        {LIBUSB_TRANSFER_STALL, ERROR_GEN_FAILURE, 4096},
        {LIBUSB_TRANSFER_NO_DEVICE, ERROR_DEVICE_NOT_CONNECTED, 4096},
        {LIBUSB_TRANSFER_CANCELLED, ERROR_OPERATION_ABORTED, 4096},
        // A babbling device's bytes do not count.
        {LIBUSB_TRANSFER_OVERFLOW, ERROR_INVALID_PARAMETER, 0},
        {LIBUSB_TRANSFER_ERROR, ERROR_IO_DEVICE, 4096},
        {42, ERROR_IO_DEVICE, 4096},
    };
    for (const auto &entry : cases) {
        const TransferOutcome outcome =
            TransferOutcomeFromLibusb(LibusbErrorOfTransferStatus(entry.status), 4096);
        EXPECT_EQ(outcome.succeeded, entry.windowsError == ERROR_SUCCESS) << entry.status;
        EXPECT_EQ(outcome.error, entry.windowsError) << entry.status;
        EXPECT_EQ(outcome.transferred, entry.transferred) << entry.status;
    }
}

TEST(LibusbTransferOutcome, KeepsTheBytesThatMovedWhenTheTransferFails) {
    const TransferOutcome done = TransferOutcomeFromLibusb(LIBUSB_SUCCESS, 81920);
    EXPECT_TRUE(done.succeeded);
    EXPECT_EQ(done.transferred, 81920u);

    const TransferOutcome timedOut = TransferOutcomeFromLibusb(LIBUSB_ERROR_TIMEOUT, 16384);
    EXPECT_FALSE(timedOut.succeeded);
    EXPECT_EQ(timedOut.error, ERROR_SEM_TIMEOUT);
    EXPECT_EQ(timedOut.transferred, 16384u);

    const TransferOutcome gone = TransferOutcomeFromLibusb(LIBUSB_ERROR_NO_DEVICE, 0);
    EXPECT_FALSE(gone.succeeded);
    EXPECT_EQ(gone.error, ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(gone.transferred, 0u);
}

TEST(LibusbTransferOutcome, ABabblingReplyCountsNothing) {
    // libusb reports the whole buffer as moved when the device sent past its end.
    const TransferOutcome babble = TransferOutcomeFromLibusb(LIBUSB_ERROR_OVERFLOW, 81920);
    EXPECT_FALSE(babble.succeeded);
    EXPECT_EQ(babble.error, ERROR_INVALID_PARAMETER);
    EXPECT_EQ(babble.transferred, 0u);
}

TEST(LibusbControlOutcome, CountsTheDataStageAndMapsFailuresThroughTheOneTable) {
    const struct {
        int libusbResult;
        BOOL succeeded;
        DWORD error;
        ULONG transferred;
    } cases[] = {
        {0, TRUE, ERROR_SUCCESS, 0},
        {18, TRUE, ERROR_SUCCESS, 18},
        {4096, TRUE, ERROR_SUCCESS, 4096},
        // The device refused the request: WinUSB's code for a stall.
        {LIBUSB_ERROR_PIPE, FALSE, ERROR_GEN_FAILURE, 0},
        {LIBUSB_ERROR_TIMEOUT, FALSE, ERROR_SEM_TIMEOUT, 0},
        {LIBUSB_ERROR_NO_DEVICE, FALSE, ERROR_DEVICE_NOT_CONNECTED, 0},
        {LIBUSB_ERROR_INVALID_PARAM, FALSE, ERROR_INVALID_PARAMETER, 0},
        {LIBUSB_ERROR_OVERFLOW, FALSE, ERROR_INVALID_PARAMETER, 0},
        {LIBUSB_ERROR_BUSY, FALSE, ERROR_BUSY, 0},
        {LIBUSB_ERROR_IO, FALSE, ERROR_IO_DEVICE, 0},
    };
    for (const auto &c : cases) {
        const TransferOutcome outcome = ControlOutcomeFromLibusb(c.libusbResult);
        EXPECT_EQ(outcome.succeeded, c.succeeded) << c.libusbResult;
        EXPECT_EQ(outcome.error, c.error) << c.libusbResult;
        EXPECT_EQ(outcome.error, WindowsErrorFromLibusb(c.libusbResult)) << c.libusbResult;
        EXPECT_EQ(outcome.transferred, c.transferred) << c.libusbResult;
    }
}

TEST(LibusbMaximumTransferSize, LeavesUsbfsRoomForItsRecordsWithinItsBounds) {
    constexpr ULONG kLargestUrb = 2146483646; // UINT_MAX / 2 - 1000000, exclusive
    const struct {
        std::optional<uint32_t> usbfsMemoryMb;
        ULONG size;
    } cases[] = {
        {16, 15u << 20}, // the kernel's default
        {1, 960u << 10},
        {256, 240u << 20},
        {0, kLargestUrb}, // no limit
        {4096, kLargestUrb},
        {UINT32_MAX, kLargestUrb},
        {std::nullopt, ULONG(INT_MAX)}, // not Linux: libusb's int length
    };
    for (const auto &c : cases) {
        EXPECT_EQ(MaximumTransferSize(c.usbfsMemoryMb), c.size)
            << (c.usbfsMemoryMb ? std::to_string(*c.usbfsMemoryMb) : "none");
    }
}

TEST(LibusbSpeed, ReportsHighSpeedForHighSpeedAndFaster) {
    EXPECT_EQ(WinUsbSpeedFromLibusb(LIBUSB_SPEED_LOW), LowSpeed);
    EXPECT_EQ(WinUsbSpeedFromLibusb(LIBUSB_SPEED_FULL), FullSpeed);
    EXPECT_EQ(WinUsbSpeedFromLibusb(LIBUSB_SPEED_HIGH), HighSpeed);
    EXPECT_EQ(WinUsbSpeedFromLibusb(LIBUSB_SPEED_SUPER), HighSpeed);
    EXPECT_EQ(WinUsbSpeedFromLibusb(LIBUSB_SPEED_SUPER_PLUS), HighSpeed);
    EXPECT_EQ(WinUsbSpeedFromLibusb(LIBUSB_SPEED_SUPER_PLUS + 1), HighSpeed);
    EXPECT_EQ(WinUsbSpeedFromLibusb(LIBUSB_SPEED_UNKNOWN), std::nullopt);
}

TEST(LibusbSpeed, WithoutLibusbsWordTheDescriptorsTell) {
    const WINUSB_PIPE_INFORMATION bulk512 = {UsbdPipeTypeBulk, 0x81, 512, 0};
    const WINUSB_PIPE_INFORMATION bulk64 = {UsbdPipeTypeBulk, 0x81, 64, 0};
    const WINUSB_PIPE_INFORMATION interrupt8 = {UsbdPipeTypeInterrupt, 0x81, 8, 10};
    const WINUSB_PIPE_INFORMATION interrupt64 = {UsbdPipeTypeInterrupt, 0x81, 64, 1};
    // Three transactions of 1024 bytes per microframe.
    const WINUSB_PIPE_INFORMATION highBandwidth = {UsbdPipeTypeIsochronous, 0x81, 0x1400, 1};
    const struct {
        uint16_t bcdUsb;
        uint8_t maxPacketSize0;
        std::vector<WINUSB_PIPE_INFORMATION> pipes;
        UCHAR speed;
    } cases[] = {
        {0x0200, 64, {bulk512, bulk512}, HighSpeed},
        {0x0200, 64, {bulk64, bulk64}, FullSpeed},
        {0x0110, 8, {bulk64}, FullSpeed},
        {0x0200, 64, {highBandwidth}, HighSpeed},
        {0x0300, 9, {}, HighSpeed},
        {0x0110, 8, {interrupt8}, LowSpeed},
        {0x0110, 8, {interrupt64}, FullSpeed},
        {0x0110, 64, {interrupt8}, FullSpeed},
        {0x0200, 64, {}, FullSpeed},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(WinUsbSpeedFromDescriptors(c.bcdUsb, c.maxPacketSize0, c.pipes), c.speed)
            << std::hex << c.bcdUsb << " " << unsigned(c.maxPacketSize0);
    }
}

TEST(LibusbDevicePath, NamesLocationIdsAndClass) {
    const std::string guid = GuidText(kBrenvikInterfaceClassGuid, GuidLetters::Lower);
    EXPECT_EQ(guid, "{12345678-abcd-1234-abcd-fedcba987654}");
    EXPECT_EQ(FormatDevicePath({1, {2, 3}}, 0x1209, 0x0001, guid),
              "usb:bus1-port2.3#vid_1209&pid_0001#{12345678-abcd-1234-abcd-fedcba987654}");
    EXPECT_EQ(FormatDevicePath({12, {4}}, 0x16C0, 0x05DC, guid),
              "usb:bus12-port4#vid_16c0&pid_05dc#{12345678-abcd-1234-abcd-fedcba987654}");
    EXPECT_EQ(FormatDevicePath({3, {}}, 0x1d6b, 0x0002, guid),
              "usb:bus3-root#vid_1d6b&pid_0002#{12345678-abcd-1234-abcd-fedcba987654}");
    // Ports up to the USB 3 depth of seven, each up to 255.
    EXPECT_EQ(LocationText({255, {255, 1, 2, 3, 4, 5, 6}}), "bus255-port255.1.2.3.4.5.6");
}

TEST(LibusbDevicePath, FindsTheClassGuidAtTheEnd) {
    const std::string path = FormatDevicePath(
        {1, {2}}, 0x1209, 0x0001, GuidText(kBrenvikInterfaceClassGuid, GuidLetters::Lower));
    EXPECT_EQ(DevicePathGuidText(path), "{12345678-abcd-1234-abcd-fedcba987654}");
    EXPECT_EQ(DevicePathGuidText("usb:bus1-port2#vid_1209&pid_0001#12345678-ABCD-1234-ABCD-"
                                 "FEDCBA987654"),
              "12345678-ABCD-1234-ABCD-FEDCBA987654");
    for (const char *malformed :
         {"", "usb:bus1-port2", "usb:bus1-port2#vid_1209&pid_0001#",
          "usb:bus1-port2#vid_1209&pid_0001#{12345678-abcd-1234-abcd-fedcba98765}",
          "usb:bus1-port2#vid_1209&pid_0001#{12345678-abcd-1234-abcd-fedcba987654}#x"}) {
        EXPECT_EQ(DevicePathGuidText(malformed), std::nullopt) << malformed;
    }
}

TEST(LibusbUsbIdList, ReadsPairsOfHexadecimalIds) {
    const struct {
        const char *text;
        std::vector<std::pair<uint16_t, uint16_t>> ids;
    } cases[] = {
        {"", {}},
        {"  ", {}},
        {"1209:0001", {{0x1209, 0x0001}}},
        {"1209:0001,16c0:05dc", {{0x1209, 0x0001}, {0x16c0, 0x05dc}}},
        {" 1209:1 ,\tABCD:ef01 ", {{0x1209, 0x0001}, {0xabcd, 0xef01}}},
        {"ffff:0", {{0xffff, 0x0000}}},
    };
    for (const auto &entry : cases) {
        std::string error;
        const auto ids = ParseUsbIdList(entry.text, &error);
        ASSERT_TRUE(ids.has_value()) << entry.text << ": " << error;
        ASSERT_EQ(ids->size(), entry.ids.size()) << entry.text;
        for (size_t index = 0; index < ids->size(); ++index) {
            EXPECT_EQ((*ids)[index].vendorId, entry.ids[index].first) << entry.text;
            EXPECT_EQ((*ids)[index].productId, entry.ids[index].second) << entry.text;
        }
    }
}

TEST(LibusbUsbIdList, RejectsTheWholeValueAndNamesTheBadPair) {
    const struct {
        const char *text;
        const char *namedPair;
    } cases[] = {
        {"1209", "\"1209\""},
        {"1209:", "\"1209:\""},
        {":0001", "\":0001\""},
        {"12345:0001", "\"12345:0001\""},
        {"1209:00001", "\"1209:00001\""},
        {"0x1209:0x0001", "\"0x1209:0x0001\""},
        {"g209:0001", "\"g209:0001\""},
        {"1209:0001:2", "\"1209:0001:2\""},
        {"1209;0001", "\"1209;0001\""},
        {"1209 : 0001", "\"1209 : 0001\""},
        {"1209:0001,", "\"\""},
        {"1209:0001,,16c0:05dc", "\"\""},
        {"16c0:05dc,bad", "\"bad\""},
    };
    for (const auto &entry : cases) {
        std::string error;
        EXPECT_EQ(ParseUsbIdList(entry.text, &error), std::nullopt) << entry.text;
        EXPECT_NE(error.find(entry.namedPair), std::string::npos) << entry.text << ": " << error;
    }
}

// {6b1e0c7a-4f3d-4e2b-9a55-0d3c2e1f7a90}: no device's descriptors name it.
constexpr GUID kUnusedClass = {
    0x6b1e0c7a, 0x4f3d, 0x4e2b, {0x9a, 0x55, 0x0d, 0x3c, 0x2e, 0x1f, 0x7a, 0x90}};

class LibusbBackendCalls : public ::testing::Test {
  protected:
    void SetUp() override { previous_ = Platform::InstallBackend(CreateNativeBackend()); }
    void TearDown() override { Platform::InstallBackend(std::move(previous_)); }

    static HDEVINFO ClassDevs(const GUID &guid) {
        return Platform::SetupDiGetClassDevsW(&guid, nullptr, nullptr,
                                              DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    }

  private:
    std::unique_ptr<UsbBackend> previous_;
};

TEST_F(LibusbBackendCalls, AClassWithoutDevicesIsAnEmptySetNotAnError) {
    HDEVINFO set = ClassDevs(kUnusedClass);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    ASSERT_NE(set, nullptr);

    SP_DEVINFO_DATA deviceInfo = {};
    deviceInfo.cbSize = sizeof deviceInfo;
    EXPECT_FALSE(Platform::SetupDiEnumDeviceInfo(set, 0, &deviceInfo));
    EXPECT_EQ(Platform::GetLastError(), ERROR_NO_MORE_ITEMS);

    SP_DEVICE_INTERFACE_DATA interfaceData = {};
    interfaceData.cbSize = sizeof interfaceData;
    EXPECT_FALSE(
        Platform::SetupDiEnumDeviceInterfaces(set, nullptr, &kUnusedClass, 0, &interfaceData));
    EXPECT_EQ(Platform::GetLastError(), ERROR_NO_MORE_ITEMS);

    // A record that names no member of the set.
    DWORD required = 0;
    EXPECT_FALSE(Platform::SetupDiGetDeviceInterfaceDetailW(set, &interfaceData, nullptr, 0,
                                                            &required, nullptr));
    EXPECT_EQ(Platform::GetLastError(), ERROR_INVALID_PARAMETER);

    EXPECT_TRUE(Platform::SetupDiDestroyDeviceInfoList(set));
    EXPECT_FALSE(Platform::SetupDiDestroyDeviceInfoList(set));
    EXPECT_EQ(Platform::GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(LibusbBackendCalls, EachSetIsAFreshScanWithItsOwnHandle) {
    HDEVINFO first = ClassDevs(kUnusedClass);
    HDEVINFO second = ClassDevs(kBrenvikInterfaceClassGuid);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    EXPECT_NE(first, second);
    EXPECT_TRUE(Platform::SetupDiDestroyDeviceInfoList(first));
    // The other set lives on after one is destroyed.
    SP_DEVINFO_DATA deviceInfo = {};
    deviceInfo.cbSize = sizeof deviceInfo;
    if (!Platform::SetupDiEnumDeviceInfo(second, 0, &deviceInfo)) {
        EXPECT_EQ(Platform::GetLastError(), ERROR_NO_MORE_ITEMS);
    }
    EXPECT_TRUE(Platform::SetupDiDestroyDeviceInfoList(second));
}

TEST_F(LibusbBackendCalls, RefusesClassQueriesWithoutAGuidOrInterfaces) {
    EXPECT_EQ(Platform::SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_DEVICEINTERFACE),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(Platform::GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Platform::SetupDiGetClassDevsW(&kUnusedClass, nullptr, nullptr, DIGCF_PRESENT),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(Platform::GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(LibusbBackendCalls, OpensNothingThatIsNotAPresentDevicePath) {
    const auto open = [](const std::string &path, DWORD disposition = OPEN_EXISTING) {
        return Platform::CreateFileW(WideFromAscii(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    };
    // Bus 255 behind seven hubs: well-formed, and never present.
    const std::string absent =
        FormatDevicePath({255, {7, 7, 7, 7, 7, 7, 7}}, 0x1209, 0x0001,
                         GuidText(kBrenvikInterfaceClassGuid, GuidLetters::Lower));
    for (const std::string &path :
         {absent, std::string("usb:bus1-port1#vid_1209&pid_0001"), std::string("")}) {
        EXPECT_EQ(open(path), INVALID_HANDLE_VALUE) << path;
        EXPECT_EQ(Platform::GetLastError(), ERROR_FILE_NOT_FOUND) << path;
    }
    constexpr DWORD kCreateAlways = 2;
    EXPECT_EQ(open(absent, kCreateAlways), INVALID_HANDLE_VALUE);
    EXPECT_EQ(Platform::GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(LibusbBackendCalls, HandlesOfOneKindAreNoHandlesOfAnother) {
    HDEVINFO set = ClassDevs(kUnusedClass);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    WINUSB_INTERFACE_HANDLE interfaceHandle = INVALID_HANDLE_VALUE;
    for (HANDLE handle : {set, INVALID_HANDLE_VALUE, static_cast<HANDLE>(nullptr)}) {
        EXPECT_FALSE(Platform::CloseHandle(handle));
        EXPECT_EQ(Platform::GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(Platform::WinUsb_Initialize(handle, &interfaceHandle));
        EXPECT_EQ(Platform::GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(Platform::WinUsb_Free(handle));
        EXPECT_EQ(Platform::GetLastError(), ERROR_INVALID_HANDLE);
        UCHAR speed = 0;
        ULONG length = 1;
        EXPECT_FALSE(
            Platform::WinUsb_QueryDeviceInformation(handle, DEVICE_SPEED, &length, &speed));
        EXPECT_EQ(Platform::GetLastError(), ERROR_INVALID_HANDLE);
        UCHAR byte = 0;
        ULONG moved = 0;
        EXPECT_FALSE(Platform::WinUsb_ReadPipe(handle, 0x81, &byte, 1, &moved, nullptr));
        EXPECT_EQ(Platform::GetLastError(), ERROR_INVALID_HANDLE);
        OVERLAPPED overlapped = {};
        EXPECT_FALSE(Platform::WinUsb_ReadPipe(handle, 0x81, &byte, 1, &moved, &overlapped));
        EXPECT_EQ(Platform::GetLastError(), ERROR_INVALID_HANDLE);
        DWORD transferred = 0;
        EXPECT_FALSE(Platform::WinUsb_GetOverlappedResult(handle, &overlapped, &transferred, TRUE));
        EXPECT_EQ(Platform::GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(Platform::WinUsb_AbortPipe(handle, 0x81));
        EXPECT_EQ(Platform::GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(Platform::WinUsb_ResetPipe(handle, 0x81));
        EXPECT_EQ(Platform::GetLastError(), ERROR_INVALID_HANDLE);
        ULONG policy = 0;
        ULONG policyLength = sizeof policy;
        EXPECT_FALSE(Platform::WinUsb_GetPipePolicy(handle, 0, PIPE_TRANSFER_TIMEOUT, &policyLength,
                                                    &policy));
        EXPECT_EQ(Platform::GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(Platform::WinUsb_ControlTransfer(handle, WINUSB_SETUP_PACKET{0x80, 0, 0, 0, 1},
                                                      &byte, 1, &moved, nullptr));
        EXPECT_EQ(Platform::GetLastError(), ERROR_INVALID_HANDLE);
    }
    EXPECT_EQ(interfaceHandle, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(Platform::SetupDiDestroyDeviceInfoList(set));
}

class LibusbUsbIdsVariable : public ::testing::Test {
  protected:
    void TearDown() override { unsetenv("BRENVIK_USB_IDS"); }

    static std::string MessagesWhenCreatedWith(const char *value) {
        setenv("BRENVIK_USB_IDS", value, 1);
        ::testing::internal::CaptureStderr();
        std::unique_ptr<UsbBackend> backend = CreateNativeBackend();
        // A malformed list hides nothing: the scan still works.
        HDEVINFO set = backend->SetupDiGetClassDevsW(&kBrenvikInterfaceClassGuid, nullptr, nullptr,
                                                     DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        EXPECT_NE(set, INVALID_HANDLE_VALUE);
        EXPECT_TRUE(backend->SetupDiDestroyDeviceInfoList(set));
        const std::string messages = ::testing::internal::GetCapturedStderr();
        // libusb's own start-up notice in a container is no message about the variable.
        return messages.find("BRENVIK_USB_IDS") == std::string::npos ? "" : messages;
    }
};

TEST_F(LibusbUsbIdsVariable, AMalformedValueIsReportedOnceWhenTheBackendIsCreated) {
    const std::string messages = MessagesWhenCreatedWith("1209:0001,16c0");
    EXPECT_NE(messages.find("BRENVIK_USB_IDS is ignored"), std::string::npos) << messages;
    EXPECT_NE(messages.find("\"16c0\""), std::string::npos) << messages;
}

TEST_F(LibusbUsbIdsVariable, AWellFormedValueIsAcceptedSilently) {
    EXPECT_EQ(MessagesWhenCreatedWith("1209:0001,16c0:05dc"), "");
}

} // namespace
