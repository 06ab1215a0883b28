#include "backend_support.h"
#include "bus_clock.h"
#include "device_model.h"
#include "wide_string.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <list>
#include <optional>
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
// the wire rate. A transfer that finds the host's schedule empty also waits one (micro)frame for
// its turn, which is what limits a synchronous command/reply exchange; transfers queued behind
// others follow them back to back.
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

// The reference device's stream: each 32-bit word holds its own byte offset, little-endian.
void FillStream(PUCHAR buffer, ULONG length, uint32_t offset) {
    if (offset % 4 == 0 && length % 4 == 0) {
        // Shifts rather than a copy of the host's word: the compiler makes plain stores of them.
        for (ULONG index = 0; index < length; index += 4) {
            const uint32_t word = offset + index;
            buffer[index] = UCHAR(word);
            buffer[index + 1] = UCHAR(word >> 8);
            buffer[index + 2] = UCHAR(word >> 16);
            buffer[index + 3] = UCHAR(word >> 24);
        }
        return;
    }
    for (ULONG index = 0; index < length; ++index) {
        const uint32_t position = offset + index;
        buffer[index] = UCHAR((position & ~uint32_t(3)) >> (8 * (position & 3)));
    }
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

    // Opening is exclusive, as with WinUSB. A new open finds the device's queue of replies empty
    // and a silent device answering again; a stalled IN endpoint stays stalled, as on hardware.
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
            if (device.openFile != nullptr) {
                Platform::SetLastError(ERROR_ACCESS_DENIED);
                return INVALID_HANDLE_VALUE;
            }
            device.silent = false;
            device.owed.clear();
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

    // Ends the interface's transfers in flight (ERROR_OPERATION_ABORTED) before it goes.
    BOOL WinUsb_Free(WINUSB_INTERFACE_HANDLE interfaceHandle) override {
        const Interface *iface = interfaces_.Find(interfaceHandle);
        if (iface == nullptr) {
            return FALSE;
        }
        EndTransfersOf(devices_[iface->device], interfaceHandle, std::nullopt,
                       ERROR_OPERATION_ABORTED);
        interfaces_.Remove(interfaceHandle);
        return TRUE;
    }

    BOOL WinUsb_QueryDeviceInformation(WINUSB_INTERFACE_HANDLE interfaceHandle,
                                       ULONG informationType, PULONG bufferLength,
                                       void *buffer) override {
        if (FindLiveInterface(interfaceHandle) == nullptr) {
            return FALSE;
        }
        return WriteDeviceSpeed(informationType, bufferLength, buffer, bus_.speedCode);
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

    // Without an OVERLAPPED, blocks for the modelled bus time of the command. With one, queues it
    // behind the transfers already scheduled and returns FALSE with ERROR_IO_PENDING.
    BOOL WinUsb_WritePipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, PUCHAR buffer,
                          ULONG bufferLength, PULONG lengthTransferred,
                          LPOVERLAPPED overlapped) override {
        const Clock::time_point now = Clock::now();
        Interface *iface = BeginTransfer(interfaceHandle, pipeId, kOutPipe, buffer, bufferLength,
                                         lengthTransferred, now);
        if (iface == nullptr) {
            return FALSE;
        }
        Device &device = devices_[iface->device];
        Transfer &transfer = NewTransfer(device, interfaceHandle, false, buffer, bufferLength,
                                         Deadline(now, iface->timeoutMs[1]), now);
        transfer.endsAt = OccupyBus(device, now, now, WritePackets(bufferLength));
        transfer.scheduled = true;
        transfer.moved = bufferLength;
        // The device reads whole 64-byte commands; byte 1 asks for the reply length.
        if (bufferLength >= 2) {
            TakeCommand(device, ULONG(buffer[1]) * 256, transfer.endsAt);
        }
        ScheduleReads(device);
        return Start(device, transfer, overlapped, lengthTransferred, now);
    }

    // Without an OVERLAPPED, blocks for the modelled bus time of the reply, or up to the pipe's
    // time-out when the device has nothing to send. With one, queues it and returns FALSE with
    // ERROR_IO_PENDING; reads are answered in their order, each by the oldest reply owed.
    BOOL WinUsb_ReadPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, PUCHAR buffer,
                         ULONG bufferLength, PULONG lengthTransferred,
                         LPOVERLAPPED overlapped) override {
        const Clock::time_point now = Clock::now();
        Interface *iface = BeginTransfer(interfaceHandle, pipeId, kInPipe, buffer, bufferLength,
                                         lengthTransferred, now);
        if (iface == nullptr) {
            return FALSE;
        }
        Device &device = devices_[iface->device];
        Transfer &transfer = NewTransfer(device, interfaceHandle, true, buffer, bufferLength,
                                         Deadline(now, iface->timeoutMs[0]), now);
        ScheduleReads(device);
        return Start(device, transfer, overlapped, lengthTransferred, now);
    }

    // With `wait`, blocks until the transfer's modelled end (or its time-out). Does not block
    // otherwise. Returns the OVERLAPPED's outcome.
    BOOL WinUsb_GetOverlappedResult(WINUSB_INTERFACE_HANDLE interfaceHandle,
                                    LPOVERLAPPED overlapped, LPDWORD lengthTransferred,
                                    BOOL wait) override {
        // A transfer of a device that has gone has ended with it, so no presence is needed here.
        const Interface *iface = interfaces_.Find(interfaceHandle);
        if (iface == nullptr) {
            return FALSE;
        }
        Device &device = devices_[iface->device];
        const Clock::time_point now = Clock::now();
        Advance(device, now);
        if (Transfer *transfer = FindTransfer(device, overlapped)) {
            if (!wait) {
                Platform::SetLastError(ERROR_IO_INCOMPLETE);
                return FALSE;
            }
            WaitForEnd(device, *transfer, now);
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
        Device &device = devices_[iface->device];
        Advance(device, Clock::now());
        EndTransfersOf(device, interfaceHandle, pipeId == kInPipe, ERROR_OPERATION_ABORTED);
        return TRUE;
    }

    // Does not block: aborts the pipe's transfers, then clears the IN endpoint's stall.
    BOOL WinUsb_ResetPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId) override {
        if (!WinUsb_AbortPipe(interfaceHandle, pipeId)) {
            return FALSE;
        }
        if (pipeId == kInPipe) {
            devices_[interfaces_.Find(interfaceHandle)->device].inStalled = false;
        }
        return TRUE;
    }

    // On a transfer's event, waits for that transfer as WinUsb_GetOverlappedResult does, so that
    // the event is set when the transfer's modelled end has come.
    DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) override {
        const Clock::time_point bound =
            milliseconds == INFINITE ? Clock::time_point::max()
                                     : Clock::now() + std::chrono::milliseconds(milliseconds);
        for (Device &device : devices_) {
            Advance(device, Clock::now());
            for (Transfer &transfer : device.inFlight) {
                if (transfer.overlapped->hEvent != handle) {
                    continue;
                }
                WaitUntilOrForever(std::min(EndOf(device, transfer), bound));
                Advance(device, Clock::now());
                return UsbBackend::WaitForSingleObject(handle, 0);
            }
        }
        return UsbBackend::WaitForSingleObject(handle, milliseconds);
    }

  private:
    // A command taken: the reply it asks for, owed from the command's end on.
    struct Reply {
        ULONG remaining;
        Clock::time_point availableAt;
        bool answered; // a silent device never sends it
        bool corrupt;
        unsigned long exchange;
    };
    // One transfer in flight. Synchronous calls use one too, with an OVERLAPPED of their own.
    struct Transfer {
        WINUSB_INTERFACE_HANDLE interfaceHandle;
        bool in;
        PUCHAR buffer;
        ULONG length;
        Clock::time_point submittedAt;
        Clock::time_point deadline; // max for no time-out
        OVERLAPPED *overlapped;
        OVERLAPPED own;
        bool scheduled; // its end on the bus is known
        Clock::time_point endsAt;
        DWORD error;
        ULONG moved;
    };
    struct Device {
        WideString path;
        unsigned generation = 0; // advances when the device is unplugged
        HANDLE openFile = nullptr;
        std::deque<Reply> owed;
        std::list<Transfer> inFlight; // in submission order
        std::list<Transfer> spare;    // nodes kept for reuse, so that transfers allocate nothing
        unsigned long commands = 0;   // taken since the process started
        unsigned long repliesSent = 0;
        bool faultFired = false;
        bool silent = false;
        bool inStalled = false;
        Clock::time_point stalledAt{};
        std::optional<Clock::time_point> unplugAt;
        uint32_t streamOffset = 0;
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

    // What every transfer checks first; null with the last error set when it may not start. The
    // time that has passed is applied first, so that a device unplugged by now refuses.
    Interface *BeginTransfer(WINUSB_INTERFACE_HANDLE handle, UCHAR pipeId, UCHAR expectedPipe,
                             PUCHAR buffer, ULONG bufferLength, PULONG lengthTransferred,
                             Clock::time_point now) {
        if (lengthTransferred != nullptr) {
            *lengthTransferred = 0;
        }
        if (Interface *found = interfaces_.Find(handle)) {
            Device &device = devices_[found->device];
            if (IsPresent(found->device, found->generation)) {
                UnplugIfDue(device, now);
                Advance(device, now);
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
        return iface;
    }

    bool FaultIsDue(Device &device, SimulatedDeviceSettings::Fault fault, unsigned long exchanges) {
        if (settings_.fault != fault || device.faultFired ||
            exchanges < settings_.faultAfterExchanges) {
            return false;
        }
        device.faultFired = true;
        return true;
    }

    // The device drops off the bus once its N-th reply has gone out; a transfer ending later
    // fails with ERROR_DEVICE_NOT_CONNECTED. N = 0 takes it off at the first transfer.
    void UnplugIfDue(Device &device, Clock::time_point now) {
        if (!device.unplugAt &&
            FaultIsDue(device, SimulatedDeviceSettings::Fault::Unplug, device.repliesSent)) {
            device.unplugAt = now;
        }
    }

    static Clock::time_point Deadline(Clock::time_point now, ULONG timeoutMs) {
        // A time-out of 0 is WinUSB's "wait for ever".
        return timeoutMs == 0 ? Clock::time_point::max()
                              : now + std::chrono::milliseconds(timeoutMs);
    }

    Transfer &NewTransfer(Device &device, WINUSB_INTERFACE_HANDLE handle, bool in, PUCHAR buffer,
                          ULONG length, Clock::time_point deadline, Clock::time_point now) {
        if (device.spare.empty()) {
            device.spare.emplace_back();
        }
        device.inFlight.splice(device.inFlight.end(), device.spare, device.spare.begin());
        Transfer &transfer = device.inFlight.back();
        transfer = Transfer{handle,  in, buffer, length, now,           deadline,
                            nullptr, {}, false,  {},     ERROR_SUCCESS, 0};
        return transfer;
    }

    // Hands the transfer to the caller: queued with an OVERLAPPED, waited for without one.
    BOOL Start(Device &device, Transfer &transfer, LPOVERLAPPED overlapped,
               PULONG lengthTransferred, Clock::time_point now) {
        transfer.overlapped = overlapped != nullptr ? overlapped : &transfer.own;
        transfer.overlapped->Internal = STATUS_PENDING;
        transfer.overlapped->InternalHigh = 0;
        if (overlapped == nullptr) {
            OVERLAPPED *own = transfer.overlapped;
            WaitForEnd(device, transfer, now);
            ULONG moved = 0;
            const BOOL result = Outcome(*own, &moved);
            if (lengthTransferred != nullptr) {
                *lengthTransferred = moved;
            }
            return result;
        }
        if (overlapped->hEvent != nullptr) {
            ResetEvent(overlapped->hEvent);
        }
        Platform::SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }

    static BOOL Outcome(const OVERLAPPED &overlapped, LPDWORD lengthTransferred) {
        *lengthTransferred = DWORD(overlapped.InternalHigh);
        if (overlapped.Internal != ERROR_SUCCESS) {
            Platform::SetLastError(DWORD(overlapped.Internal));
            return FALSE;
        }
        return TRUE;
    }

    void TakeCommand(Device &device, ULONG asked, Clock::time_point takenAt) {
        const unsigned long exchange = device.commands++;
        if (FaultIsDue(device, SimulatedDeviceSettings::Fault::Silent, exchange)) {
            device.silent = true;
        }
        Reply reply{asked, takenAt, !device.silent, false, exchange};
        if (FaultIsDue(device, SimulatedDeviceSettings::Fault::Short, exchange)) {
            reply.remaining -= std::min<ULONG>(reply.remaining, 256);
        }
        if (FaultIsDue(device, SimulatedDeviceSettings::Fault::Corrupt, exchange)) {
            reply.corrupt = true;
        }
        device.owed.push_back(reply);
    }

    // Gives the waiting reads, oldest first, the replies owed; a read finds its end on the bus
    // once the device has its reply.
    void ScheduleReads(Device &device) {
        for (Transfer &read : device.inFlight) {
            if (!read.in || read.scheduled) {
                continue;
            }
            if (device.inStalled) {
                EndAt(read, std::max(read.submittedAt, device.stalledAt), ERROR_GEN_FAILURE, 0);
                continue;
            }
            if (device.owed.empty() || !device.owed.front().answered) {
                return;
            }
            Reply &reply = device.owed.front();
            const Clock::time_point ready = std::max(read.submittedAt, reply.availableAt);
            if (FaultIsDue(device, SimulatedDeviceSettings::Fault::Stall, reply.exchange)) {
                device.inStalled = true;
                device.stalledAt = ready;
                device.owed.pop_front();
                EndAt(read, ready, ERROR_GEN_FAILURE, 0);
                continue;
            }
            const ULONG delivered = std::min(reply.remaining, read.length);
            FillStream(read.buffer, delivered, device.streamOffset);
            if (reply.corrupt && delivered >= 4) {
                read.buffer[(delivered / 2) & ~ULONG(3)] ^= 0xFF;
                reply.corrupt = false;
            }
            device.streamOffset += delivered;
            reply.remaining -= delivered;
            const Clock::time_point end =
                OccupyBus(device, ready, read.submittedAt, delivered / bus_.maxPacket + 1);
            EndAt(read, end, ERROR_SUCCESS, delivered);
            if (reply.remaining == 0) {
                device.owed.pop_front();
                ++device.repliesSent;
                if (!device.unplugAt && FaultIsDue(device, SimulatedDeviceSettings::Fault::Unplug,
                                                   device.repliesSent)) {
                    device.unplugAt = end;
                }
            }
        }
    }

    static void EndAt(Transfer &transfer, Clock::time_point end, DWORD error, ULONG moved) {
        transfer.scheduled = true;
        transfer.endsAt = end;
        transfer.error = error;
        transfer.moved = moved;
    }

    // When the transfer ends, as far as it is known now: its end on the bus, or its time-out.
    static Clock::time_point EndOf(const Transfer &transfer) {
        return transfer.scheduled ? std::min(transfer.endsAt, transfer.deadline)
                                  : transfer.deadline;
    }
    // The same, or earlier when the device leaves the bus before.
    static Clock::time_point EndOf(const Device &device, const Transfer &transfer) {
        return device.unplugAt ? std::min(EndOf(transfer), *device.unplugAt) : EndOf(transfer);
    }

    // Ends every transfer whose time has come, then takes the device off the bus if that is due.
    void Advance(Device &device, Clock::time_point now) {
        const Clock::time_point cut = device.unplugAt ? std::min(now, *device.unplugAt) : now;
        for (auto transfer = device.inFlight.begin(); transfer != device.inFlight.end();) {
            const auto next = std::next(transfer);
            if (transfer->scheduled && transfer->endsAt <= transfer->deadline &&
                transfer->endsAt <= cut) {
                End(device, transfer, transfer->error, transfer->moved);
            } else if (transfer->deadline <= cut && EndOf(*transfer) == transfer->deadline) {
                End(device, transfer, ERROR_SEM_TIMEOUT, 0);
            }
            transfer = next;
        }
        if (device.unplugAt && now >= *device.unplugAt) {
            device.unplugAt.reset();
            ++device.generation;
            device.openFile = nullptr;
            device.owed.clear();
            device.streamOffset = 0;
            EndTransfersOf(device, nullptr, std::nullopt, ERROR_DEVICE_NOT_CONNECTED);
        }
    }

    // Ends the transfers of `handle` (all of them for null) on the IN pipe, the OUT pipe, or both.
    void EndTransfersOf(Device &device, WINUSB_INTERFACE_HANDLE handle, std::optional<bool> in,
                        DWORD error) {
        for (auto transfer = device.inFlight.begin(); transfer != device.inFlight.end();) {
            const auto next = std::next(transfer);
            if ((handle == nullptr || transfer->interfaceHandle == handle) &&
                (!in || transfer->in == *in)) {
                End(device, transfer, error, 0);
            }
            transfer = next;
        }
    }

    void End(Device &device, std::list<Transfer>::iterator transfer, DWORD error, ULONG moved) {
        OVERLAPPED &overlapped = *transfer->overlapped;
        overlapped.InternalHigh = moved;
        overlapped.Internal = error;
        // The node stays intact in the spares, so a synchronous caller still reads its own record.
        device.spare.splice(device.spare.begin(), device.inFlight, transfer);
        if (overlapped.hEvent != nullptr) {
            SetEvent(overlapped.hEvent);
        }
    }

    Transfer *FindTransfer(Device &device, const OVERLAPPED *overlapped) {
        for (Transfer &transfer : device.inFlight) {
            if (transfer.overlapped == overlapped) {
                return &transfer;
            }
        }
        return nullptr;
    }

    // Advance ends the transfer once its end has come, whichever end that is. `now` saves a
    // reading of the clock when the end has come already, as without bus timing.
    void WaitForEnd(Device &device, const Transfer &transfer, Clock::time_point now) {
        const Clock::time_point end = EndOf(device, transfer);
        if (end > now) {
            WaitUntilOrForever(end);
            now = Clock::now();
        }
        Advance(device, now);
    }

    static void WaitUntilOrForever(Clock::time_point end) {
        while (end == Clock::time_point::max()) {
            WaitUntil(Clock::now() + std::chrono::hours(1));
        }
        WaitUntil(end);
    }

    ULONG WritePackets(ULONG length) const {
        return std::max<ULONG>(1, (length + bus_.maxPacket - 1) / bus_.maxPacket);
    }

    // Reserves the bus for `packets` from `ready` on and returns when they are through. A
    // transfer submitted while the bus was still busy follows at once; one that found the
    // schedule empty waits a turnaround first, measured from the running bus deadline when it
    // is late by little, so that sleep overshoot does not add up over a synchronous run.
    Clock::time_point OccupyBus(Device &device, Clock::time_point ready,
                                Clock::time_point submittedAt, ULONG packets) {
        if (settings_.timing == SimulatedDeviceSettings::Timing::None) {
            return ready;
        }
        Clock::time_point start;
        if (submittedAt >= device.busFreeAt) {
            const bool lateByLittle = ready - device.busFreeAt < std::chrono::milliseconds(5);
            start = (lateByLittle ? device.busFreeAt : ready) + bus_.turnaround;
        } else {
            start = std::max(ready, device.busFreeAt);
        }
        device.busFreeAt = start + bus_.perPacket * packets;
        return device.busFreeAt;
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
