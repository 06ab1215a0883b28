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
        if (call != "WinUsb_WritePipe" && call != "WinUsb_ReadPipe") {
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
    pipe->MaximumPacketSize = 512;
    return TRUE;
}

BOOL FakeBackend::WinUsb_SetPipePolicy(WINUSB_INTERFACE_HANDLE handle, UCHAR, ULONG, ULONG,
                                       void *value) {
    calls.push_back("WinUsb_SetPipePolicy");
    if (DeviceOfInterface(handle) == nullptr) {
        return FALSE;
    }
    if (setPolicyError != 0) {
        return Fail(setPolicyError);
    }
    timeoutPolicies.push_back(*static_cast<ULONG *>(value));
    return TRUE;
}

BOOL FakeBackend::WinUsb_WritePipe(WINUSB_INTERFACE_HANDLE handle, UCHAR, PUCHAR buffer,
                                   ULONG length, PULONG transferred, LPOVERLAPPED) {
    calls.push_back("WinUsb_WritePipe");
    if (DeviceOfInterface(handle) == nullptr) {
        return FALSE;
    }
    if (writes++ == failWriteNumber) {
        return Fail(transferError);
    }
    lastCommandByte1 = length >= 2 ? buffer[1] : 0;
    *transferred = length;
    return TRUE;
}

BOOL FakeBackend::WinUsb_ReadPipe(WINUSB_INTERFACE_HANDLE handle, UCHAR, PUCHAR, ULONG length,
                                  PULONG transferred, LPOVERLAPPED) {
    calls.push_back("WinUsb_ReadPipe");
    if (DeviceOfInterface(handle) == nullptr) {
        return FALSE;
    }
    if (reads++ == failReadNumber) {
        *transferred = bytesOnFailedRead;
        return Fail(transferError);
    }
    ULONG reply = replyLength >= 0 ? ULONG(replyLength) : ULONG(lastCommandByte1) * 256;
    *transferred = std::min(reply, length);
    return TRUE;
}
