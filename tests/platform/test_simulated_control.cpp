// The simulated device's default endpoint and pipe policies, through the platform calls: the
// halts that GET_STATUS shows and the transfers that they stall, its descriptors against what the
// queries report, and the requests it stalls.
#include "backend.h"
#include "backend_support.h"
#include "device_model.h"
#include "usb_requests.h"
#include "wide_string.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <vector>

namespace {

using namespace UsbRequest;
using Fault = SimulatedDeviceSettings::Fault;

constexpr UCHAR kIn = 0x81;
constexpr UCHAR kOut = 0x01;
constexpr UCHAR kEndpointIn = kDeviceToHost | kRecipientEndpoint;
constexpr UCHAR kEndpointOut = kRecipientEndpoint;

struct ControlAnswer {
    DWORD error;
    std::vector<UCHAR> bytes;
};

class SimulatedControlTest : public ::testing::Test {
  protected:
    void SetUp() override { previous_ = Platform::InstallBackend(nullptr); }
    void TearDown() override {
        Close();
        Platform::InstallBackend(std::move(previous_));
    }

    // A fresh backend with one device, opened.
    void Plug(SimulatedDeviceSettings settings = {}) {
        Close();
        settings.timing = SimulatedDeviceSettings::Timing::None;
        Platform::InstallBackend(CreateSimulatedBackend(settings));
        Open();
    }
    void Open() {
        file_ = Platform::CreateFileW(WideFromAscii(SimulatedDevicePath(0)).c_str(),
                                      GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OVERLAPPED, nullptr);
        ASSERT_NE(file_, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(Platform::WinUsb_Initialize(file_, &handle_));
    }
    void Close() {
        if (handle_ != nullptr) {
            EXPECT_TRUE(Platform::WinUsb_Free(handle_));
            handle_ = nullptr;
        }
        if (file_ != INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(Platform::CloseHandle(file_));
            file_ = INVALID_HANDLE_VALUE;
        }
    }

    ControlAnswer Control(UCHAR type, UCHAR request, USHORT value, USHORT index, USHORT length) {
        std::vector<UCHAR> buffer(length);
        ULONG moved = 0;
        const BOOL done = Platform::WinUsb_ControlTransfer(
            handle_, WINUSB_SETUP_PACKET{type, request, value, index, length}, buffer.data(),
            ULONG(buffer.size()), &moved, nullptr);
        buffer.resize(moved);
        return {done ? ERROR_SUCCESS : Platform::GetLastError(), buffer};
    }
    std::vector<UCHAR> Descriptor(UCHAR type, USHORT length) {
        return Control(kDeviceToHost, kGetDescriptor, USHORT(type << 8), 0, length).bytes;
    }
    // The halt bit of an endpoint's GET_STATUS; -1 when the request fails.
    int HaltBit(UCHAR endpoint) {
        const ControlAnswer status = Control(kEndpointIn, kGetStatus, 0, endpoint, 2);
        if (status.error != ERROR_SUCCESS || status.bytes.size() != 2) {
            return -1;
        }
        return status.bytes[0] & kEndpointHalted;
    }
    DWORD SetHalt(UCHAR endpoint, bool halted) {
        return Control(kEndpointOut, halted ? kSetFeature : kClearFeature, kEndpointHalt, endpoint,
                       0)
            .error;
    }
    // One command asking for 512 bytes and its reply: ERROR_SUCCESS, or the first failure's code.
    DWORD Exchange() {
        UCHAR command[64] = {0, 2};
        ULONG moved = 0;
        if (!Platform::WinUsb_WritePipe(handle_, kOut, command, sizeof command, &moved, nullptr)) {
            return Platform::GetLastError();
        }
        std::vector<UCHAR> reply(81920);
        if (!Platform::WinUsb_ReadPipe(handle_, kIn, reply.data(), ULONG(reply.size()), &moved,
                                       nullptr)) {
            return Platform::GetLastError();
        }
        return moved == 512 ? ERROR_SUCCESS : ERROR_IO_DEVICE;
    }

    WINUSB_INTERFACE_HANDLE handle_ = nullptr;

  private:
    HANDLE file_ = INVALID_HANDLE_VALUE;
    std::unique_ptr<UsbBackend> previous_;
};

TEST_F(SimulatedControlTest, AStallShowsInGetStatusUntilThePipeIsResetOrTheHaltCleared) {
    const struct {
        const char *name;
        bool resetPipe;
    } ways[] = {{"WinUsb_ResetPipe", true}, {"CLEAR_FEATURE ENDPOINT_HALT", false}};
    for (const auto &way : ways) {
        SCOPED_TRACE(way.name);
        SimulatedDeviceSettings settings;
        settings.fault = Fault::Stall;
        settings.faultAfterExchanges = 1;
        Plug(settings);
        EXPECT_EQ(Exchange(), ERROR_SUCCESS);
        EXPECT_EQ(HaltBit(kIn), 0);
        EXPECT_EQ(Exchange(), ERROR_GEN_FAILURE);
        EXPECT_EQ(HaltBit(kIn), 1);
        EXPECT_EQ(HaltBit(kOut), 0);
        EXPECT_EQ(Exchange(), ERROR_GEN_FAILURE);

        if (way.resetPipe) {
            EXPECT_TRUE(Platform::WinUsb_ResetPipe(handle_, kIn));
        } else {
            EXPECT_EQ(SetHalt(kIn, false), ERROR_SUCCESS);
        }
        EXPECT_EQ(HaltBit(kIn), 0);
        EXPECT_EQ(Exchange(), ERROR_SUCCESS);
    }
}

TEST_F(SimulatedControlTest, SetFeatureHaltsAPipeAcrossOpensUntilCleared) {
    for (UCHAR endpoint : {kIn, kOut}) {
        SCOPED_TRACE(int(endpoint));
        const UCHAR other = endpoint == kIn ? kOut : kIn;
        Plug();
        EXPECT_EQ(SetHalt(endpoint, true), ERROR_SUCCESS);
        EXPECT_EQ(HaltBit(endpoint), 1);
        EXPECT_EQ(HaltBit(other), 0);
        EXPECT_EQ(Exchange(), ERROR_GEN_FAILURE);
        // The halt is the device's, as on hardware: a new open finds it.
        Close();
        Open();
        EXPECT_EQ(HaltBit(endpoint), 1);
        EXPECT_EQ(Exchange(), ERROR_GEN_FAILURE);

        EXPECT_EQ(SetHalt(endpoint, false), ERROR_SUCCESS);
        EXPECT_EQ(HaltBit(endpoint), 0);
        EXPECT_EQ(Exchange(), ERROR_SUCCESS);

        EXPECT_EQ(SetHalt(endpoint, true), ERROR_SUCCESS);
        EXPECT_TRUE(Platform::WinUsb_ResetPipe(handle_, endpoint));
        EXPECT_EQ(HaltBit(endpoint), 0);
        EXPECT_EQ(Exchange(), ERROR_SUCCESS);
    }
}

TEST_F(SimulatedControlTest, AnswersTheStandardRequestsItKnowsAndStallsTheRest) {
    Plug();
    const UCHAR kInterfaceIn = kDeviceToHost | kRecipientInterface;
    const struct {
        const char *name;
        WINUSB_SETUP_PACKET setup;
        DWORD error;
        std::vector<UCHAR> bytes;
    } cases[] = {
        {"device status", {kDeviceToHost, kGetStatus, 0, 0, 2}, ERROR_SUCCESS, {0, 0}},
        {"interface 0 status", {kInterfaceIn, kGetStatus, 0, 0, 2}, ERROR_SUCCESS, {0, 0}},
        {"endpoint 0 status", {kEndpointIn, kGetStatus, 0, 0, 2}, ERROR_SUCCESS, {0, 0}},
        {"status cut to one byte", {kDeviceToHost, kGetStatus, 0, 0, 1}, ERROR_SUCCESS, {0}},
        {"interface 1 status", {kInterfaceIn, kGetStatus, 0, 1, 2}, ERROR_GEN_FAILURE, {}},
        {"status of endpoint 0x82", {kEndpointIn, kGetStatus, 0, 0x82, 2}, ERROR_GEN_FAILURE, {}},
        {"status towards the device", {kEndpointOut, kGetStatus, 0, kIn, 2}, ERROR_GEN_FAILURE, {}},
        {"halt of endpoint 0",
         {kEndpointOut, kSetFeature, kEndpointHalt, 0, 0},
         ERROR_GEN_FAILURE,
         {}},
        {"remote wake-up", {kRecipientDevice, kSetFeature, 1, 0, 0}, ERROR_GEN_FAILURE, {}},
        {"halt with a data stage",
         {kEndpointOut, kSetFeature, kEndpointHalt, kIn, 2},
         ERROR_GEN_FAILURE,
         {}},
        {"languages",
         {kDeviceToHost, kGetDescriptor, 0x0300, 0, 255},
         ERROR_SUCCESS,
         {4, 3, 0x09, 0x04}},
        {"string 4", {kDeviceToHost, kGetDescriptor, 0x0304, 0x0409, 255}, ERROR_GEN_FAILURE, {}},
        {"string 1 in German",
         {kDeviceToHost, kGetDescriptor, 0x0301, 0x0407, 255},
         ERROR_GEN_FAILURE,
         {}},
        {"string 1 cut",
         {kDeviceToHost, kGetDescriptor, 0x0301, 0x0409, 4},
         ERROR_SUCCESS,
         {16, 3, 'B', 0}},
        {"configuration 1", {kDeviceToHost, kGetDescriptor, 0x0201, 0, 255}, ERROR_GEN_FAILURE, {}},
        {"device qualifier at high speed",
         {kDeviceToHost, kGetDescriptor, 0x0600, 0, 10},
         ERROR_SUCCESS,
         {10, 6, 0x00, 0x02, 0, 0, 0, 64, 1, 0}},
        {"SET_CONFIGURATION", {kRecipientDevice, 0x09, 1, 0, 0}, ERROR_GEN_FAILURE, {}},
        {"vendor IN", {kDeviceToHost | kTypeVendor, 0x01, 0, 0, 64}, ERROR_GEN_FAILURE, {}},
        {"vendor OUT", {kTypeVendor, 0x05, 0, 0, 4}, ERROR_GEN_FAILURE, {}},
        {"vendor GET_STATUS",
         {kDeviceToHost | kTypeVendor, kGetStatus, 0, 0, 2},
         ERROR_GEN_FAILURE,
         {}},
    };
    for (const auto &c : cases) {
        const ControlAnswer answer = Control(c.setup.RequestType, c.setup.Request, c.setup.Value,
                                             c.setup.Index, c.setup.Length);
        EXPECT_EQ(answer.error, c.error) << c.name;
        EXPECT_EQ(answer.bytes, c.bytes) << c.name;
    }
    // Nothing of that halted anything.
    EXPECT_EQ(HaltBit(kIn), 0);
    EXPECT_EQ(HaltBit(kOut), 0);
}

TEST_F(SimulatedControlTest, DescriptorsSayWhatTheQueriesReportAndComeInAnyLength) {
    for (const auto speed :
         {SimulatedDeviceSettings::Speed::Low, SimulatedDeviceSettings::Speed::Full,
          SimulatedDeviceSettings::Speed::High}) {
        SCOPED_TRACE(int(speed));
        SimulatedDeviceSettings settings;
        settings.speed = speed;
        Plug(settings);

        const std::vector<UCHAR> device = Descriptor(kDeviceDescriptor, 4096);
        ASSERT_EQ(device.size(), 18u);
        EXPECT_EQ(device[0], 18);
        EXPECT_EQ(device[1], kDeviceDescriptor);
        EXPECT_EQ(device[7], speed == SimulatedDeviceSettings::Speed::Low ? 8 : 64);
        EXPECT_EQ(std::vector<UCHAR>(device.begin() + 8, device.begin() + 12),
                  (std::vector<UCHAR>{0x09, 0x12, 0x01, 0x00}));
        EXPECT_EQ(device[17], 1); // configurations
        EXPECT_EQ(std::vector<UCHAR>(device.begin() + 14, device.begin() + 17),
                  (std::vector<UCHAR>{1, 2, 3})); // strings
        // The high-speed device describes its other speed, also on a full-speed port.
        EXPECT_EQ(Control(kDeviceToHost, kGetDescriptor, 0x0600, 0, 10).error,
                  speed == SimulatedDeviceSettings::Speed::Low ? DWORD(ERROR_GEN_FAILURE)
                                                               : DWORD(ERROR_SUCCESS));

        const std::vector<UCHAR> config = Descriptor(kConfigurationDescriptor, 255);
        ASSERT_EQ(config.size(), 32u);
        EXPECT_EQ(config[2] | config[3] << 8, 32); // wTotalLength
        USB_INTERFACE_DESCRIPTOR setting = {};
        ASSERT_TRUE(Platform::WinUsb_QueryInterfaceSettings(handle_, 0, &setting));
        EXPECT_EQ(std::vector<UCHAR>(config.begin() + 9, config.begin() + 18),
                  std::vector<UCHAR>(reinterpret_cast<UCHAR *>(&setting),
                                     reinterpret_cast<UCHAR *>(&setting) + 9));
        for (UCHAR index = 0; index < 2; ++index) {
            WINUSB_PIPE_INFORMATION pipe = {};
            ASSERT_TRUE(Platform::WinUsb_QueryPipe(handle_, 0, index, &pipe));
            const UCHAR *endpoint = &config[18 + 7 * index];
            EXPECT_EQ(endpoint[0], 7);
            EXPECT_EQ(endpoint[1], kEndpointDescriptor);
            EXPECT_EQ(endpoint[2], pipe.PipeId);
            EXPECT_EQ(endpoint[3], UsbdPipeTypeBulk);
            EXPECT_EQ(endpoint[4] | endpoint[5] << 8, pipe.MaximumPacketSize);
        }

        for (const std::vector<UCHAR> *whole : {&device, &config}) {
            const UCHAR type = (*whole)[1];
            for (USHORT length = 0; length <= whole->size() + 1; ++length) {
                const std::vector<UCHAR> part = Descriptor(type, length);
                EXPECT_EQ(part, std::vector<UCHAR>(whole->begin(),
                                                   whole->begin() +
                                                       std::min<size_t>(length, whole->size())))
                    << "type " << int(type) << ", " << length << " bytes";
            }
        }
    }
}

TEST_F(SimulatedControlTest, RefusesWhatWinUsbDoesNotTakeAndAGoneDevice) {
    Plug();
    std::vector<UCHAR> buffer(kLargestControlTransfer + 1);
    ULONG moved = 7;
    WINUSB_SETUP_PACKET vendorIn = {kDeviceToHost | kTypeVendor, 1, 0, 0, 0};
    vendorIn.Length = USHORT(buffer.size());
    EXPECT_FALSE(Platform::WinUsb_ControlTransfer(handle_, vendorIn, buffer.data(),
                                                  ULONG(buffer.size()), &moved, nullptr));
    EXPECT_EQ(Platform::GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(moved, 0u);

    OVERLAPPED overlapped = {};
    const WINUSB_SETUP_PACKET status = {kDeviceToHost, kGetStatus, 0, 0, 2};
    EXPECT_FALSE(
        Platform::WinUsb_ControlTransfer(handle_, status, buffer.data(), 2, &moved, &overlapped));
    EXPECT_EQ(Platform::GetLastError(), ERROR_NOT_SUPPORTED);

    SimulatedDeviceSettings unplugged;
    unplugged.fault = Fault::Unplug;
    unplugged.faultAfterExchanges = 0;
    Plug(unplugged);
    EXPECT_EQ(Exchange(), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(Control(status.RequestType, status.Request, 0, 0, 2).error,
              ERROR_DEVICE_NOT_CONNECTED);
}

TEST_F(SimulatedControlTest, PipePoliciesStartAsDocumentedAndReadBackWhatWasSet) {
    Plug();
    const auto read = [this](UCHAR pipe, ULONG policy, ULONG room = sizeof(ULONG)) {
        ULONG value = 0xDEADBEEF;
        ULONG length = room;
        const BOOL done = Platform::WinUsb_GetPipePolicy(handle_, pipe, policy, &length, &value);
        EXPECT_TRUE(done) << int(pipe) << " policy " << policy << ": " << Platform::GetLastError();
        EXPECT_EQ(length, policy == RAW_IO ? 1u : 4u);
        return policy == RAW_IO ? value & 0xFF : value;
    };
    const struct {
        UCHAR pipe;
        ULONG policy;
        ULONG value;
    } initial[] = {
        {kIn, PIPE_TRANSFER_TIMEOUT, kTransferTimeoutMs},
        {kOut, PIPE_TRANSFER_TIMEOUT, kTransferTimeoutMs},
        {0, PIPE_TRANSFER_TIMEOUT, kDefaultPipeTimeoutMs},
        {kIn, RAW_IO, FALSE},
        {kOut, RAW_IO, FALSE},
        {kIn, MAXIMUM_TRANSFER_SIZE, 0x1FEC00},
        {kOut, MAXIMUM_TRANSFER_SIZE, 0x1FEC00},
    };
    for (const auto &c : initial) {
        EXPECT_EQ(read(c.pipe, c.policy), c.value) << int(c.pipe) << " policy " << c.policy;
    }

    UCHAR on = TRUE;
    EXPECT_TRUE(Platform::WinUsb_SetPipePolicy(handle_, kIn, RAW_IO, sizeof on, &on));
    ULONG none = 0;
    EXPECT_TRUE(
        Platform::WinUsb_SetPipePolicy(handle_, 0, PIPE_TRANSFER_TIMEOUT, sizeof none, &none));
    EXPECT_EQ(read(kIn, RAW_IO, 1), 1u);
    EXPECT_EQ(read(kOut, RAW_IO), 0u);
    EXPECT_EQ(read(0, PIPE_TRANSFER_TIMEOUT), 0u);
    EXPECT_EQ(read(kIn, PIPE_TRANSFER_TIMEOUT), kTransferTimeoutMs);
    EXPECT_EQ(Exchange(), ERROR_SUCCESS);

    ULONG big = 1;
    const struct {
        const char *name;
        UCHAR pipe;
        ULONG policy;
        ULONG length;
    } refusedSets[] = {
        {"MAXIMUM_TRANSFER_SIZE is read-only", kIn, MAXIMUM_TRANSFER_SIZE, sizeof(ULONG)},
        {"RAW_IO on pipe 0", 0, RAW_IO, 1},
        {"RAW_IO as a ULONG", kIn, RAW_IO, sizeof(ULONG)},
        {"a short time-out value", kIn, PIPE_TRANSFER_TIMEOUT, 2},
        {"a policy not served", kOut, 0x01, 1},
        {"a pipe the device lacks", 0x82, PIPE_TRANSFER_TIMEOUT, sizeof(ULONG)},
    };
    for (const auto &c : refusedSets) {
        Platform::SetLastError(0);
        EXPECT_FALSE(Platform::WinUsb_SetPipePolicy(handle_, c.pipe, c.policy, c.length, &big))
            << c.name;
        EXPECT_EQ(Platform::GetLastError(), ERROR_INVALID_PARAMETER) << c.name;
    }
    EXPECT_EQ(read(kIn, PIPE_TRANSFER_TIMEOUT), kTransferTimeoutMs);

    const struct {
        const char *name;
        UCHAR pipe;
        ULONG policy;
        ULONG room;
    } refusedReads[] = {
        {"no room for a ULONG", kIn, MAXIMUM_TRANSFER_SIZE, 3},
        {"no room at all", kIn, RAW_IO, 0},
        {"MAXIMUM_TRANSFER_SIZE of pipe 0", 0, MAXIMUM_TRANSFER_SIZE, sizeof(ULONG)},
        {"a pipe the device lacks", 0x02, RAW_IO, sizeof(ULONG)},
    };
    for (const auto &c : refusedReads) {
        ULONG value = 0;
        ULONG length = c.room;
        Platform::SetLastError(0);
        EXPECT_FALSE(Platform::WinUsb_GetPipePolicy(handle_, c.pipe, c.policy, &length, &value))
            << c.name;
        EXPECT_EQ(Platform::GetLastError(), ERROR_INVALID_PARAMETER) << c.name;
    }
}

} // namespace
