#include "fake_backend.h"

#include "wide_string.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {
HANDLE ToHandle(uintptr_t token) {
    return reinterpret_cast<HANDLE>(token);
}
uintptr_t FromHandle(HANDLE handle) {
    return reinterpret_cast<uintptr_t>(handle);
}
} // namespace

size_t FakeBackend::CallCount(const std::string &name) const {
    return size_t(std::count(calls.begin(), calls.end(), name));
}

std::vector<std::string> FakeBackend::CallsWithoutTransfers() const {
    std::vector<std::string> kept;
    for (const std::string &call : calls) {
        if (call != "WinUsb_WritePipe" && call != "WinUsb_ReadPipe" &&
            call != "WinUsb_GetOverlappedResult") {
            kept.push_back(call);
        }
    }
    return kept;
}

BOOL FakeBackend::Fail(DWORD error) {
    Platform::SetLastError(error);
    return FALSE;
}

HDEVINFO FakeBackend::SetupDiGetClassDevsW(const GUID *, PCWSTR, HWND, DWORD) {
    calls.push_back("SetupDiGetClassDevsW");
    ClassDevsOutcome outcome{ClassDevsOutcome::Kind::Set};
    if (!classDevsOutcomes.empty()) {
        outcome = classDevsOutcomes.front();
        classDevsOutcomes.pop_front();
    }
    switch (outcome.kind) {
    case ClassDevsOutcome::Kind::Invalid:
        Platform::SetLastError(outcome.error);
        return INVALID_HANDLE_VALUE;
    case ClassDevsOutcome::Kind::Null:
        return nullptr;
    case ClassDevsOutcome::Kind::Set:
        break;
    }
    uintptr_t token = NewToken();
    sets_.insert(token);
    return ToHandle(token);
}

BOOL FakeBackend::SetupDiEnumDeviceInfo(HDEVINFO set, DWORD memberIndex, PSP_DEVINFO_DATA info) {
    calls.push_back("SetupDiEnumDeviceInfo");
    if (sets_.count(FromHandle(set)) == 0) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    if (memberIndex >= devices.size()) {
        return Fail(ERROR_NO_MORE_ITEMS);
    }
    info->DevInst = memberIndex + 1;
    info->Reserved = memberIndex;
    return TRUE;
}

BOOL FakeBackend::SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA info, const GUID *,
                                              DWORD, PSP_DEVICE_INTERFACE_DATA data) {
    calls.push_back("SetupDiEnumDeviceInterfaces");
    if (sets_.count(FromHandle(set)) == 0 || info == nullptr) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    const FakeDevice &device = devices[info->Reserved];
    if (device.interfaceError != 0) {
        return Fail(device.interfaceError);
    }
    data->Reserved = info->Reserved;
    Platform::SetLastError(device.staleNoMoreItems ? ERROR_NO_MORE_ITEMS : ERROR_SUCCESS);
    return TRUE;
}

BOOL FakeBackend::SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                                   PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail,
                                                   DWORD size, PDWORD required,
                                                   PSP_DEVINFO_DATA info) {
    calls.push_back(detail ? "SetupDiGetDeviceInterfaceDetailW(read)"
                           : "SetupDiGetDeviceInterfaceDetailW(size)");
    if (sets_.count(FromHandle(set)) == 0) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    const FakeDevice &device = devices[data->Reserved];
    const WideString path = WideFromAscii(device.path);
    const DWORD needed = DWORD(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                               (path.size() + 1) * sizeof(WCHAR));
    if (detail == nullptr) {
        if (required != nullptr) {
            *required = device.reportZeroSize ? 0 : needed;
        }
        return device.sizeQuerySucceeds ? TRUE : Fail(device.sizeQueryError);
    }
    if (info != nullptr && info->Reserved != data->Reserved) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (device.detailReadError != 0) {
        return Fail(device.detailReadError);
    }
    if (size < needed) {
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(detail->DevicePath, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
    return TRUE;
}

BOOL FakeBackend::SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, PSP_DEVINFO_DATA info,
                                                    DWORD property, PDWORD type, PBYTE buffer,
                                                    DWORD size, PDWORD required) {
    calls.push_back("SetupDiGetDeviceRegistryPropertyW");
    if (sets_.count(FromHandle(set)) == 0 || info->Reserved >= devices.size()) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    const FakeDevice &device = devices[info->Reserved];
    WideString value;
    DWORD valueType = REG_SZ;
    if (property == SPDRP_LOCATION_PATHS && !device.locationPaths.empty()) {
        valueType = REG_MULTI_SZ;
        for (const std::string &path : device.locationPaths) {
            value += WideFromAscii(path);
            value += WCHAR(0);
        }
    } else if (property == SPDRP_LOCATION_INFORMATION && !device.locationInformation.empty()) {
        value = WideFromAscii(device.locationInformation);
    } else {
        return Fail(ERROR_INVALID_DATA);
    }
    value += WCHAR(0);
    const DWORD needed = DWORD(value.size() * sizeof(WCHAR));
    if (type != nullptr) {
        *type = valueType;
    }
    if (required != nullptr) {
        *required = needed;
    }
    if (size < needed) {
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(buffer, value.data(), needed);
    return TRUE;
}

BOOL FakeBackend::SetupDiDestroyDeviceInfoList(HDEVINFO set) {
    calls.push_back("SetupDiDestroyDeviceInfoList");
    if (sets_.erase(FromHandle(set)) == 0) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    return TRUE;
}

HANDLE FakeBackend::CreateFileW(LPCWSTR path, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD,
                                HANDLE) {
    calls.push_back("CreateFileW");
    for (size_t index = 0; index < devices.size(); ++index) {
        if (AsciiFromWide(path) != devices[index].path) {
            continue;
        }
        if (devices[index].createFileError != 0) {
            Platform::SetLastError(devices[index].createFileError);
            return INVALID_HANDLE_VALUE;
        }
        uintptr_t token = NewToken();
        files_[token] = index;
        openedPaths.push_back(devices[index].path);
        return ToHandle(token);
    }
    Platform::SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
}

BOOL FakeBackend::CloseHandle(HANDLE handle) {
    calls.push_back("CloseHandle");
    return files_.erase(FromHandle(handle)) ? TRUE : Fail(ERROR_INVALID_HANDLE);
}

HLOCAL FakeBackend::LocalAlloc(UINT flags, SIZE_T bytes) {
    calls.push_back("LocalAlloc");
    if (allocations_++ == failAllocationNumber) {
        Platform::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    void *block = UsbBackend::LocalAlloc(flags, bytes);
    liveBlocks_[block] = bytes;
    freedBlocks_.erase(block);
    return block;
}

HLOCAL FakeBackend::LocalFree(HLOCAL block) {
    calls.push_back(block ? "LocalFree" : "LocalFree(NULL)");
    if (block == nullptr) {
        return nullptr;
    }
    if (liveBlocks_.erase(block) == 0) {
        // Not handed to the allocator: a block freed twice must not reach free() again.
        allocationErrors.push_back(freedBlocks_.count(block) ? "block freed twice"
                                                             : "unknown block freed");
        return block;
    }
    freedBlocks_.insert(block);
    return UsbBackend::LocalFree(block);
}

BOOL FakeBackend::WinUsb_Initialize(HANDLE file, WINUSB_INTERFACE_HANDLE *handle) {
    calls.push_back("WinUsb_Initialize");
    auto found = files_.find(FromHandle(file));
    if (found == files_.end()) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    if (DWORD error = devices[found->second].initializeError) {
        return Fail(error);
    }
    uintptr_t token = NewToken();
    interfaces_[token] = found->second;
    *handle = ToHandle(token);
    return TRUE;
}

BOOL FakeBackend::WinUsb_Free(WINUSB_INTERFACE_HANDLE handle) {
    calls.push_back("WinUsb_Free");
    for (size_t index = 0; index < pending_.size();) {
        if (pending_[index].handle == handle) {
            transferErrors.push_back("a WinUSB handle freed with its transfers pending");
            EndPending(index, ERROR_OPERATION_ABORTED, 0);
        } else {
            ++index;
        }
    }
    return interfaces_.erase(FromHandle(handle)) ? TRUE : Fail(ERROR_INVALID_HANDLE);
}

const FakeDevice *FakeBackend::DeviceOfInterface(WINUSB_INTERFACE_HANDLE handle) {
    auto found = interfaces_.find(FromHandle(handle));
    if (found == interfaces_.end()) {
        Platform::SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return &devices[found->second];
}

BOOL FakeBackend::WinUsb_QueryDeviceInformation(WINUSB_INTERFACE_HANDLE handle, ULONG,
                                                PULONG length, void *buffer) {
    calls.push_back("WinUsb_QueryDeviceInformation");
    const FakeDevice *device = DeviceOfInterface(handle);
    if (device == nullptr) {
        return FALSE;
    }
    if (device->speedQueryError != 0) {
        return Fail(device->speedQueryError);
    }
    *static_cast<UCHAR *>(buffer) = device->speedByte;
    *length = 1;
    return TRUE;
}

BOOL FakeBackend::WinUsb_QueryInterfaceSettings(WINUSB_INTERFACE_HANDLE handle, UCHAR,
                                                PUSB_INTERFACE_DESCRIPTOR descriptor) {
    calls.push_back("WinUsb_QueryInterfaceSettings");
    const FakeDevice *device = DeviceOfInterface(handle);
    if (device == nullptr) {
        return FALSE;
    }
    if (device->settingsQueryError != 0) {
        return Fail(device->settingsQueryError);
    }
    descriptor->bNumEndpoints = UCHAR(device->pipes.size());
    return TRUE;
}

BOOL FakeBackend::WinUsb_QueryPipe(WINUSB_INTERFACE_HANDLE handle, UCHAR, UCHAR index,
                                   PWINUSB_PIPE_INFORMATION pipe) {
    calls.push_back("WinUsb_QueryPipe");
    const FakeDevice *device = DeviceOfInterface(handle);
    if (device == nullptr) {
        return FALSE;
    }
    if (index >= device->pipes.size() || device->pipes[index].queryFails) {
        return Fail(ERROR_NO_MORE_ITEMS);
    }
    pipe->PipeType = device->pipes[index].type;
    pipe->PipeId = device->pipes[index].id;
    pipe->MaximumPacketSize = device->pipes[index].maxPacketSize;
    return TRUE;
}

PipePolicies *FakeBackend::PoliciesOf(WINUSB_INTERFACE_HANDLE handle, UCHAR pipeId) {
    const FakeDevice *device = DeviceOfInterface(handle);
    if (device == nullptr) {
        return nullptr;
    }
    const bool known =
        pipeId == 0 || std::any_of(device->pipes.begin(), device->pipes.end(),
                                   [pipeId](const FakePipe &pipe) { return pipe.id == pipeId; });
    if (!known) {
        Platform::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const PipePolicies initial{pipeId == 0 ? kDefaultPipeTimeoutMs : 0};
    return &policies_.emplace(std::make_pair(FromHandle(handle), pipeId), initial).first->second;
}

BOOL FakeBackend::WinUsb_SetPipePolicy(WINUSB_INTERFACE_HANDLE handle, UCHAR pipeId, ULONG policy,
                                       ULONG length, void *value) {
    calls.push_back("WinUsb_SetPipePolicy");
    PipePolicies *pipe = PoliciesOf(handle, pipeId);
    if (pipe == nullptr) {
        return FALSE;
    }
    if (setPolicyError != 0) {
        return Fail(setPolicyError);
    }
    if (!SetPolicyOfPipe(*pipe, pipeId == 0, policy, length, value)) {
        return FALSE;
    }
    if (policy == PIPE_TRANSFER_TIMEOUT) {
        timeoutPolicies.push_back(pipe->timeoutMs);
    }
    if (policy == RAW_IO) {
        rawIoPolicies.emplace_back(pipeId, pipe->rawIo);
    }
    return TRUE;
}

BOOL FakeBackend::WinUsb_GetPipePolicy(WINUSB_INTERFACE_HANDLE handle, UCHAR pipeId, ULONG policy,
                                       PULONG length, void *value) {
    calls.push_back("WinUsb_GetPipePolicy");
    const PipePolicies *pipe = PoliciesOf(handle, pipeId);
    if (pipe == nullptr) {
        return FALSE;
    }
    if (getPolicyError != 0) {
        return Fail(getPolicyError);
    }
    return GetPolicyOfPipe(*pipe, pipeId == 0, maximumTransferSize, policy, length, value);
}

BOOL FakeBackend::WinUsb_ControlTransfer(WINUSB_INTERFACE_HANDLE handle, WINUSB_SETUP_PACKET setup,
                                         PUCHAR buffer, ULONG, PULONG transferred,
                                         LPOVERLAPPED overlapped) {
    calls.push_back("WinUsb_ControlTransfer");
    if (transferred != nullptr) {
        *transferred = 0;
    }
    if (DeviceOfInterface(handle) == nullptr) {
        return FALSE;
    }
    if (overlapped != nullptr) {
        return Fail(ERROR_NOT_SUPPORTED);
    }
    const bool toHost = (setup.RequestType & 0x80) != 0;
    ControlRequest request{setup, {}};
    if (!toHost) {
        request.data.assign(buffer, buffer + setup.Length);
    }
    controlRequests.push_back(request);
    ControlAnswer answer{ERROR_GEN_FAILURE, {}};
    if (!controlAnswers.empty()) {
        answer = std::move(controlAnswers.front());
        controlAnswers.pop_front();
    } else if (controlHandler) {
        answer = controlHandler(request);
    }
    if (answer.error != ERROR_SUCCESS) {
        return Fail(answer.error);
    }
    ULONG moved = setup.Length;
    if (toHost) {
        moved = std::min<ULONG>(moved, ULONG(answer.data.size()));
        std::copy_n(answer.data.begin(), moved, buffer);
    }
    if (transferred != nullptr) {
        *transferred = moved;
    }
    return TRUE;
}

DWORD FakeBackend::WriteOutcome(int number, PUCHAR buffer, ULONG length, ULONG *bytes) {
    if (number == failWriteNumber) {
        *bytes = 0;
        return transferError;
    }
    lastCommandByte1 = length >= 2 ? buffer[1] : 0;
    *bytes = length;
    ++owedReplies;
    return ERROR_SUCCESS;
}

DWORD FakeBackend::ReadOutcome(int number, PUCHAR buffer, ULONG length, ULONG *bytes) {
    if (number == failReadNumber) {
        *bytes = bytesOnFailedRead;
        return transferError;
    }
    if (silentFromRead >= 0 && number >= silentFromRead) {
        *bytes = 0;
        return ERROR_SEM_TIMEOUT;
    }
    const auto scripted = replyLengths.find(number);
    const ULONG reply = scripted != replyLengths.end() ? scripted->second
                        : replyLength >= 0             ? ULONG(replyLength)
                                                       : ULONG(lastCommandByte1) * 256;
    *bytes = std::min(reply, length);
    if (buffer != nullptr) {
        for (ULONG index = 0; index < *bytes; ++index) {
            const uint32_t position = streamOffset_ + index;
            buffer[index] = UCHAR((position & ~uint32_t(3)) >> (8 * (position & 3)));
        }
        const auto corrupt = corruptWordAt.find(number);
        if (corrupt != corruptWordAt.end() && corrupt->second < *bytes) {
            buffer[corrupt->second] ^= 0xFF;
        }
    }
    streamOffset_ += *bytes;
    return ERROR_SUCCESS;
}

BOOL FakeBackend::Queue(Pending pending, PULONG transferred) {
    if (transferred != nullptr) {
        *transferred = 0;
    }
    for (const Pending &other : pending_) {
        if (other.overlapped == pending.overlapped) {
            transferErrors.push_back("an OVERLAPPED reused while its transfer is pending");
        }
    }
    pending.overlapped->Internal = STATUS_PENDING;
    pending.overlapped->InternalHigh = 0;
    if (pending.overlapped->hEvent != nullptr) {
        ResetEvent(pending.overlapped->hEvent);
    }
    pending_.push_back(std::move(pending));
    return Fail(ERROR_IO_PENDING);
}

BOOL FakeBackend::WinUsb_WritePipe(WINUSB_INTERFACE_HANDLE handle, UCHAR pipeId, PUCHAR buffer,
                                   ULONG length, PULONG transferred, LPOVERLAPPED overlapped) {
    calls.push_back("WinUsb_WritePipe");
    if (DeviceOfInterface(handle) == nullptr) {
        return FALSE;
    }
    const int number = writes++;
    ULONG bytes = 0;
    const DWORD error = WriteOutcome(number, buffer, length, &bytes);
    if (overlapped == nullptr || (failuresAtSubmission && error != ERROR_SUCCESS)) {
        *transferred = bytes;
        return error == ERROR_SUCCESS ? TRUE : Fail(error);
    }
    return Queue(Pending{"W" + std::to_string(number), handle, pipeId, overlapped, error, bytes,
                         true, false},
                 transferred);
}

BOOL FakeBackend::WinUsb_ReadPipe(WINUSB_INTERFACE_HANDLE handle, UCHAR pipeId, PUCHAR buffer,
                                  ULONG length, PULONG transferred, LPOVERLAPPED overlapped) {
    calls.push_back("WinUsb_ReadPipe");
    if (DeviceOfInterface(handle) == nullptr) {
        return FALSE;
    }
    if (owedReplies == 0) {
        if (overlapped == nullptr) {
            *transferred = 0;
            if (PipeTimeout(handle, pipeId) == 0) {
                transferErrors.push_back("a read that nothing answers, without a time-out");
            }
            return Fail(ERROR_SEM_TIMEOUT);
        }
        return Queue(Pending{"R-", handle, pipeId, overlapped, ERROR_SEM_TIMEOUT, 0, false, false},
                     transferred);
    }
    --owedReplies;
    const int number = reads++;
    const bool silent = silentFromRead >= 0 && number >= silentFromRead;
    ULONG bytes = 0;
    const DWORD error = silent ? ERROR_SEM_TIMEOUT : ReadOutcome(number, buffer, length, &bytes);
    if (overlapped == nullptr || (failuresAtSubmission && error != ERROR_SUCCESS)) {
        *transferred = bytes;
        // A refused submission never reached the device.
        if (error == ERROR_SEM_TIMEOUT || overlapped != nullptr) {
            ++owedReplies;
        }
        if (silent && PipeTimeout(handle, pipeId) == 0) {
            transferErrors.push_back("a read that nothing answers, without a time-out");
        }
        return error == ERROR_SUCCESS ? TRUE : Fail(error);
    }
    return Queue(Pending{"R" + std::to_string(number), handle, pipeId, overlapped, error, bytes,
                         !silent, true},
                 transferred);
}

void FakeBackend::EndPending(size_t index, DWORD error, ULONG bytes) {
    const Pending pending = pending_[index];
    pending_.erase(pending_.begin() + long(index));
    if (pending.tookReply && (error == ERROR_SEM_TIMEOUT || error == ERROR_OPERATION_ABORTED)) {
        ++owedReplies;
    }
    pending.overlapped->InternalHigh = bytes;
    pending.overlapped->Internal = error;
    ended.push_back(pending.name);
    if (pending.overlapped->hEvent != nullptr) {
        SetEvent(pending.overlapped->hEvent);
    }
}

size_t FakeBackend::NextToEnd() const {
    for (const std::string &name : completionOrder) {
        for (size_t index = 0; index < pending_.size(); ++index) {
            if (pending_[index].name == name && pending_[index].answered) {
                return index;
            }
        }
    }
    for (size_t index = 0; index < pending_.size(); ++index) {
        if (pending_[index].answered) {
            return index;
        }
    }
    return 0;
}

FakeBackend::Pending *FakeBackend::FindPending(const OVERLAPPED *overlapped) {
    for (Pending &pending : pending_) {
        if (pending.overlapped == overlapped) {
            return &pending;
        }
    }
    return nullptr;
}

bool FakeBackend::EndUpTo(const OVERLAPPED *overlapped) {
    const Pending *awaited = FindPending(overlapped);
    if (awaited != nullptr && !awaited->answered) {
        return false;
    }
    while (FindPending(overlapped) != nullptr) {
        const size_t next = NextToEnd();
        EndPending(next, pending_[next].error, pending_[next].bytes);
    }
    return true;
}

ULONG FakeBackend::PipeTimeout(WINUSB_INTERFACE_HANDLE handle, UCHAR pipeId) {
    const PipePolicies *pipe = PoliciesOf(handle, pipeId);
    return pipe != nullptr ? pipe->timeoutMs : 0;
}

void FakeBackend::TimeOut(size_t index, bool waitedWithoutBound) {
    if (waitedWithoutBound && PipeTimeout(pending_[index].handle, pending_[index].pipeId) == 0) {
        transferErrors.push_back("a wait for ever on a transfer that nothing ends");
    }
    EndPending(index, ERROR_SEM_TIMEOUT, 0);
}

BOOL FakeBackend::WinUsb_GetOverlappedResult(WINUSB_INTERFACE_HANDLE handle,
                                             LPOVERLAPPED overlapped, LPDWORD transferred,
                                             BOOL wait) {
    calls.push_back("WinUsb_GetOverlappedResult");
    if (DeviceOfInterface(handle) == nullptr) {
        return FALSE;
    }
    const bool pending =
        std::any_of(pending_.begin(), pending_.end(),
                    [overlapped](const Pending &p) { return p.overlapped == overlapped; });
    if (pending && !wait) {
        return Fail(ERROR_IO_INCOMPLETE);
    }
    if (pending && !EndUpTo(overlapped)) {
        TimeOut(size_t(FindPending(overlapped) - pending_.data()), true);
    } else if (!pending && overlapped->Internal == STATUS_PENDING) {
        transferErrors.push_back("the result of an OVERLAPPED that no transfer has");
        return Fail(ERROR_INVALID_PARAMETER);
    }
    *transferred = DWORD(overlapped->InternalHigh);
    return overlapped->Internal == ERROR_SUCCESS ? TRUE : Fail(DWORD(overlapped->Internal));
}

BOOL FakeBackend::WinUsb_AbortPipe(WINUSB_INTERFACE_HANDLE handle, UCHAR pipeId) {
    calls.push_back("WinUsb_AbortPipe");
    if (DeviceOfInterface(handle) == nullptr) {
        return FALSE;
    }
    abortedPipes.push_back(pipeId);
    for (size_t index = 0; index < pending_.size();) {
        if (pending_[index].handle == handle && pending_[index].pipeId == pipeId) {
            EndPending(index, ERROR_OPERATION_ABORTED, 0);
        } else {
            ++index;
        }
    }
    return TRUE;
}

BOOL FakeBackend::WinUsb_ResetPipe(WINUSB_INTERFACE_HANDLE handle, UCHAR pipeId) {
    calls.push_back("WinUsb_ResetPipe");
    if (DeviceOfInterface(handle) == nullptr) {
        return FALSE;
    }
    resetPipes.push_back(pipeId);
    for (const Pending &pending : pending_) {
        if (pending.handle == handle && pending.pipeId == pipeId) {
            transferErrors.push_back("a pipe reset with its transfers pending");
            break;
        }
    }
    return resetPipeError != 0 ? Fail(resetPipeError) : TRUE;
}

DWORD FakeBackend::WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    for (size_t index = 0; index < pending_.size(); ++index) {
        if (pending_[index].overlapped->hEvent != handle) {
            continue;
        }
        transferWaits.push_back(milliseconds);
        if (EndUpTo(pending_[index].overlapped)) {
            break;
        }
        const ULONG timeout = PipeTimeout(pending_[index].handle, pending_[index].pipeId);
        if (milliseconds != INFINITE && (timeout == 0 || milliseconds < timeout)) {
            return WAIT_TIMEOUT;
        }
        TimeOut(index, milliseconds == INFINITE);
        break;
    }
    return UsbBackend::WaitForSingleObject(handle, milliseconds);
}
