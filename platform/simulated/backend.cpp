#include "backend_support.h"
#include "bus_clock.h"
#include "device_model.h"
#include "wide_string.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::nanoseconds;

constexpr UCHAR kInPipe = 0x81;
constexpr UCHAR kOutPipe = 0x01;

// USB 2.0 bulk scheduling: at most 13 full packets per 125 us microframe at high speed, 19 per
// 1 ms frame at full speed; low speed has no bulk at all, so it is modelled as 8-byte packets at
// the wire rate. Each transfer also waits one (micro)frame for its turn, which is what limits a
// synchronous command/reply exchange.
struct BusModel {
    USHORT maxPacket;
    UCHAR speedCode;
    nanoseconds perPacket;
    nanoseconds turnaround;
};

BusModel ModelFor(SimulatedDeviceSettings::Speed speed) {
    switch (speed) {
    case SimulatedDeviceSettings::Speed::Low:
        return {8, LowSpeed, microseconds(101), microseconds(1000)};
    case SimulatedDeviceSettings::Speed::Full:
        return {64, FullSpeed, nanoseconds(1000000 / 19), microseconds(1000)};
    case SimulatedDeviceSettings::Speed::High:
        break;
    }
    return {512, HighSpeed, nanoseconds(125000 / 13), microseconds(125)};
}

class SimulatedBackend final : public UsbBackend {
  public:
    explicit SimulatedBackend(const SimulatedDeviceSettings &settings)
        : settings_(settings), bus_(ModelFor(settings.speed)) {
        for (int index = 0; index < settings.deviceCount; ++index) {
            Device device;
            device.path = WideFromAscii(SimulatedDevicePath(index));
            devices_.push_back(device);
        }
    }

    HDEVINFO SetupDiGetClassDevsW(const GUID *classGuid, PCWSTR, HWND, DWORD flags) override {
        if (classGuid == nullptr || (flags & DIGCF_DEVICEINTERFACE) == 0) {
            Platform::SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
        }
        return sets_.Add(InfoSet{SameGuid(*classGuid, kBrenvikInterfaceClassGuid)});
    }

    BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD memberIndex,
                               PSP_DEVINFO_DATA deviceInfo) override {
        const InfoSet *infoSet = sets_.Find(set);
        if (infoSet == nullptr) {
            return FALSE;
        }
        if (!infoSet->matchesClass || memberIndex >= devices_.size()) {
            Platform::SetLastError(ERROR_NO_MORE_ITEMS);
            return FALSE;
        }
        deviceInfo->ClassGuid = kBrenvikInterfaceClassGuid;
        deviceInfo->DevInst = memberIndex + 1;
        deviceInfo->Reserved = memberIndex + 1;
        return TRUE;
    }

    BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA deviceInfo,
                                     const GUID *classGuid, DWORD memberIndex,
                                     PSP_DEVICE_INTERFACE_DATA interfaceData) override {
        const InfoSet *infoSet = sets_.Find(set);
        if (infoSet == nullptr) {
            return FALSE;
        }
        // Each device has one interface of the class; without device data the index runs over
        // the whole set.
        size_t device = deviceInfo ? deviceInfo->Reserved - 1 : memberIndex;
        bool inRange = deviceInfo ? memberIndex == 0 : true;
        if (!infoSet->matchesClass || !SameGuid(*classGuid, kBrenvikInterfaceClassGuid) ||
            !inRange || device >= devices_.size()) {
            Platform::SetLastError(ERROR_NO_MORE_ITEMS);
            return FALSE;
        }
        interfaceData->InterfaceClassGuid = kBrenvikInterfaceClassGuid;
        interfaceData->Flags = SPINT_ACTIVE;
        interfaceData->Reserved = device + 1;
        return TRUE;
    }

    BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA interfaceData,
                                          PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail,
                                          DWORD detailSize, PDWORD requiredSize,
                                          PSP_DEVINFO_DATA deviceInfo) override {
        if (sets_.Find(set) == nullptr) {
            return FALSE;
        }
        size_t device = interfaceData->Reserved - 1;
        if (device >= devices_.size()) {
            Platform::SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        if (!WriteInterfaceDetail(SimulatedDevicePath(int(device)), detail, detailSize,
                                  requiredSize)) {
            return FALSE;
        }
        if (deviceInfo != nullptr) {
            deviceInfo->ClassGuid = kBrenvikInterfaceClassGuid;
            deviceInfo->DevInst = DWORD(device + 1);
            deviceInfo->Reserved = device + 1;
        }
        return TRUE;
    }

    BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) override {
        return sets_.Remove(set) ? TRUE : FALSE;
    }

    HANDLE CreateFileW(LPCWSTR path, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD disposition, DWORD,
                       HANDLE) override {
        if (path == nullptr || disposition != OPEN_EXISTING) {
            Platform::SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
        }
        for (size_t index = 0; index < devices_.size(); ++index) {
            Device &device = devices_[index];
            if (!EqualIgnoringAsciiCase(path, device.path.c_str())) {
                continue;
            }
            // WinUSB devices open exclusively.
            if (device.openFile != nullptr) {
                Platform::SetLastError(ERROR_ACCESS_DENIED);
                return INVALID_HANDLE_VALUE;
            }
            // Opening again is the replug that clears a fault's effect.
            device.silent = false;
            device.stalled = false;
            device.pendingReplies.clear();
            device.openFile = files_.Add(File{index, device.generation});
            return device.openFile;
        }
        Platform::SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }

    BOOL CloseHandle(HANDLE handle) override {
        const File *file = files_.Find(handle);
        if (file == nullptr) {
            return FALSE;
        }
        Device &device = devices_[file->device];
        if (device.openFile == handle) {
            device.openFile = nullptr;
        }
        files_.Remove(handle);
        return TRUE;
    }

    BOOL WinUsb_Initialize(HANDLE deviceHandle, WINUSB_INTERFACE_HANDLE *interfaceHandle) override {
        const File *file = files_.Find(deviceHandle);
        if (file == nullptr) {
            return FALSE;
        }
        if (!IsPresent(file->device, file->generation)) {
            Platform::SetLastError(ERROR_DEVICE_NOT_CONNECTED);
            return FALSE;
        }
        *interfaceHandle = interfaces_.Add(
            Interface{file->device, file->generation, {kTransferTimeoutMs, kTransferTimeoutMs}});
        return TRUE;
    }

    BOOL WinUsb_Free(WINUSB_INTERFACE_HANDLE interfaceHandle) override {
        return interfaces_.Remove(interfaceHandle) ? TRUE : FALSE;
    }

    BOOL WinUsb_QueryDeviceInformation(WINUSB_INTERFACE_HANDLE interfaceHandle,
                                       ULONG informationType, PULONG bufferLength,
                                       void *buffer) override {
        if (FindLiveInterface(interfaceHandle) == nullptr) {
            return FALSE;
        }
        if (informationType != DEVICE_SPEED) {
            Platform::SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        if (*bufferLength < 1) {
            Platform::SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        *static_cast<UCHAR *>(buffer) = bus_.speedCode;
        *bufferLength = 1;
        return TRUE;
    }

    BOOL WinUsb_QueryInterfaceSettings(WINUSB_INTERFACE_HANDLE interfaceHandle,
                                       UCHAR alternateSetting,
                                       PUSB_INTERFACE_DESCRIPTOR descriptor) override {
        if (FindLiveInterface(interfaceHandle) == nullptr) {
            return FALSE;
        }
        if (alternateSetting != 0) {
            Platform::SetLastError(ERROR_NO_MORE_ITEMS);
            return FALSE;
        }
        *descriptor = USB_INTERFACE_DESCRIPTOR{9, 4, 0, 0, 2, 0xFF, 0, 0, 0};
        return TRUE;
    }

    BOOL WinUsb_QueryPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR alternateSetting,
                          UCHAR pipeIndex, PWINUSB_PIPE_INFORMATION pipeInformation) override {
        if (FindLiveInterface(interfaceHandle) == nullptr) {
            return FALSE;
        }
        if (alternateSetting != 0 || pipeIndex > 1) {
            Platform::SetLastError(ERROR_NO_MORE_ITEMS);
            return FALSE;
        }
        pipeInformation->PipeType = UsbdPipeTypeBulk;
        pipeInformation->PipeId = pipeIndex == 0 ? kInPipe : kOutPipe;
        pipeInformation->MaximumPacketSize = bus_.maxPacket;
        pipeInformation->Interval = 0;
        return TRUE;
    }

    BOOL WinUsb_SetPipePolicy(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId,
                              ULONG policyType, ULONG valueLength, void *value) override {
        Interface *iface = FindLiveInterface(interfaceHandle);
        if (iface == nullptr) {
            return FALSE;
        }
        if (policyType != PIPE_TRANSFER_TIMEOUT || valueLength != sizeof(ULONG) ||
            (pipeId != kInPipe && pipeId != kOutPipe)) {
            Platform::SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        std::memcpy(&iface->timeoutMs[pipeId == kInPipe ? 0 : 1], value, sizeof(ULONG));
        return TRUE;
    }

    // Blocks for the modelled bus time of the command.
    BOOL WinUsb_WritePipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, PUCHAR buffer,
                          ULONG bufferLength, PULONG lengthTransferred,
                          LPOVERLAPPED overlapped) override {
        Interface *iface = FindTransferInterface(interfaceHandle, overlapped, pipeId, kOutPipe);
        if (iface == nullptr) {
            return FALSE;
        }
        Device &device = devices_[iface->device];
        if (UnplugIfDue(device)) {
            return FALSE;
        }
        if (buffer == nullptr && bufferLength != 0) {
            Platform::SetLastError(ERROR_INVALID_USER_BUFFER);
            return FALSE;
        }
        // The device reads whole 64-byte commands; byte 1 asks for the reply length.
        if (bufferLength >= 2) {
            device.pendingReplies.push_back(ULONG(buffer[1]) * 256);
        }
        OccupyBus(device, WritePackets(bufferLength));
        if (lengthTransferred != nullptr) {
            *lengthTransferred = bufferLength;
        }
        return TRUE;
    }

    // Blocks for the modelled bus time of the reply, or up to the pipe's time-out when the
    // device has nothing to send.
    BOOL WinUsb_ReadPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, PUCHAR buffer,
                         ULONG bufferLength, PULONG lengthTransferred,
                         LPOVERLAPPED overlapped) override {
        Interface *iface = FindTransferInterface(interfaceHandle, overlapped, pipeId, kInPipe);
        if (iface == nullptr) {
            return FALSE;
        }
        if (lengthTransferred != nullptr) {
            *lengthTransferred = 0;
        }
        Device &device = devices_[iface->device];
        if (UnplugIfDue(device)) {
            return FALSE;
        }
        if (FaultIsDue(device, SimulatedDeviceSettings::Fault::Stall)) {
            device.stalled = true;
        }
        if (FaultIsDue(device, SimulatedDeviceSettings::Fault::Silent)) {
            device.silent = true;
        }
        if (device.stalled) {
            Platform::SetLastError(ERROR_GEN_FAILURE);
            return FALSE;
        }
        if (device.silent || device.pendingReplies.empty()) {
            WaitForTimeout(iface->timeoutMs[0]);
            Platform::SetLastError(ERROR_SEM_TIMEOUT);
            return FALSE;
        }
        if (buffer == nullptr && bufferLength != 0) {
            Platform::SetLastError(ERROR_INVALID_USER_BUFFER);
            return FALSE;
        }
        ULONG &reply = device.pendingReplies.front();
        ULONG delivered = std::min(reply, bufferLength);
        // A local start lets the compiler vectorise the fill.
        const UCHAR first = device.patternCounter;
        for (ULONG offset = 0; offset < delivered; ++offset) {
            buffer[offset] = UCHAR(first + offset);
        }
        device.patternCounter = UCHAR(first + delivered);
        reply -= delivered;
        if (reply == 0) {
            device.pendingReplies.pop_front();
            ++device.completedExchanges;
        }
        OccupyBus(device, delivered / bus_.maxPacket + 1);
        if (lengthTransferred != nullptr) {
            *lengthTransferred = delivered;
        }
        return TRUE;
    }

  private:
    struct Device {
        WideString path;
        unsigned generation = 0; // advances when the device is unplugged
        HANDLE openFile = nullptr;
        std::deque<ULONG> pendingReplies;
        unsigned long completedExchanges = 0;
        bool faultFired = false;
        bool silent = false;
        bool stalled = false;
        UCHAR patternCounter = 0;
        Clock::time_point busFreeAt{};
    };
    struct InfoSet {
        bool matchesClass;
    };
    struct File {
        size_t device;
        unsigned generation;
    };
    struct Interface {
        size_t device;
        unsigned generation;
        ULONG timeoutMs[2]; // IN, OUT
    };

    bool IsPresent(size_t device, unsigned generation) const {
        return devices_[device].generation == generation;
    }

    Interface *FindLiveInterface(WINUSB_INTERFACE_HANDLE handle) {
        Interface *found = interfaces_.Find(handle);
        if (found == nullptr) {
            return nullptr;
        }
        if (!IsPresent(found->device, found->generation)) {
            Platform::SetLastError(ERROR_DEVICE_NOT_CONNECTED);
            return nullptr;
        }
        return found;
    }

    Interface *FindTransferInterface(WINUSB_INTERFACE_HANDLE handle, LPOVERLAPPED overlapped,
                                     UCHAR pipeId, UCHAR expectedPipe) {
        Interface *iface = FindLiveInterface(handle);
        if (iface == nullptr) {
            return nullptr;
        }
        if (overlapped != nullptr || pipeId != expectedPipe) {
            Platform::SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        return iface;
    }

    bool FaultIsDue(Device &device, SimulatedDeviceSettings::Fault fault) {
        if (settings_.fault != fault || device.faultFired ||
            device.completedExchanges < settings_.faultAfterExchanges) {
            return false;
        }
        device.faultFired = true;
        return true;
    }

    // The fault fires once: the device drops off the bus and is back for the next open.
    bool UnplugIfDue(Device &device) {
        if (!FaultIsDue(device, SimulatedDeviceSettings::Fault::Unplug)) {
            return false;
        }
        ++device.generation;
        device.openFile = nullptr;
        device.pendingReplies.clear();
        Platform::SetLastError(ERROR_DEVICE_NOT_CONNECTED);
        return true;
    }

    ULONG WritePackets(ULONG length) const {
        return std::max<ULONG>(1, (length + bus_.maxPacket - 1) / bus_.maxPacket);
    }

    // Keeps a running bus deadline so that sleep overshoot does not add up over a run.
    void OccupyBus(Device &device, ULONG packets) {
        if (settings_.timing == SimulatedDeviceSettings::Timing::None) {
            return;
        }
        const auto duration = bus_.turnaround + bus_.perPacket * packets;
        const auto now = Clock::now();
        const bool lateByLittle =
            now > device.busFreeAt && now - device.busFreeAt < std::chrono::milliseconds(5);
        const auto start = (now <= device.busFreeAt || lateByLittle) ? device.busFreeAt : now;
        device.busFreeAt = start + duration;
        WaitUntil(device.busFreeAt);
    }

    // A time-out of 0 is WinUSB's "wait for ever".
    static void WaitForTimeout(ULONG timeoutMs) {
        if (timeoutMs == 0) {
            for (;;) {
                std::this_thread::sleep_for(std::chrono::hours(1));
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
    }

    SimulatedDeviceSettings settings_;
    BusModel bus_;
    std::vector<Device> devices_;
    HandleTable<InfoSet> sets_;
    HandleTable<File> files_;
    HandleTable<Interface> interfaces_;
};

} // namespace

std::string SimulatedDevicePath(int index) {
    return "\\\\?\\sim#vid_1209&pid_0001#" + std::to_string(index) +
           "#{12345678-abcd-1234-abcd-fedcba987654}";
}

std::unique_ptr<UsbBackend> CreateSimulatedBackend(const SimulatedDeviceSettings &settings) {
    return std::make_unique<SimulatedBackend>(settings);
}
