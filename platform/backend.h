// What a backend of the platform layer implements, and how the process picks one.
//
// Each operation has the Windows call's contract: it returns the call's result and, on failure,
// sets the Windows last-error code with Platform::SetLastError. All operations block the calling
// thread until they are done; transfers are bounded by the pipe's PIPE_TRANSFER_TIMEOUT policy,
// which the open sequence sets on both pipes (WinUSB itself starts pipes without a time-out; our
// other backends start them at kTransferTimeoutMs). A backend is used from one thread at a time.
// cbSize checks happen in the dispatcher, before a backend is reached.
#pragma once

#include "windows_api.h"

#include <memory>
#include <string>

class UsbBackend {
  public:
    virtual ~UsbBackend() = default;

    virtual HDEVINFO SetupDiGetClassDevsW(const GUID *classGuid, PCWSTR enumerator, HWND parent,
                                          DWORD flags) = 0;
    virtual BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD memberIndex,
                                       PSP_DEVINFO_DATA deviceInfo) = 0;
    virtual BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA deviceInfo,
                                             const GUID *classGuid, DWORD memberIndex,
                                             PSP_DEVICE_INTERFACE_DATA interfaceData) = 0;
    virtual BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO set,
                                                  PSP_DEVICE_INTERFACE_DATA interfaceData,
                                                  PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail,
                                                  DWORD detailSize, PDWORD requiredSize,
                                                  PSP_DEVINFO_DATA deviceInfo) = 0;
    virtual BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) = 0;

    virtual HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD shareMode,
                               LPSECURITY_ATTRIBUTES security, DWORD creationDisposition,
                               DWORD flagsAndAttributes, HANDLE templateFile) = 0;
    virtual BOOL CloseHandle(HANDLE handle) = 0;
    // Zero-filled heap blocks; backends that need to watch allocations override these.
    virtual HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
    virtual HLOCAL LocalFree(HLOCAL block);

    virtual BOOL WinUsb_Initialize(HANDLE deviceHandle,
                                   WINUSB_INTERFACE_HANDLE *interfaceHandle) = 0;
    virtual BOOL WinUsb_Free(WINUSB_INTERFACE_HANDLE interfaceHandle) = 0;
    virtual BOOL WinUsb_QueryDeviceInformation(WINUSB_INTERFACE_HANDLE interfaceHandle,
                                               ULONG informationType, PULONG bufferLength,
                                               void *buffer) = 0;
    virtual BOOL WinUsb_QueryInterfaceSettings(WINUSB_INTERFACE_HANDLE interfaceHandle,
                                               UCHAR alternateSetting,
                                               PUSB_INTERFACE_DESCRIPTOR descriptor) = 0;
    virtual BOOL WinUsb_QueryPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR alternateSetting,
                                  UCHAR pipeIndex, PWINUSB_PIPE_INFORMATION pipeInformation) = 0;
    virtual BOOL WinUsb_SetPipePolicy(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId,
                                      ULONG policyType, ULONG valueLength, void *value) = 0;
    virtual BOOL WinUsb_WritePipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId,
                                  PUCHAR buffer, ULONG bufferLength, PULONG lengthTransferred,
                                  LPOVERLAPPED overlapped) = 0;
    virtual BOOL WinUsb_ReadPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId,
                                 PUCHAR buffer, ULONG bufferLength, PULONG lengthTransferred,
                                 LPOVERLAPPED overlapped) = 0;
};

namespace Platform {

// Makes `backend` the one that serves every call from now on (tests install their fakes here).
// Returns the previous one.
std::unique_ptr<UsbBackend> InstallBackend(std::unique_ptr<UsbBackend> backend);

UsbBackend &ActiveBackend();

} // namespace Platform

// Backends that the build provides; the native one is picked by CMake per platform.
std::unique_ptr<UsbBackend> CreateNativeBackend();
