// The native backend on Windows: every operation is the platform's own call, so results, blocking
// and last-error codes are exactly those of SetupAPI, Kernel32 and WinUSB. This is the only file
// of the USB layer that needs the Windows SDK (or mingw-w64) and its import libraries.
#include "backend.h"

#include "usb_requests.h"

#include <cstddef>

// The dispatcher accepts a record only when its cbSize is sizeof of the record in this build; the
// platform accepts only its own sizes, so the two must agree.
#ifdef _WIN64
static_assert(sizeof(SP_DEVINFO_DATA) == 32, "SetupAPI takes 32 as SP_DEVINFO_DATA's cbSize");
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 32,
              "SetupAPI takes 32 as SP_DEVICE_INTERFACE_DATA's cbSize");
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == 8,
              "SetupAPI takes 8 as SP_DEVICE_INTERFACE_DETAIL_DATA_W's cbSize");
#else
// 32-bit SetupAPI packs its records to 1 byte.
static_assert(sizeof(SP_DEVINFO_DATA) == 28, "SetupAPI takes 28 as SP_DEVINFO_DATA's cbSize");
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 28,
              "SetupAPI takes 28 as SP_DEVICE_INTERFACE_DATA's cbSize");
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == 6,
              "SetupAPI takes 6 as SP_DEVICE_INTERFACE_DETAIL_DATA_W's cbSize");
#endif
static_assert(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) == sizeof(DWORD),
              "callers size the path from the cbSize field on");
static_assert(sizeof(WCHAR) == 2, "device paths are UTF-16");
// The platform layer's own WINUSB_SETUP_PACKET off Windows has this layout too.
static_assert(sizeof(WINUSB_SETUP_PACKET) == 8, "WinUSB takes the 8 bytes of the setup stage");
static_assert(offsetof(WINUSB_SETUP_PACKET, Request) == 1 &&
                  offsetof(WINUSB_SETUP_PACKET, Value) == 2 &&
                  offsetof(WINUSB_SETUP_PACKET, Index) == 4 &&
                  offsetof(WINUSB_SETUP_PACKET, Length) == 6,
              "the setup packet's fields in the order USB sends them");
static_assert(RAW_IO == 0x07 && MAXIMUM_TRANSFER_SIZE == 0x08 && PIPE_TRANSFER_TIMEOUT == 0x03,
              "the policy numbers that the other backends serve");
static_assert(ERROR_NO_SUCH_DEVICE == 433, "the code that ErrorName names");

namespace {

class WindowsBackend final : public UsbBackend {
  public:
    // Synchronous, no device I/O. Returns a new device information set, or INVALID_HANDLE_VALUE.
    HDEVINFO SetupDiGetClassDevsW(const GUID *classGuid, PCWSTR enumerator, HWND parent,
                                  DWORD flags) override {
        return ::SetupDiGetClassDevsW(classGuid, enumerator, parent, flags);
    }

    // Synchronous, no device I/O. Returns FALSE with ERROR_NO_MORE_ITEMS past the last member.
    BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD memberIndex,
                               PSP_DEVINFO_DATA deviceInfo) override {
        return ::SetupDiEnumDeviceInfo(set, memberIndex, deviceInfo);
    }

    // Synchronous, no device I/O. Returns FALSE with ERROR_NO_MORE_ITEMS past the last interface.
    BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA deviceInfo,
                                     const GUID *classGuid, DWORD memberIndex,
                                     PSP_DEVICE_INTERFACE_DATA interfaceData) override {
        return ::SetupDiEnumDeviceInterfaces(set, deviceInfo, classGuid, memberIndex,
                                             interfaceData);
    }

    // Synchronous, no device I/O. Returns FALSE with ERROR_INSUFFICIENT_BUFFER, and the size
    // needed in *requiredSize, when the detail block is absent or too small.
    BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA interfaceData,
                                          PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail,
                                          DWORD detailSize, PDWORD requiredSize,
                                          PSP_DEVINFO_DATA deviceInfo) override {
        return ::SetupDiGetDeviceInterfaceDetailW(set, interfaceData, detail, detailSize,
                                                  requiredSize, deviceInfo);
    }

    // Synchronous, no device I/O: the PnP manager's record of the device. Returns the property's
    // type and value; FALSE with ERROR_INSUFFICIENT_BUFFER (the size in *requiredSize) when the
    // buffer is too small, ERROR_INVALID_DATA when the device has no such property.
    BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, PSP_DEVINFO_DATA deviceInfo,
                                           DWORD property, PDWORD propertyRegDataType,
                                           PBYTE propertyBuffer, DWORD propertyBufferSize,
                                           PDWORD requiredSize) override {
        return ::SetupDiGetDeviceRegistryPropertyW(set, deviceInfo, property, propertyRegDataType,
                                                   propertyBuffer, propertyBufferSize,
                                                   requiredSize);
    }

    // Synchronous. Returns whether the set was destroyed.
    BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) override {
        return ::SetupDiDestroyDeviceInfoList(set);
    }

    // Blocks until the driver has opened the device. Returns the handle, or INVALID_HANDLE_VALUE
    // (ERROR_ACCESS_DENIED while another process holds the device: WinUSB opens exclusively).
    // WinUsb_Initialize needs a handle opened with FILE_FLAG_OVERLAPPED.
    HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                       DWORD creationDisposition, DWORD flagsAndAttributes,
                       HANDLE templateFile) override {
        return ::CreateFileW(path, access, shareMode, security, creationDisposition,
                             flagsAndAttributes, templateFile);
    }

    // Synchronous. Returns whether the handle (a file or an event) was closed.
    BOOL CloseHandle(HANDLE handle) override { return ::CloseHandle(handle); }

    // The real events: WinUSB sets the OVERLAPPED's event itself when a transfer ends. None of
    // these blocks but WaitForSingleObject, which waits on the calling thread.
    HANDLE CreateEventW(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState,
                        LPCWSTR name) override {
        return ::CreateEventW(security, manualReset, initialState, name);
    }
    BOOL SetEvent(HANDLE event) override { return ::SetEvent(event); }
    BOOL ResetEvent(HANDLE event) override { return ::ResetEvent(event); }
    DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) override {
        return ::WaitForSingleObject(handle, milliseconds);
    }

    // Blocks until WinUSB has taken the device. Returns the first interface's handle in
    // *interfaceHandle. Its pipes start at WinUSB's own PIPE_TRANSFER_TIMEOUT of 0 (no time-out)
    // until the open sequence sets kTransferTimeoutMs on them.
    BOOL WinUsb_Initialize(HANDLE deviceHandle, WINUSB_INTERFACE_HANDLE *interfaceHandle) override {
        return ::WinUsb_Initialize(deviceHandle, interfaceHandle);
    }

    // Synchronous. Returns whether the handle was freed.
    BOOL WinUsb_Free(WINUSB_INTERFACE_HANDLE interfaceHandle) override {
        return ::WinUsb_Free(interfaceHandle);
    }

    // Synchronous, no bus transfer. Returns the information (DEVICE_SPEED: one byte) and its
    // length in *bufferLength.
    BOOL WinUsb_QueryDeviceInformation(WINUSB_INTERFACE_HANDLE interfaceHandle,
                                       ULONG informationType, PULONG bufferLength,
                                       void *buffer) override {
        return ::WinUsb_QueryDeviceInformation(interfaceHandle, informationType, bufferLength,
                                               buffer);
    }

    // Synchronous, answered from the descriptors WinUSB holds. Returns FALSE with
    // ERROR_NO_MORE_ITEMS for an alternate setting the interface does not have.
    BOOL WinUsb_QueryInterfaceSettings(WINUSB_INTERFACE_HANDLE interfaceHandle,
                                       UCHAR alternateSetting,
                                       PUSB_INTERFACE_DESCRIPTOR descriptor) override {
        return ::WinUsb_QueryInterfaceSettings(interfaceHandle, alternateSetting, descriptor);
    }

    // Synchronous, answered from the descriptors WinUSB holds. Returns FALSE with
    // ERROR_NO_MORE_ITEMS past the last endpoint.
    BOOL WinUsb_QueryPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR alternateSetting,
                          UCHAR pipeIndex, PWINUSB_PIPE_INFORMATION pipeInformation) override {
        return ::WinUsb_QueryPipe(interfaceHandle, alternateSetting, pipeIndex, pipeInformation);
    }

    // Synchronous, no bus transfer. Returns whether the policy was set; PIPE_TRANSFER_TIMEOUT
    // takes a ULONG of milliseconds, 0 meaning no time-out, RAW_IO a UCHAR.
    BOOL WinUsb_SetPipePolicy(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId,
                              ULONG policyType, ULONG valueLength, void *value) override {
        return ::WinUsb_SetPipePolicy(interfaceHandle, pipeId, policyType, valueLength, value);
    }

    // Synchronous, no bus transfer. Returns the policy's value and its size in *valueLength;
    // MAXIMUM_TRANSFER_SIZE is what the host controller's driver takes in one transfer.
    BOOL WinUsb_GetPipePolicy(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId,
                              ULONG policyType, PULONG valueLength, void *value) override {
        return ::WinUsb_GetPipePolicy(interfaceHandle, pipeId, policyType, valueLength, value);
    }

    // Without an OVERLAPPED, blocks until the request has ended or pipe 0's time-out (5 s unless
    // set) cancels it. Returns the bytes of the data stage in *lengthTransferred; a request the
    // device stalls fails with ERROR_GEN_FAILURE. With one, returns at once as the transfers do.
    BOOL WinUsb_ControlTransfer(WINUSB_INTERFACE_HANDLE interfaceHandle,
                                WINUSB_SETUP_PACKET setupPacket, PUCHAR buffer, ULONG bufferLength,
                                PULONG lengthTransferred, LPOVERLAPPED overlapped) override {
        // WinUSB resets its own toggle of a pipe only in WinUsb_ResetPipe, which sends the same
        // request.
        if (overlapped == nullptr &&
            UsbRequest::IsClearEndpointHalt(setupPacket.RequestType, setupPacket.Request,
                                            setupPacket.Value, setupPacket.Length)) {
            if (lengthTransferred != nullptr) {
                *lengthTransferred = 0;
            }
            return ::WinUsb_ResetPipe(interfaceHandle, UCHAR(setupPacket.Index & 0xFF));
        }
        return ::WinUsb_ControlTransfer(interfaceHandle, setupPacket, buffer, bufferLength,
                                        lengthTransferred, overlapped);
    }

    // Without an OVERLAPPED, blocks until the transfer ends or the pipe's time-out cancels it
    // (ERROR_SEM_TIMEOUT). Returns the bytes written in *lengthTransferred. With one, returns at
    // once: FALSE with ERROR_IO_PENDING while the transfer is queued; the device was opened with
    // FILE_FLAG_OVERLAPPED, as WinUSB requires.
    BOOL WinUsb_WritePipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, PUCHAR buffer,
                          ULONG bufferLength, PULONG lengthTransferred,
                          LPOVERLAPPED overlapped) override {
        return ::WinUsb_WritePipe(interfaceHandle, pipeId, buffer, bufferLength, lengthTransferred,
                                  overlapped);
    }

    // Without an OVERLAPPED, blocks until the transfer ends or the pipe's time-out cancels it
    // (ERROR_SEM_TIMEOUT). Returns the bytes read in *lengthTransferred. With one, as the write.
    BOOL WinUsb_ReadPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, PUCHAR buffer,
                         ULONG bufferLength, PULONG lengthTransferred,
                         LPOVERLAPPED overlapped) override {
        return ::WinUsb_ReadPipe(interfaceHandle, pipeId, buffer, bufferLength, lengthTransferred,
                                 overlapped);
    }

    // With `wait`, blocks on the OVERLAPPED's event until the transfer ends; without, returns at
    // once (ERROR_IO_INCOMPLETE while it is in flight). Returns the bytes moved.
    BOOL WinUsb_GetOverlappedResult(WINUSB_INTERFACE_HANDLE interfaceHandle,
                                    LPOVERLAPPED overlapped, LPDWORD lengthTransferred,
                                    BOOL wait) override {
        return ::WinUsb_GetOverlappedResult(interfaceHandle, overlapped, lengthTransferred, wait);
    }

    // Synchronous: returns once the pipe's pending transfers have been cancelled.
    BOOL WinUsb_AbortPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId) override {
        return ::WinUsb_AbortPipe(interfaceHandle, pipeId);
    }

    // Blocks for the control transfer that clears the endpoint's halt on the device.
    BOOL WinUsb_ResetPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId) override {
        return ::WinUsb_ResetPipe(interfaceHandle, pipeId);
    }

    // LocalAlloc and LocalFree stay UsbBackend's, which already are the platform's own.
};

} // namespace

std::unique_ptr<UsbBackend> CreateNativeBackend() {
    return std::make_unique<WindowsBackend>();
}
