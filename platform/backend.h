// What a backend of the platform layer implements, and how the process picks one.
//
// Each operation has the Windows call's contract: it returns the call's result and, on failure,
// sets the Windows last-error code with Platform::SetLastError. All operations but the overlapped
// transfers block the calling thread until they are done; transfers are bounded by the pipe's
// PIPE_TRANSFER_TIMEOUT policy, counted from each transfer's start, which the open sequence sets
// on both pipes (WinUSB itself starts pipes without a time-out; our other backends start them at
// kTransferTimeoutMs). A backend is used from one thread at a time. cbSize checks and null
// places happen in the dispatcher, before a backend is reached.
//
// Overlapped transfers: WinUsb_WritePipe and WinUsb_ReadPipe given an OVERLAPPED return at once,
// FALSE with ERROR_IO_PENDING once the transfer is queued (its event reset), TRUE when it is
// already done, or FALSE with another error when it could not start. The OVERLAPPED and the
// buffer belong to the transfer until its end is learnt. Backends other than Windows learn of a
// transfer's end on the caller's thread, inside WinUsb_GetOverlappedResult, WinUsb_AbortPipe,
// WaitForSingleObject on the transfer's event, or any later call on the same interface; they then
// fill the OVERLAPPED and set its event. None has threads of its own. Every backend ends and
// drains the transfers of an interface before it is freed.
//
// Events: the defaults below are the platform layer's own events (events.cpp), one
// implementation for every backend but the Windows one, which uses the real ones. Their handles
// come from a table of their own; Platform::CloseHandle closes them without reaching the
// backend, and hands every other handle to the backend's CloseHandle. Setting, resetting and a
// wait that finds the event set take no lock that other events share, so backends may set a
// transfer's event on every transfer.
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
    virtual BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, PSP_DEVINFO_DATA deviceInfo,
                                                   DWORD property, PDWORD propertyRegDataType,
                                                   PBYTE propertyBuffer, DWORD propertyBufferSize,
                                                   PDWORD requiredSize) = 0;
    virtual BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) = 0;

    virtual HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD shareMode,
                               LPSECURITY_ATTRIBUTES security, DWORD creationDisposition,
                               DWORD flagsAndAttributes, HANDLE templateFile) = 0;
    virtual BOOL CloseHandle(HANDLE handle) = 0;
    // Zero-filled heap blocks; backends that need to watch allocations override these.
    virtual HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
    virtual HLOCAL LocalFree(HLOCAL block);

    // Do not block; CreateEventW returns NULL with ERROR_NOT_ENOUGH_MEMORY when no event can be
    // made, the others FALSE with ERROR_INVALID_HANDLE for a handle that is no event.
    virtual HANDLE CreateEventW(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState,
                                LPCWSTR name);
    virtual BOOL SetEvent(HANDLE event);
    virtual BOOL ResetEvent(HANDLE event);
    // Blocks until the event is set or `milliseconds` pass (INFINITE: no bound); an auto-reset
    // event is reset by the wait that it ends. Backends that learn of transfers' ends by pumping
    // override it, so that waiting on a transfer's event works as on Windows.
    virtual DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);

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
    virtual BOOL WinUsb_GetPipePolicy(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId,
                                      ULONG policyType, PULONG valueLength, void *value) = 0;
    // The dispatcher has checked that `buffer` holds setupPacket.Length bytes and that
    // `lengthTransferred` is there when they are not 0.
    virtual BOOL WinUsb_ControlTransfer(WINUSB_INTERFACE_HANDLE interfaceHandle,
                                        WINUSB_SETUP_PACKET setupPacket, PUCHAR buffer,
                                        ULONG bufferLength, PULONG lengthTransferred,
                                        LPOVERLAPPED overlapped) = 0;
    virtual BOOL WinUsb_WritePipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId,
                                  PUCHAR buffer, ULONG bufferLength, PULONG lengthTransferred,
                                  LPOVERLAPPED overlapped) = 0;
    virtual BOOL WinUsb_ReadPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId,
                                 PUCHAR buffer, ULONG bufferLength, PULONG lengthTransferred,
                                 LPOVERLAPPED overlapped) = 0;
    virtual BOOL WinUsb_GetOverlappedResult(WINUSB_INTERFACE_HANDLE interfaceHandle,
                                            LPOVERLAPPED overlapped, LPDWORD lengthTransferred,
                                            BOOL wait) = 0;
    virtual BOOL WinUsb_AbortPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId) = 0;
    virtual BOOL WinUsb_ResetPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId) = 0;
};

// The platform layer's own events, which UsbBackend's defaults are. Thread-safe: a backend with
// a thread of its own could set them from there. A handle of an event that has been closed fails
// with ERROR_INVALID_HANDLE, also once another event has taken its place in the table, and a
// wait that sleeps on an event that is closed ends with WAIT_FAILED.
namespace PlatformEvents {

HANDLE Create(bool manualReset, bool initialState);
BOOL Set(HANDLE event);
BOOL Reset(HANDLE event);
DWORD Wait(HANDLE event, DWORD milliseconds);
// Whether `handle` is one of these events; only then it is closed.
bool Close(HANDLE handle);

} // namespace PlatformEvents

namespace Platform {

// Makes `backend` the one that serves every call from now on (tests install their fakes here).
// Returns the previous one.
std::unique_ptr<UsbBackend> InstallBackend(std::unique_ptr<UsbBackend> backend);

UsbBackend &ActiveBackend();

} // namespace Platform

// Backends that the build provides; the native one is picked by CMake per platform.
std::unique_ptr<UsbBackend> CreateNativeBackend();
