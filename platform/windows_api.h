// The platform calls of the USB layer. Callers use Platform::<Windows name> and never see which
// backend serves them: on Windows the real SetupAPI, Kernel32 and WinUSB (or the simulated
// device), elsewhere libusb, the simulated device, or a test's fake.
//
// Every call runs on the caller's thread. Results and last-error codes are those of the Windows
// call of the same name; GetLastError is per thread. All calls but the overlapped transfers are
// synchronous: WinUsb_WritePipe and WinUsb_ReadPipe given an OVERLAPPED start the transfer and
// return FALSE with ERROR_IO_PENDING (or TRUE when it is already done); its end is learnt from
// WinUsb_GetOverlappedResult, which can wait for it, and the OVERLAPPED's event is set then.
// WinUsb_ControlTransfer is synchronous only: off Windows an OVERLAPPED is refused with
// ERROR_NOT_SUPPORTED.
#pragma once

#ifdef _WIN32
// clang-format off
#include <windows.h>
#include <setupapi.h>
#include <winusb.h>
// clang-format on
// The SDK's winerror.h has it; mingw-w64's lacks it.
#ifndef ERROR_NO_SUCH_DEVICE
constexpr DWORD ERROR_NO_SUCH_DEVICE = 433;
#endif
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

// PIPE_TRANSFER_TIMEOUT of the default pipe until one is set: WinUSB's own, 5 s.
constexpr ULONG kDefaultPipeTimeoutMs = 5000;

bool SameGuid(const GUID &a, const GUID &b);

enum class GuidLetters { Upper, Lower };
// "{12345678-ABCD-1234-ABCD-FEDCBA987654}", as Windows shows a class GUID; with Lower the
// registry form "{12345678-abcd-1234-abcd-fedcba987654}" that device paths carry.
std::string GuidText(const GUID &guid, GuidLetters letters = GuidLetters::Upper);

// "low", "full" or "high" for WinUSB's speed codes (it reports faster devices as high speed too),
// null for any other code.
const char *SpeedName(UCHAR speedCode);

// The name of a Windows error code that the platform layer's calls set ("ERROR_SEM_TIMEOUT"),
// null for any other code.
const char *ErrorName(DWORD code);

// Every environment variable that the platform layer reads; a new one is added here too. Their
// prefixes, BRENVIK_USB_ (the backend, the native backend's ids) and BRENVIK_SIM_ (the simulated
// device), are the programs' own: a name with one of them that is not listed is read by nothing,
// a typo most likely. Other BRENVIK_ names (the build and test scripts' BRENVIK_E2E_...,
// BRENVIK_QT_MINGW_...) are not the programs'.
inline constexpr const char *kEnvironmentVariables[] = {
    "BRENVIK_USB_BACKEND", "BRENVIK_USB_IDS",   "BRENVIK_SIM_DEVICES", "BRENVIK_SIM_SPEED",
    "BRENVIK_SIM_TIMING",  "BRENVIK_SIM_FAULT", "BRENVIK_SIM_PROTOCOL"};
inline constexpr const char *kEnvironmentVariablePrefixes[] = {"BRENVIK_USB_", "BRENVIK_SIM_"};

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
// A property of the device that `deviceInfo` names (as SetupDiGetDeviceInterfaceDetailW fills
// it): SPDRP_LOCATION_PATHS (REG_MULTI_SZ, e.g. "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(3)")
// or SPDRP_LOCATION_INFORMATION (REG_SZ, e.g. "Port_#0003.Hub_#0002"), UTF-16 with their NULs.
// Synchronous, no device I/O. FALSE with ERROR_INSUFFICIENT_BUFFER and the size in *requiredSize
// when the buffer is absent or too small; ERROR_INVALID_DATA when the device has no such
// property; ERROR_NOT_SUPPORTED from a backend that keeps no device properties (all but
// Windows', which knows them from the USB hub driver).
BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, PSP_DEVINFO_DATA deviceInfo, DWORD property,
                                       PDWORD propertyRegDataType, PBYTE propertyBuffer,
                                       DWORD propertyBufferSize, PDWORD requiredSize);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);

HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);
// Closes device files and events alike.
BOOL CloseHandle(HANDLE handle);
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
HLOCAL LocalFree(HLOCAL block);

// Events, for the OVERLAPPED of a transfer: a null name only; NULL on failure.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState,
                    LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
// WAIT_OBJECT_0, WAIT_TIMEOUT, or WAIT_FAILED with the last error set.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);

BOOL WinUsb_Initialize(HANDLE deviceHandle, WINUSB_INTERFACE_HANDLE *interfaceHandle);
BOOL WinUsb_Free(WINUSB_INTERFACE_HANDLE interfaceHandle);
BOOL WinUsb_QueryDeviceInformation(WINUSB_INTERFACE_HANDLE interfaceHandle, ULONG informationType,
                                   PULONG bufferLength, void *buffer);
BOOL WinUsb_QueryInterfaceSettings(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR alternateSetting,
                                   PUSB_INTERFACE_DESCRIPTOR descriptor);
BOOL WinUsb_QueryPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR alternateSetting,
                      UCHAR pipeIndex, PWINUSB_PIPE_INFORMATION pipeInformation);
// PIPE_TRANSFER_TIMEOUT (a ULONG of milliseconds, 0 for none; pipe 0, the default pipe, starts
// at kDefaultPipeTimeoutMs) and RAW_IO (a UCHAR, nonzero for TRUE). ERROR_INVALID_PARAMETER for a
// value of the wrong length.
BOOL WinUsb_SetPipePolicy(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, ULONG policyType,
                          ULONG valueLength, void *value);
// The policies that WinUsb_SetPipePolicy sets, and MAXIMUM_TRANSFER_SIZE (a ULONG: the largest
// transfer that goes to the host controller in one piece; read-only). *valueLength holds the
// size of `value` and receives the size written.
BOOL WinUsb_GetPipePolicy(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, ULONG policyType,
                          PULONG valueLength, void *value);
// One control request on the default pipe, bounded by pipe 0's PIPE_TRANSFER_TIMEOUT. The data
// stage moves setupPacket.Length bytes (in the direction that RequestType's bit 7 names) through
// `buffer`, which must hold them: ERROR_INVALID_PARAMETER otherwise. Returns the bytes that
// moved; a request that the device stalls fails with ERROR_GEN_FAILURE. `lengthTransferred`
// may be null only when there is no data stage.
BOOL WinUsb_ControlTransfer(WINUSB_INTERFACE_HANDLE interfaceHandle,
                            WINUSB_SETUP_PACKET setupPacket, PUCHAR buffer, ULONG bufferLength,
                            PULONG lengthTransferred, LPOVERLAPPED overlapped);
BOOL WinUsb_WritePipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, PUCHAR buffer,
                      ULONG bufferLength, PULONG lengthTransferred, LPOVERLAPPED overlapped);
BOOL WinUsb_ReadPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, PUCHAR buffer,
                     ULONG bufferLength, PULONG lengthTransferred, LPOVERLAPPED overlapped);
// The result of an overlapped transfer: TRUE with the bytes moved; FALSE with the transfer's
// error (and the bytes that did move), or with ERROR_IO_INCOMPLETE when `wait` is FALSE and it
// is still in flight. With `wait` it returns only once the transfer has ended.
BOOL WinUsb_GetOverlappedResult(WINUSB_INTERFACE_HANDLE interfaceHandle, LPOVERLAPPED overlapped,
                                LPDWORD lengthTransferred, BOOL wait);
// Ends every transfer in flight on the pipe with ERROR_OPERATION_ABORTED.
BOOL WinUsb_AbortPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId);
// Clears the pipe's stall (CLEAR_FEATURE ENDPOINT_HALT to the device) and its data toggle.
BOOL WinUsb_ResetPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId);

} // namespace Platform
