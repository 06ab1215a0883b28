#include "backend.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::unique_ptr<UsbBackend> &BackendSlot() {
    static std::unique_ptr<UsbBackend> backend;
    return backend;
}

#ifndef _WIN32
thread_local DWORD lastError = ERROR_SUCCESS;
#endif

// The platform refuses records whose cbSize is not the size of the record in this build.
bool HasRecordSize(DWORD cbSize, size_t expected) {
    if (cbSize == expected) {
        return true;
    }
    Platform::SetLastError(ERROR_INVALID_USER_BUFFER);
    return false;
}

} // namespace

HLOCAL UsbBackend::LocalAlloc(UINT flags, SIZE_T bytes) {
#ifdef _WIN32
    return ::LocalAlloc(flags, bytes);
#else
    void *block = (flags & LMEM_ZEROINIT) ? std::calloc(1, bytes ? bytes : 1)
                                          : std::malloc(bytes ? bytes : 1);
    if (block == nullptr) {
        Platform::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    return block;
#endif
}

HLOCAL UsbBackend::LocalFree(HLOCAL block) {
#ifdef _WIN32
    return ::LocalFree(block);
#else
    std::free(block);
    return nullptr;
#endif
}

HANDLE UsbBackend::CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState,
                                LPCWSTR) {
    return PlatformEvents::Create(manualReset != FALSE, initialState != FALSE);
}

BOOL UsbBackend::SetEvent(HANDLE event) {
    return PlatformEvents::Set(event);
}

BOOL UsbBackend::ResetEvent(HANDLE event) {
    return PlatformEvents::Reset(event);
}

DWORD UsbBackend::WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    return PlatformEvents::Wait(handle, milliseconds);
}

namespace Platform {

std::unique_ptr<UsbBackend> InstallBackend(std::unique_ptr<UsbBackend> backend) {
    std::unique_ptr<UsbBackend> previous = std::move(BackendSlot());
    BackendSlot() = std::move(backend);
    return previous;
}

UsbBackend &ActiveBackend() {
    std::unique_ptr<UsbBackend> &backend = BackendSlot();
    if (!backend) {
        backend = CreateNativeBackend();
    }
    return *backend;
}

DWORD GetLastError() {
#ifdef _WIN32
    return ::GetLastError();
#else
    return lastError;
#endif
}

void SetLastError(DWORD code) {
#ifdef _WIN32
    ::SetLastError(code);
#else
    lastError = code;
#endif
}

HDEVINFO SetupDiGetClassDevsW(const GUID *classGuid, PCWSTR enumerator, HWND parent, DWORD flags) {
    return ActiveBackend().SetupDiGetClassDevsW(classGuid, enumerator, parent, flags);
}

BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD memberIndex, PSP_DEVINFO_DATA deviceInfo) {
    if (deviceInfo == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!HasRecordSize(deviceInfo->cbSize, sizeof(SP_DEVINFO_DATA))) {
        return FALSE;
    }
    return ActiveBackend().SetupDiEnumDeviceInfo(set, memberIndex, deviceInfo);
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA deviceInfo, const GUID *classGuid,
                                 DWORD memberIndex, PSP_DEVICE_INTERFACE_DATA interfaceData) {
    if (interfaceData == nullptr || classGuid == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!HasRecordSize(interfaceData->cbSize, sizeof(SP_DEVICE_INTERFACE_DATA)) ||
        (deviceInfo != nullptr && !HasRecordSize(deviceInfo->cbSize, sizeof(SP_DEVINFO_DATA)))) {
        return FALSE;
    }
    return ActiveBackend().SetupDiEnumDeviceInterfaces(set, deviceInfo, classGuid, memberIndex,
                                                       interfaceData);
}

BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA interfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD detailSize,
                                      PDWORD requiredSize, PSP_DEVINFO_DATA deviceInfo) {
    if (interfaceData == nullptr || (detail == nullptr && detailSize != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!HasRecordSize(interfaceData->cbSize, sizeof(SP_DEVICE_INTERFACE_DATA)) ||
        (detail != nullptr &&
         !HasRecordSize(detail->cbSize, sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))) ||
        (deviceInfo != nullptr && !HasRecordSize(deviceInfo->cbSize, sizeof(SP_DEVINFO_DATA)))) {
        return FALSE;
    }
    return ActiveBackend().SetupDiGetDeviceInterfaceDetailW(set, interfaceData, detail, detailSize,
                                                            requiredSize, deviceInfo);
}

BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, PSP_DEVINFO_DATA deviceInfo, DWORD property,
                                       PDWORD propertyRegDataType, PBYTE propertyBuffer,
                                       DWORD propertyBufferSize, PDWORD requiredSize) {
    if (deviceInfo == nullptr || (propertyBuffer == nullptr && propertyBufferSize != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!HasRecordSize(deviceInfo->cbSize, sizeof(SP_DEVINFO_DATA))) {
        return FALSE;
    }
    return ActiveBackend().SetupDiGetDeviceRegistryPropertyW(set, deviceInfo, property,
                                                             propertyRegDataType, propertyBuffer,
                                                             propertyBufferSize, requiredSize);
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) {
    return ActiveBackend().SetupDiDestroyDeviceInfoList(set);
}

HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile) {
    return ActiveBackend().CreateFileW(path, access, shareMode, security, creationDisposition,
                                       flagsAndAttributes, templateFile);
}

BOOL CloseHandle(HANDLE handle) {
    if (PlatformEvents::Close(handle)) {
        return TRUE;
    }
    return ActiveBackend().CloseHandle(handle);
}

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
    return ActiveBackend().LocalAlloc(flags, bytes);
}

HLOCAL LocalFree(HLOCAL block) {
    return ActiveBackend().LocalFree(block);
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState,
                    LPCWSTR name) {
    // Named events are shared between processes, which nothing here needs.
    if (name != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    return ActiveBackend().CreateEventW(security, manualReset, initialState, name);
}

BOOL SetEvent(HANDLE event) {
    return ActiveBackend().SetEvent(event);
}

BOOL ResetEvent(HANDLE event) {
    return ActiveBackend().ResetEvent(event);
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    return ActiveBackend().WaitForSingleObject(handle, milliseconds);
}

BOOL WinUsb_Initialize(HANDLE deviceHandle, WINUSB_INTERFACE_HANDLE *interfaceHandle) {
    if (interfaceHandle == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return ActiveBackend().WinUsb_Initialize(deviceHandle, interfaceHandle);
}

BOOL WinUsb_Free(WINUSB_INTERFACE_HANDLE interfaceHandle) {
    return ActiveBackend().WinUsb_Free(interfaceHandle);
}

BOOL WinUsb_QueryDeviceInformation(WINUSB_INTERFACE_HANDLE interfaceHandle, ULONG informationType,
                                   PULONG bufferLength, void *buffer) {
    if (bufferLength == nullptr || buffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return ActiveBackend().WinUsb_QueryDeviceInformation(interfaceHandle, informationType,
                                                         bufferLength, buffer);
}

BOOL WinUsb_QueryInterfaceSettings(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR alternateSetting,
                                   PUSB_INTERFACE_DESCRIPTOR descriptor) {
    if (descriptor == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return ActiveBackend().WinUsb_QueryInterfaceSettings(interfaceHandle, alternateSetting,
                                                         descriptor);
}

BOOL WinUsb_QueryPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR alternateSetting,
                      UCHAR pipeIndex, PWINUSB_PIPE_INFORMATION pipeInformation) {
    if (pipeInformation == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return ActiveBackend().WinUsb_QueryPipe(interfaceHandle, alternateSetting, pipeIndex,
                                            pipeInformation);
}

BOOL WinUsb_SetPipePolicy(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, ULONG policyType,
                          ULONG valueLength, void *value) {
    if (value == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return ActiveBackend().WinUsb_SetPipePolicy(interfaceHandle, pipeId, policyType, valueLength,
                                                value);
}

BOOL WinUsb_GetPipePolicy(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, ULONG policyType,
                          PULONG valueLength, void *value) {
    if (valueLength == nullptr || value == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return ActiveBackend().WinUsb_GetPipePolicy(interfaceHandle, pipeId, policyType, valueLength,
                                                value);
}

BOOL WinUsb_ControlTransfer(WINUSB_INTERFACE_HANDLE interfaceHandle,
                            WINUSB_SETUP_PACKET setupPacket, PUCHAR buffer, ULONG bufferLength,
                            PULONG lengthTransferred, LPOVERLAPPED overlapped) {
    if (setupPacket.Length > bufferLength ||
        (lengthTransferred == nullptr && setupPacket.Length != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (buffer == nullptr && setupPacket.Length != 0) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    return ActiveBackend().WinUsb_ControlTransfer(interfaceHandle, setupPacket, buffer,
                                                  bufferLength, lengthTransferred, overlapped);
}

BOOL WinUsb_WritePipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, PUCHAR buffer,
                      ULONG bufferLength, PULONG lengthTransferred, LPOVERLAPPED overlapped) {
    return ActiveBackend().WinUsb_WritePipe(interfaceHandle, pipeId, buffer, bufferLength,
                                            lengthTransferred, overlapped);
}

BOOL WinUsb_ReadPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, PUCHAR buffer,
                     ULONG bufferLength, PULONG lengthTransferred, LPOVERLAPPED overlapped) {
    return ActiveBackend().WinUsb_ReadPipe(interfaceHandle, pipeId, buffer, bufferLength,
                                           lengthTransferred, overlapped);
}

BOOL WinUsb_GetOverlappedResult(WINUSB_INTERFACE_HANDLE interfaceHandle, LPOVERLAPPED overlapped,
                                LPDWORD lengthTransferred, BOOL wait) {
    if (overlapped == nullptr || lengthTransferred == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return ActiveBackend().WinUsb_GetOverlappedResult(interfaceHandle, overlapped,
                                                      lengthTransferred, wait);
}

BOOL WinUsb_AbortPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId) {
    return ActiveBackend().WinUsb_AbortPipe(interfaceHandle, pipeId);
}

BOOL WinUsb_ResetPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId) {
    return ActiveBackend().WinUsb_ResetPipe(interfaceHandle, pipeId);
}

} // namespace Platform

bool SameGuid(const GUID &a, const GUID &b) {
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

std::string GuidText(const GUID &guid, GuidLetters letters) {
    // Data1 is an unsigned long on Windows and 32 bits wide elsewhere; %lX prints both.
    char text[40];
    std::snprintf(text, sizeof text, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned long>(guid.Data1), unsigned(guid.Data2),
                  unsigned(guid.Data3), guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
                  guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    std::string result = text;
    if (letters == GuidLetters::Lower) {
        for (char &c : result) {
            c = char(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    return result;
}

const char *ErrorName(DWORD code) {
    switch (code) {
    case ERROR_SUCCESS:
        return "ERROR_SUCCESS";
    case ERROR_FILE_NOT_FOUND:
        return "ERROR_FILE_NOT_FOUND";
    case ERROR_ACCESS_DENIED:
        return "ERROR_ACCESS_DENIED";
    case ERROR_INVALID_HANDLE:
        return "ERROR_INVALID_HANDLE";
    case ERROR_NOT_ENOUGH_MEMORY:
        return "ERROR_NOT_ENOUGH_MEMORY";
    case ERROR_INVALID_DATA:
        return "ERROR_INVALID_DATA";
    case ERROR_BAD_COMMAND:
        return "ERROR_BAD_COMMAND";
    case ERROR_GEN_FAILURE:
        return "ERROR_GEN_FAILURE";
    case ERROR_NOT_SUPPORTED:
        return "ERROR_NOT_SUPPORTED";
    case ERROR_INVALID_PARAMETER:
        return "ERROR_INVALID_PARAMETER";
    case ERROR_SEM_TIMEOUT:
        return "ERROR_SEM_TIMEOUT";
    case ERROR_INSUFFICIENT_BUFFER:
        return "ERROR_INSUFFICIENT_BUFFER";
    case ERROR_BUSY:
        return "ERROR_BUSY";
    case ERROR_NO_MORE_ITEMS:
        return "ERROR_NO_MORE_ITEMS";
    case ERROR_NO_SUCH_DEVICE:
        return "ERROR_NO_SUCH_DEVICE";
    case ERROR_OPERATION_ABORTED:
        return "ERROR_OPERATION_ABORTED";
    case ERROR_IO_INCOMPLETE:
        return "ERROR_IO_INCOMPLETE";
    case ERROR_IO_PENDING:
        return "ERROR_IO_PENDING";
    case ERROR_IO_DEVICE:
        return "ERROR_IO_DEVICE";
    case ERROR_DEVICE_NOT_CONNECTED:
        return "ERROR_DEVICE_NOT_CONNECTED";
    case ERROR_INVALID_USER_BUFFER:
        return "ERROR_INVALID_USER_BUFFER";
    default:
        return nullptr;
    }
}

const char *SpeedName(UCHAR speedCode) {
    switch (speedCode) {
    case LowSpeed:
        return "low";
    case FullSpeed:
        return "full";
    case HighSpeed:
        return "high";
    default:
        return nullptr;
    }
}
