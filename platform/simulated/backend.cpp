// The simulated backend: the Windows-shaped calls on simulated devices. It maps the handles (info
// sets, files, WinUSB interfaces) to the devices and alone reads the real clock and waits for it;
// the device model (device.h), the bus timing (bus_schedule.h) and the transfer engine
// (transfer_queue.h) are told the time.
//
// Every call runs on the caller's thread; the backend has no threads of its own and is used from
// one thread at a time (backend.h). Calls return as the Windows call would, FALSE (or
// INVALID_HANDLE_VALUE) with the last error set on failure. Only these block, each until the
// modelled time on steady_clock has come (WaitUntil, to a few microseconds): WinUsb_WritePipe and
// WinUsb_ReadPipe without an OVERLAPPED, WinUsb_GetOverlappedResult with `wait`, and
// WaitForSingleObject on a transfer's event. The time that has passed is applied at the start of
// every transfer, WinUsb_GetOverlappedResult, WinUsb_AbortPipe, WinUsb_ResetPipe,
// WinUsb_ControlTransfer and WinUsb_Free, and those waits: transfers whose end has come end there
// (their OVERLAPPED filled, their event set), and a device due to leave the bus leaves it.
#include "backend_support.h"
#include "bus_clock.h"
#include "bus_schedule.h"
#include "control.h"
#include "device.h"
#include "device_model.h"
#include "transfer_queue.h"
#include "wide_string.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace {

using Simulated::BusSchedule;
using Simulated::Clock;
using Simulated::Device;
using Simulated::TimePoint;
using Simulated::TransferQueue;
using Transfer = Simulated::TransferQueue::Transfer;

constexpr UCHAR kInPipe = 0x81;
constexpr UCHAR kOutPipe = 0x01;
// What WinUSB reports for bulk pipes on current Windows: 2 MiB less 5 KiB. The simulated pipes
// take transfers of any length; only the query answers this.
constexpr ULONG kMaximumTransferSize = 0x1FEC00;

// Blocks until `end`; for TimePoint::max(), for ever.
void WaitUntilOrForever(TimePoint end) {
    while (end == TimePoint::max()) {
        WaitUntil(Clock::now() + std::chrono::hours(1));
    }
    WaitUntil(end);
}

// Copies a transfer's outcome from its OVERLAPPED: TRUE, or FALSE with its error as the last one.
BOOL Outcome(const OVERLAPPED &overlapped, LPDWORD lengthTransferred) {
    *lengthTransferred = DWORD(overlapped.InternalHigh);
    if (overlapped.Internal != ERROR_SUCCESS) {
        Platform::SetLastError(DWORD(overlapped.Internal));
        return FALSE;
    }
    return TRUE;
}

class SimulatedBackend final : public UsbBackend {
  public:
    explicit SimulatedBackend(const SimulatedDeviceSettings &settings) {
        for (int index = 0; index < settings.deviceCount; ++index) {
            devices_.push_back(std::make_unique<Slot>(settings, index));
        }
    }

    // Does not block. A set of every simulated device for the class GUID, of none for another.
    HDEVINFO SetupDiGetClassDevsW(const GUID *classGuid, PCWSTR, HWND, DWORD flags) override {
        if (classGuid == nullptr || (flags & DIGCF_DEVICEINTERFACE) == 0) {
            Platform::SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
        }
        return sets_.Add(InfoSet{SameGuid(*classGuid, kBrenvikInterfaceClassGuid)});
    }

    // Does not block; ERROR_NO_MORE_ITEMS past the last device.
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

    // Does not block. Each device has one interface of the class; without device data the index
    // runs over the whole set. ERROR_NO_MORE_ITEMS past the last one.
    BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA deviceInfo,
                                     const GUID *classGuid, DWORD memberIndex,
                                     PSP_DEVICE_INTERFACE_DATA interfaceData) override {
        const InfoSet *infoSet = sets_.Find(set);
        if (infoSet == nullptr) {
            return FALSE;
        }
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

    // Does not block. The device's path (SimulatedDevicePath), or the size it needs.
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

    // Does not block; ERROR_NOT_SUPPORTED for a set it made: the simulated devices are on no bus,
    // so they have no location.
    BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, PSP_DEVINFO_DATA, DWORD, PDWORD, PBYTE,
                                           DWORD, PDWORD) override {
        if (sets_.Find(set) == nullptr) {
            return FALSE;
        }
        Platform::SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }

    // Does not block.
    BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) override {
        return sets_.Remove(set) ? TRUE : FALSE;
    }

    // Does not block. Opening is exclusive, as with WinUSB (ERROR_ACCESS_DENIED while another
    // file has the device open); a dropped device is not found until it is back. A new open finds a
    // silent device answering again; the replies it owes and a stalled IN endpoint are still there,
    // as on hardware (Device::Open).
    HANDLE CreateFileW(LPCWSTR path, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD disposition, DWORD,
                       HANDLE) override {
        if (path == nullptr || disposition != OPEN_EXISTING) {
            Platform::SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
        }
        for (size_t index = 0; index < devices_.size(); ++index) {
            Slot &slot = *devices_[index];
            if (!EqualIgnoringAsciiCase(path, slot.path.c_str())) {
                continue;
            }
            // Still listed, as a device that has just gone can be until Windows notices.
            if (slot.device.AbsentAt(Clock::now())) {
                break;
            }
            if (slot.IsOpen()) {
                Platform::SetLastError(ERROR_ACCESS_DENIED);
                return INVALID_HANDLE_VALUE;
            }
            slot.device.Open();
            slot.openFile = files_.Add(File{index, slot.device.Attachment()});
            slot.openedIn = slot.device.Attachment();
            return slot.openFile;
        }
        Platform::SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }

    // Does not block. Closes a file; the device may be opened again.
    BOOL CloseHandle(HANDLE handle) override {
        const File *file = files_.Find(handle);
        if (file == nullptr) {
            return FALSE;
        }
        Slot &slot = *devices_[file->device];
        if (slot.openFile == handle) {
            slot.openFile = nullptr;
        }
        files_.Remove(handle);
        return TRUE;
    }

    // Does not block. ERROR_DEVICE_NOT_CONNECTED when the file's device has left the bus since.
    BOOL WinUsb_Initialize(HANDLE deviceHandle, WINUSB_INTERFACE_HANDLE *interfaceHandle) override {
        const File *file = files_.Find(deviceHandle);
        if (file == nullptr) {
            return FALSE;
        }
        if (!IsPresent(file->device, file->attachment)) {
            Platform::SetLastError(ERROR_DEVICE_NOT_CONNECTED);
            return FALSE;
        }
        *interfaceHandle = interfaces_.Add(Interface{file->device,
                                                     file->attachment,
                                                     {{kTransferTimeoutMs}, {kTransferTimeoutMs}},
                                                     {kDefaultPipeTimeoutMs}});
        return TRUE;
    }

    // Does not block. Ends the interface's transfers in flight (ERROR_OPERATION_ABORTED, their
    // events set) before it goes; the replies of its reads that had not come yet stay owed.
    BOOL WinUsb_Free(WINUSB_INTERFACE_HANDLE interfaceHandle) override {
        const Interface *iface = interfaces_.Find(interfaceHandle);
        if (iface == nullptr) {
            return FALSE;
        }
        TransferQueue &queue = devices_[iface->device]->queue;
        queue.Advance(Clock::now());
        queue.EndTransfersOf(interfaceHandle, std::nullopt, ERROR_OPERATION_ABORTED);
        interfaces_.Remove(interfaceHandle);
        return TRUE;
    }

    // Does not block. The speed of the settings.
    BOOL WinUsb_QueryDeviceInformation(WINUSB_INTERFACE_HANDLE interfaceHandle,
                                       ULONG informationType, PULONG bufferLength,
                                       void *buffer) override {
        const Interface *iface = FindLiveInterface(interfaceHandle);
        if (iface == nullptr) {
            return FALSE;
        }
        return WriteDeviceSpeed(informationType, bufferLength, buffer,
                                devices_[iface->device]->bus.SpeedCode());
    }

    // Does not block. One vendor-class interface with two endpoints, alternate setting 0 only.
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

    // Does not block. Pipe 0 is bulk IN 0x81, pipe 1 bulk OUT 0x01, with the speed's packet size.
    BOOL WinUsb_QueryPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR alternateSetting,
                          UCHAR pipeIndex, PWINUSB_PIPE_INFORMATION pipeInformation) override {
        const Interface *iface = FindLiveInterface(interfaceHandle);
        if (iface == nullptr) {
            return FALSE;
        }
        if (alternateSetting != 0 || pipeIndex > 1) {
            Platform::SetLastError(ERROR_NO_MORE_ITEMS);
            return FALSE;
        }
        pipeInformation->PipeType = UsbdPipeTypeBulk;
        pipeInformation->PipeId = pipeIndex == 0 ? kInPipe : kOutPipe;
        pipeInformation->MaximumPacketSize = devices_[iface->device]->bus.MaxPacketSize();
        pipeInformation->Interval = 0;
        return TRUE;
    }

    // Does not block. PIPE_TRANSFER_TIMEOUT, for transfers started from now on, on both pipes and
    // pipe 0; RAW_IO on both pipes, remembered and read back, and changing nothing: the
    // simulated transfers queue without WinUSB's queue in between anyway.
    BOOL WinUsb_SetPipePolicy(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId,
                              ULONG policyType, ULONG valueLength, void *value) override {
        PipePolicies *pipe = FindPipePolicies(interfaceHandle, pipeId);
        if (pipe == nullptr) {
            return FALSE;
        }
        return SetPolicyOfPipe(*pipe, pipeId == 0, policyType, valueLength, value);
    }

    // Does not block. What WinUsb_SetPipePolicy set (pipe 0 starts at kDefaultPipeTimeoutMs, the
    // others at kTransferTimeoutMs), and MAXIMUM_TRANSFER_SIZE, kMaximumTransferSize.
    BOOL WinUsb_GetPipePolicy(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId,
                              ULONG policyType, PULONG valueLength, void *value) override {
        const PipePolicies *pipe = FindPipePolicies(interfaceHandle, pipeId);
        if (pipe == nullptr) {
            return FALSE;
        }
        return GetPolicyOfPipe(*pipe, pipeId == 0, kMaximumTransferSize, policyType, valueLength,
                               value);
    }

    // Does not block: the device answers at once (control.h says which requests), taking no
    // modelled bus time; the time that has passed is applied first. A halt that it sets or
    // clears holds for the transfers that start from now on. Synchronous only: FALSE with
    // ERROR_NOT_SUPPORTED given an OVERLAPPED. Returns the bytes of the data stage that moved;
    // ERROR_GEN_FAILURE when the device stalls the request, ERROR_INVALID_PARAMETER for a data
    // stage over kLargestControlTransfer.
    BOOL WinUsb_ControlTransfer(WINUSB_INTERFACE_HANDLE interfaceHandle,
                                WINUSB_SETUP_PACKET setupPacket, PUCHAR buffer, ULONG,
                                PULONG lengthTransferred, LPOVERLAPPED overlapped) override {
        if (lengthTransferred != nullptr) {
            *lengthTransferred = 0;
        }
        const TimePoint now = Clock::now();
        if (const Interface *found = FindLiveInterface(interfaceHandle)) {
            devices_[found->device]->queue.Advance(now);
        }
        const Interface *iface = FindLiveInterface(interfaceHandle);
        if (iface == nullptr) {
            return FALSE;
        }
        if (overlapped != nullptr) {
            Platform::SetLastError(ERROR_NOT_SUPPORTED);
            return FALSE;
        }
        if (setupPacket.Length > kLargestControlTransfer) {
            Platform::SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        Slot &slot = *devices_[iface->device];
        const Simulated::ControlEnd end =
            Simulated::AnswerControl(slot.device, slot.bus, setupPacket, buffer, now);
        if (lengthTransferred != nullptr) {
            *lengthTransferred = end.moved;
        }
        if (end.error != ERROR_SUCCESS) {
            Platform::SetLastError(end.error);
            return FALSE;
        }
        return TRUE;
    }

    // Without an OVERLAPPED, blocks for the modelled bus time of the command and returns its
    // outcome. With one, queues it behind the transfers already scheduled and returns FALSE with
    // ERROR_IO_PENDING.
    BOOL WinUsb_WritePipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, PUCHAR buffer,
                          ULONG bufferLength, PULONG lengthTransferred,
                          LPOVERLAPPED overlapped) override {
        const TimePoint now = Clock::now();
        Interface *iface = BeginTransfer(interfaceHandle, pipeId, kOutPipe, buffer, bufferLength,
                                         lengthTransferred, now);
        if (iface == nullptr) {
            return FALSE;
        }
        Slot &slot = *devices_[iface->device];
        Transfer &transfer = slot.queue.Write(
            interfaceHandle, buffer, bufferLength,
            TransferQueue::Deadline(now, iface->pipes[1].timeoutMs), overlapped, now);
        return Start(slot, transfer, overlapped, lengthTransferred, now);
    }

    // Without an OVERLAPPED, blocks for the modelled bus time of the reply, or up to the pipe's
    // time-out when the device has nothing to send, and returns its outcome. With one, queues it
    // and returns FALSE with ERROR_IO_PENDING; reads are answered in their order, each by the
    // oldest reply owed.
    BOOL WinUsb_ReadPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, PUCHAR buffer,
                         ULONG bufferLength, PULONG lengthTransferred,
                         LPOVERLAPPED overlapped) override {
        const TimePoint now = Clock::now();
        Interface *iface = BeginTransfer(interfaceHandle, pipeId, kInPipe, buffer, bufferLength,
                                         lengthTransferred, now);
        if (iface == nullptr) {
            return FALSE;
        }
        Slot &slot = *devices_[iface->device];
        Transfer &transfer = slot.queue.Read(
            interfaceHandle, buffer, bufferLength,
            TransferQueue::Deadline(now, iface->pipes[0].timeoutMs), overlapped, now);
        return Start(slot, transfer, overlapped, lengthTransferred, now);
    }

    // With `wait`, blocks until the transfer's modelled end (or its time-out). Does not block
    // otherwise: ERROR_IO_INCOMPLETE while it is in flight. Returns the OVERLAPPED's outcome;
    // ERROR_INVALID_PARAMETER for one that no transfer has and that has not ended.
    BOOL WinUsb_GetOverlappedResult(WINUSB_INTERFACE_HANDLE interfaceHandle,
                                    LPOVERLAPPED overlapped, LPDWORD lengthTransferred,
                                    BOOL wait) override {
        // A transfer of a device that has gone has ended with it, so no presence is needed here.
        const Interface *iface = interfaces_.Find(interfaceHandle);
        if (iface == nullptr) {
            return FALSE;
        }
        Slot &slot = *devices_[iface->device];
        const TimePoint now = Clock::now();
        slot.queue.Advance(now);
        if (Transfer *transfer = slot.queue.Find(overlapped)) {
            if (!wait) {
                Platform::SetLastError(ERROR_IO_INCOMPLETE);
                return FALSE;
            }
            WaitForEnd(slot, *transfer, now);
        } else if (overlapped->Internal == STATUS_PENDING) {
            Platform::SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        return Outcome(*overlapped, lengthTransferred);
    }

    // Does not block: ends the pipe's transfers of this interface with ERROR_OPERATION_ABORTED.
    BOOL WinUsb_AbortPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId) override {
        Interface *iface = FindLiveInterface(interfaceHandle);
        if (iface == nullptr) {
            return FALSE;
        }
        if (pipeId != kInPipe && pipeId != kOutPipe) {
            Platform::SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        TransferQueue &queue = devices_[iface->device]->queue;
        queue.Advance(Clock::now());
        queue.EndTransfersOf(interfaceHandle, pipeId == kInPipe, ERROR_OPERATION_ABORTED);
        return TRUE;
    }

    // Does not block: aborts the pipe's transfers, then clears its endpoint's halt.
    BOOL WinUsb_ResetPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId) override {
        if (!WinUsb_AbortPipe(interfaceHandle, pipeId)) {
            return FALSE;
        }
        Device &device = devices_[interfaces_.Find(interfaceHandle)->device]->device;
        if (pipeId == kInPipe) {
            device.ClearStall();
        } else {
            device.ClearOutHalt();
        }
        return TRUE;
    }

    // On a transfer's event, blocks until that transfer's modelled end (at most `milliseconds`),
    // as WinUsb_GetOverlappedResult does, so that the event is set when its end has come; then
    // returns whether it is set. On any other event, the platform's own wait.
    DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) override {
        const TimePoint bound = milliseconds == INFINITE
                                    ? TimePoint::max()
                                    : Clock::now() + std::chrono::milliseconds(milliseconds);
        for (const std::unique_ptr<Slot> &slot : devices_) {
            slot->queue.Advance(Clock::now());
            if (const Transfer *transfer = slot->queue.FindByEvent(handle)) {
                WaitUntilOrForever(std::min(slot->queue.EndOf(*transfer), bound));
                slot->queue.Advance(Clock::now());
                return UsbBackend::WaitForSingleObject(handle, 0);
            }
        }
        return UsbBackend::WaitForSingleObject(handle, milliseconds);
    }

  private:
    // One simulated device, its bus and its transfers, and which file has it open.
    struct Slot {
        Slot(const SimulatedDeviceSettings &settings, int index)
            : path(WideFromAscii(SimulatedDevicePath(index))), device(settings),
              bus(settings.speed, settings.timing), queue(device, bus) {}

        // A file opened before the device last left the bus holds it no more.
        bool IsOpen() const { return openFile != nullptr && openedIn == device.Attachment(); }

        WideString path;
        Device device;
        BusSchedule bus;
        TransferQueue queue;
        HANDLE openFile = nullptr;
        unsigned openedIn = 0; // the device's attachment when openFile opened it
    };
    struct InfoSet {
        bool matchesClass;
    };
    struct File {
        size_t device;
        unsigned attachment;
    };
    struct Interface {
        size_t device;
        unsigned attachment;
        PipePolicies pipes[2]; // IN, OUT
        PipePolicies defaultPipe;
    };

    bool IsPresent(size_t device, unsigned attachment) const {
        return devices_[device]->device.Attachment() == attachment;
    }

    Interface *FindLiveInterface(WINUSB_INTERFACE_HANDLE handle) {
        Interface *found = interfaces_.Find(handle);
        if (found == nullptr) {
            return nullptr;
        }
        if (!IsPresent(found->device, found->attachment)) {
            Platform::SetLastError(ERROR_DEVICE_NOT_CONNECTED);
            return nullptr;
        }
        return found;
    }

    // The policies of pipe 0, kInPipe or kOutPipe; null with the last error set for another pipe.
    PipePolicies *FindPipePolicies(WINUSB_INTERFACE_HANDLE handle, UCHAR pipeId) {
        Interface *iface = FindLiveInterface(handle);
        if (iface == nullptr) {
            return nullptr;
        }
        switch (pipeId) {
        case 0:
            return &iface->defaultPipe;
        case kInPipe:
            return &iface->pipes[0];
        case kOutPipe:
            return &iface->pipes[1];
        default:
            Platform::SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
    }

    // What every transfer checks first; null with the last error set when it may not start. The
    // time that has passed is applied first, so that a device unplugged by now refuses.
    Interface *BeginTransfer(WINUSB_INTERFACE_HANDLE handle, UCHAR pipeId, UCHAR expectedPipe,
                             PUCHAR buffer, ULONG bufferLength, PULONG lengthTransferred,
                             TimePoint now) {
        if (lengthTransferred != nullptr) {
            *lengthTransferred = 0;
        }
        if (Interface *found = interfaces_.Find(handle)) {
            Slot &slot = *devices_[found->device];
            if (IsPresent(found->device, found->attachment)) {
                slot.device.TransferStarts(now);
                slot.queue.Advance(now);
            }
        }
        Interface *iface = FindLiveInterface(handle);
        if (iface == nullptr) {
            return nullptr;
        }
        if (pipeId != expectedPipe) {
            Platform::SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        if (buffer == nullptr && bufferLength != 0) {
            Platform::SetLastError(ERROR_INVALID_USER_BUFFER);
            return nullptr;
        }
        // Low speed has no bulk transfers; a host controller refuses them.
        if (devices_[iface->device]->bus.SpeedCode() == LowSpeed) {
            Platform::SetLastError(ERROR_NOT_SUPPORTED);
            return nullptr;
        }
        return iface;
    }

    // Hands the queued transfer to the caller: with an OVERLAPPED, FALSE with ERROR_IO_PENDING;
    // without one, blocks until it has ended and returns its outcome.
    BOOL Start(Slot &slot, Transfer &transfer, LPOVERLAPPED overlapped, PULONG lengthTransferred,
               TimePoint now) {
        if (overlapped == nullptr) {
            OVERLAPPED *own = transfer.overlapped;
            WaitForEnd(slot, transfer, now);
            ULONG moved = 0;
            const BOOL result = Outcome(*own, &moved);
            if (lengthTransferred != nullptr) {
                *lengthTransferred = moved;
            }
            return result;
        }
        Platform::SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }

    // Blocks until the transfer's end, as far as it is known now, has come; Advance then ends it,
    // whichever end that is. `now` saves a reading of the clock when the end has come already, as
    // without bus timing.
    static void WaitForEnd(Slot &slot, const Transfer &transfer, TimePoint now) {
        const TimePoint end = slot.queue.EndOf(transfer);
        if (end > now) {
            WaitUntilOrForever(end);
            now = Clock::now();
        }
        slot.queue.Advance(now);
    }

    // Made once; each Slot stays where it is, as its queue refers to its device and bus.
    std::vector<std::unique_ptr<Slot>> devices_;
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
