// The platform calls of the USB layer. Callers use Platform::<Windows name> and never see which
// backend serves them: on Windows the real SetupAPI, Kernel32 and WinUSB (or the simulated
// device), elsewhere libusb, the simulated device, or a test's fake.
//
// Every call is synchronous and runs on the caller's thread. Results and last-error codes are
// those of the Windows call of the same name; GetLastError is per thread.
#pragma once

#ifdef _WIN32
// clang-format off
#include <windows.h>
#include <setupapi.h>
#include <winusb.h>
// clang-format on
#else
#include "windows_types.h"
#endif

#include <string>

// Brenvik's own, alongside the calls.

// {12345678-ABCD-1234-ABCD-FEDCBA987654}: the interface class of the devices Brenvik measures. The
// simulated devices belong to it, and so do the devices that BRENVIK_USB_IDS names.
constexpr GUID kBrenvikInterfaceClassGuid = {
    0x12345678, 0xABCD, 0x1234, {0xAB, 0xCD, 0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54}};

// Upper bound of every bulk transfer; a transfer that reaches it fails with ERROR_SEM_TIMEOUT.
// WinUSB starts pipes without one, so the open sequence sets it as each pipe's policy; the other
// backends start their pipes with it.
constexpr ULONG kTransferTimeoutMs = 1000;

bool SameGuid(const GUID &a, const GUID &b);

// "low", "full" or "high" for WinUSB's speed codes (it reports faster devices as high speed too),
// null for any other code.
const char *SpeedName(UCHAR speedCode);

namespace Platform {

// Picks the backend once, from BRENVIK_USB_BACKEND (and the simulated device's variables) or
// from `backendName` when it is not null. Returns false with a message for the user when a
// value is not accepted; the previous backend then stays.
bool SelectBackend(const char *backendName, std::string *error);

DWORD GetLastError();
void SetLastError(DWORD code);

HDEVINFO SetupDiGetClassDevsW(const GUID *classGuid, PCWSTR enumerator, HWND parent, DWORD flags);
BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD memberIndex, PSP_DEVINFO_DATA deviceInfo);
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA deviceInfo, const GUID *classGuid,
                                 DWORD memberIndex, PSP_DEVICE_INTERFACE_DATA interfaceData);
BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA interfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD detailSize,
                                      PDWORD requiredSize, PSP_DEVINFO_DATA deviceInfo);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);

HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);
BOOL CloseHandle(HANDLE handle);
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
HLOCAL LocalFree(HLOCAL block);

BOOL WinUsb_Initialize(HANDLE deviceHandle, WINUSB_INTERFACE_HANDLE *interfaceHandle);
BOOL WinUsb_Free(WINUSB_INTERFACE_HANDLE interfaceHandle);
BOOL WinUsb_QueryDeviceInformation(WINUSB_INTERFACE_HANDLE interfaceHandle, ULONG informationType,
                                   PULONG bufferLength, void *buffer);
BOOL WinUsb_QueryInterfaceSettings(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR alternateSetting,
                                   PUSB_INTERFACE_DESCRIPTOR descriptor);
BOOL WinUsb_QueryPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR alternateSetting,
                      UCHAR pipeIndex, PWINUSB_PIPE_INFORMATION pipeInformation);
BOOL WinUsb_SetPipePolicy(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, ULONG policyType,
                          ULONG valueLength, void *value);
BOOL WinUsb_WritePipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, PUCHAR buffer,
                      ULONG bufferLength, PULONG lengthTransferred, LPOVERLAPPED overlapped);
BOOL WinUsb_ReadPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, PUCHAR buffer,
                     ULONG bufferLength, PULONG lengthTransferred, LPOVERLAPPED overlapped);

} // namespace Platform
