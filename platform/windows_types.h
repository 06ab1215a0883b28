// Types and constants of the Windows calls that the USB layer uses, for builds without the
// Windows headers. Layouts follow the Windows records field by field, so that sizeof gives the
// same cbSize rule (28/6 on 32-bit, 32/8 on 64-bit builds).
#pragma once

#ifdef _WIN32
#error "On Windows the platform's own headers provide these declarations"
#endif

#include <cstddef>
#include <cstdint>

using BOOL = int32_t;
using UCHAR = uint8_t;
using USHORT = uint16_t;
using UINT = unsigned int;
using ULONG = uint32_t;
using DWORD = uint32_t;
using ULONG_PTR = uintptr_t;
using LONG_PTR = intptr_t;
using SIZE_T = size_t;
using PUCHAR = UCHAR *;
using PULONG = ULONG *;
using PDWORD = DWORD *;
using BYTE = uint8_t;
using PBYTE = BYTE *;

// One UTF-16 code unit, as on Windows, so device paths are UTF-16 everywhere.
using WCHAR = char16_t;
using PCWSTR = const WCHAR *;
using LPCWSTR = const WCHAR *;

using HANDLE = void *;
using HLOCAL = void *;
using HWND = void *;
using HDEVINFO = void *;
using WINUSB_INTERFACE_HANDLE = void *;

struct SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES *;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)

// The record of one overlapped transfer, laid out as Windows lays it out. While the transfer is in
// flight Internal holds STATUS_PENDING; once it has ended, Internal holds its Windows error code
// (ERROR_SUCCESS when it succeeded) and InternalHigh the bytes that moved. Windows keeps an
// NTSTATUS in Internal instead; callers read both only through WinUsb_GetOverlappedResult. (No
// transfer ends with ERROR_NO_MORE_ITEMS, whose value STATUS_PENDING shares.)
struct OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    union {
        struct {
            DWORD Offset;
            DWORD OffsetHigh;
        };
        void *Pointer;
    };
    HANDLE hEvent;
};
using LPOVERLAPPED = OVERLAPPED *;
using LPDWORD = DWORD *;

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};

struct SP_DEVINFO_DATA {
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
};
using PSP_DEVINFO_DATA = SP_DEVINFO_DATA *;

struct SP_DEVICE_INTERFACE_DATA {
    DWORD cbSize;
    GUID InterfaceClassGuid;
    DWORD Flags;
    ULONG_PTR Reserved;
};
using PSP_DEVICE_INTERFACE_DATA = SP_DEVICE_INTERFACE_DATA *;

struct SP_DEVICE_INTERFACE_DETAIL_DATA_W {
    DWORD cbSize;
    WCHAR DevicePath[1];
};
using PSP_DEVICE_INTERFACE_DETAIL_DATA_W = SP_DEVICE_INTERFACE_DETAIL_DATA_W *;

#pragma pack(push, 1)
struct USB_INTERFACE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bInterfaceNumber;
    UCHAR bAlternateSetting;
    UCHAR bNumEndpoints;
    UCHAR bInterfaceClass;
    UCHAR bInterfaceSubClass;
    UCHAR bInterfaceProtocol;
    UCHAR iInterface;
};
#pragma pack(pop)
using PUSB_INTERFACE_DESCRIPTOR = USB_INTERFACE_DESCRIPTOR *;

// Int-sized as on Windows, with a fixed type so that any value a backend stores is a value of it.
enum USBD_PIPE_TYPE : int32_t {
    UsbdPipeTypeControl = 0,
    UsbdPipeTypeIsochronous = 1,
    UsbdPipeTypeBulk = 2,
    UsbdPipeTypeInterrupt = 3,
};

struct WINUSB_PIPE_INFORMATION {
    USBD_PIPE_TYPE PipeType;
    UCHAR PipeId;
    USHORT MaximumPacketSize;
    UCHAR Interval;
};
using PWINUSB_PIPE_INFORMATION = WINUSB_PIPE_INFORMATION *;

// The setup stage of a control request: its 8 bytes, field by field in the order USB sends them.
struct WINUSB_SETUP_PACKET {
    UCHAR RequestType;
    UCHAR Request;
    USHORT Value;
    USHORT Index;
    USHORT Length;
};
using PWINUSB_SETUP_PACKET = WINUSB_SETUP_PACKET *;
static_assert(sizeof(WINUSB_SETUP_PACKET) == 8, "a setup packet is 8 bytes");

// SetupDiGetClassDevsW flags
constexpr DWORD DIGCF_PRESENT = 0x00000002;
constexpr DWORD DIGCF_DEVICEINTERFACE = 0x00000010;
constexpr DWORD SPINT_ACTIVE = 0x00000001;

// SetupDiGetDeviceRegistryPropertyW properties and the registry types of their values
constexpr DWORD SPDRP_LOCATION_INFORMATION = 0x0000000D;
constexpr DWORD SPDRP_LOCATION_PATHS = 0x00000023;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_MULTI_SZ = 7;

// LocalAlloc flags
constexpr UINT LMEM_ZEROINIT = 0x0040;
constexpr UINT LPTR = 0x0040;

// CreateFileW
constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD FILE_SHARE_READ = 0x00000001;
constexpr DWORD FILE_SHARE_WRITE = 0x00000002;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;

// WinUSB information types, speeds and pipe policies
constexpr ULONG DEVICE_SPEED = 0x01;
constexpr UCHAR LowSpeed = 0x01;
constexpr UCHAR FullSpeed = 0x02;
constexpr UCHAR HighSpeed = 0x03;
constexpr ULONG PIPE_TRANSFER_TIMEOUT = 0x03;
constexpr ULONG RAW_IO = 0x07;
constexpr ULONG MAXIMUM_TRANSFER_SIZE = 0x08;

// Overlapped transfers and events
constexpr ULONG_PTR STATUS_PENDING = 0x00000103;
constexpr DWORD INFINITE = 0xFFFFFFFFu;
constexpr DWORD WAIT_OBJECT_0 = 0x00000000;
constexpr DWORD WAIT_TIMEOUT = 0x00000102;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;

// Windows system error codes
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_DATA = 13;
constexpr DWORD ERROR_BAD_COMMAND = 22;
constexpr DWORD ERROR_GEN_FAILURE = 31;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_SEM_TIMEOUT = 121;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_BUSY = 170;
constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
constexpr DWORD ERROR_NO_SUCH_DEVICE = 433;
constexpr DWORD ERROR_OPERATION_ABORTED = 995;
constexpr DWORD ERROR_IO_INCOMPLETE = 996;
constexpr DWORD ERROR_IO_PENDING = 997;
constexpr DWORD ERROR_IO_DEVICE = 1117;
constexpr DWORD ERROR_DEVICE_NOT_CONNECTED = 1167;
constexpr DWORD ERROR_INVALID_USER_BUFFER = 1784;
