// The native backend on Linux and macOS: the SetupAPI, Kernel32 and WinUSB calls of the platform
// layer, served by libusb-1.0.
//
// A present device belongs to an interface class as it does on Windows: its Microsoft OS 2.0 or
// 1.0 descriptors name the class GUID, and the interface they name it for is the one that is
// claimed. For Brenvik's own class, BRENVIK_USB_IDS adds devices whose GUID comes from a driver
// package on Windows. Each device's descriptors are read once per process.
//
// Overlapped transfers are libusb's asynchronous transfers; their ends are learnt on the caller's
// thread (queued_transfers.h).
//
// Ownership: every SetupDiGetClassDevsW and every CreateFileW starts a libusb session of its own,
// because a session only sees devices that were present when it started (without udev, libusb
// learns of no later arrival). A device information set owns its session and device list; an
// open file owns its device handle and shares its session; a WinUSB handle shares the open
// device and owns the claim on the interface. Each is released by the one call that destroys
// its owner, in the order handle, device list, session.
#include "backend.h"

#include "device_sets.h"
#include "open_devices.h"
#include "probe.h"
#include "support.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// Each call's contract is documented where it is served: the SetupAPI calls in device_sets.h,
// the file and WinUSB calls in open_devices.h.
class LibusbBackend final : public UsbBackend {
  public:
    explicit LibusbBackend(std::vector<LibusbSupport::UsbId> listedIds)
        : classifier_(std::move(listedIds)), sets_(classifier_), devices_(classifier_) {}

    HDEVINFO SetupDiGetClassDevsW(const GUID *classGuid, PCWSTR, HWND, DWORD flags) override {
        return sets_.SetupDiGetClassDevsW(classGuid, flags);
    }
    BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD memberIndex,
                               PSP_DEVINFO_DATA deviceInfo) override {
        return sets_.SetupDiEnumDeviceInfo(set, memberIndex, deviceInfo);
    }
    BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA deviceInfo,
                                     const GUID *classGuid, DWORD memberIndex,
                                     PSP_DEVICE_INTERFACE_DATA interfaceData) override {
        return sets_.SetupDiEnumDeviceInterfaces(set, deviceInfo, classGuid, memberIndex,
                                                 interfaceData);
    }
    BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA interfaceData,
                                          PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail,
                                          DWORD detailSize, PDWORD requiredSize,
                                          PSP_DEVINFO_DATA deviceInfo) override {
        return sets_.SetupDiGetDeviceInterfaceDetailW(set, interfaceData, detail, detailSize,
                                                      requiredSize, deviceInfo);
    }
    // Does not block; ERROR_NOT_SUPPORTED. Where a device is plugged in is sysfs's to say, which
    // callers read from the device path ("usb:busB-portP..."): the port numbers libusb has make
    // no Windows location path.
    BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO, PSP_DEVINFO_DATA, DWORD, PDWORD, PBYTE, DWORD,
                                           PDWORD) override {
        Platform::SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) override {
        return sets_.SetupDiDestroyDeviceInfoList(set);
    }

    HANDLE CreateFileW(LPCWSTR path, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD disposition, DWORD,
                       HANDLE) override {
        return devices_.CreateFileW(path, disposition);
    }
    BOOL CloseHandle(HANDLE handle) override { return devices_.CloseHandle(handle); }

    BOOL WinUsb_Initialize(HANDLE deviceHandle, WINUSB_INTERFACE_HANDLE *interfaceHandle) override {
        return devices_.WinUsb_Initialize(deviceHandle, interfaceHandle);
    }
    BOOL WinUsb_Free(WINUSB_INTERFACE_HANDLE interfaceHandle) override {
        return devices_.WinUsb_Free(interfaceHandle);
    }
    BOOL WinUsb_QueryDeviceInformation(WINUSB_INTERFACE_HANDLE interfaceHandle,
                                       ULONG informationType, PULONG bufferLength,
                                       void *buffer) override {
        return devices_.WinUsb_QueryDeviceInformation(interfaceHandle, informationType,
                                                      bufferLength, buffer);
    }
    BOOL WinUsb_QueryInterfaceSettings(WINUSB_INTERFACE_HANDLE interfaceHandle,
                                       UCHAR alternateSetting,
                                       PUSB_INTERFACE_DESCRIPTOR descriptor) override {
        return devices_.WinUsb_QueryInterfaceSettings(interfaceHandle, alternateSetting,
                                                      descriptor);
    }
    BOOL WinUsb_QueryPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR alternateSetting,
                          UCHAR pipeIndex, PWINUSB_PIPE_INFORMATION pipeInformation) override {
        return devices_.WinUsb_QueryPipe(interfaceHandle, alternateSetting, pipeIndex,
                                         pipeInformation);
    }
    BOOL WinUsb_SetPipePolicy(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId,
                              ULONG policyType, ULONG valueLength, void *value) override {
        return devices_.WinUsb_SetPipePolicy(interfaceHandle, pipeId, policyType, valueLength,
                                             value);
    }
    BOOL WinUsb_GetPipePolicy(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId,
                              ULONG policyType, PULONG valueLength, void *value) override {
        return devices_.WinUsb_GetPipePolicy(interfaceHandle, pipeId, policyType, valueLength,
                                             value);
    }
    BOOL WinUsb_ControlTransfer(WINUSB_INTERFACE_HANDLE interfaceHandle,
                                WINUSB_SETUP_PACKET setupPacket, PUCHAR buffer, ULONG,
                                PULONG lengthTransferred, LPOVERLAPPED overlapped) override {
        return devices_.WinUsb_ControlTransfer(interfaceHandle, setupPacket, buffer,
                                               lengthTransferred, overlapped);
    }
    BOOL WinUsb_WritePipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, PUCHAR buffer,
                          ULONG bufferLength, PULONG lengthTransferred,
                          LPOVERLAPPED overlapped) override {
        return devices_.WinUsb_WritePipe(interfaceHandle, pipeId, buffer, bufferLength,
                                         lengthTransferred, overlapped);
    }
    BOOL WinUsb_ReadPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, PUCHAR buffer,
                         ULONG bufferLength, PULONG lengthTransferred,
                         LPOVERLAPPED overlapped) override {
        return devices_.WinUsb_ReadPipe(interfaceHandle, pipeId, buffer, bufferLength,
                                        lengthTransferred, overlapped);
    }
    BOOL WinUsb_GetOverlappedResult(WINUSB_INTERFACE_HANDLE interfaceHandle,
                                    LPOVERLAPPED overlapped, LPDWORD lengthTransferred,
                                    BOOL wait) override {
        return devices_.WinUsb_GetOverlappedResult(interfaceHandle, overlapped, lengthTransferred,
                                                   wait);
    }
    BOOL WinUsb_AbortPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId) override {
        return devices_.WinUsb_AbortPipe(interfaceHandle, pipeId);
    }
    BOOL WinUsb_ResetPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId) override {
        return devices_.WinUsb_ResetPipe(interfaceHandle, pipeId);
    }

    // Events are the platform layer's; a transfer's event is set while its session's events
    // are handled, so a wait on one handles them first.
    DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) override {
        if (devices_.WaitForTransferEvent(handle, milliseconds)) {
            return UsbBackend::WaitForSingleObject(handle, 0);
        }
        return UsbBackend::WaitForSingleObject(handle, milliseconds);
    }

  private:
    // What the scans found out about each device, for the opens too; it outlives both.
    LibusbProbe::DeviceClassifier classifier_;
    // When the backend goes, WinUSB handles go first, then files, then sets. Each holds what it
    // needs, so the order only keeps the releases predictable.
    LibusbDeviceSets sets_;
    LibusbOpenDevices devices_;
};

// BRENVIK_USB_IDS, read once: a bad value is reported and ignored as a whole.
std::vector<LibusbSupport::UsbId> ReadListedIds() {
    const char *value = std::getenv("BRENVIK_USB_IDS");
    if (value == nullptr) {
        return {};
    }
    std::string error;
    std::optional<std::vector<LibusbSupport::UsbId>> ids =
        LibusbSupport::ParseUsbIdList(value, &error);
    if (!ids) {
        std::fprintf(stderr, "brenvik: BRENVIK_USB_IDS is ignored: %s\n", error.c_str());
        return {};
    }
    return *ids;
}

} // namespace

std::unique_ptr<UsbBackend> CreateNativeBackend() {
    return std::make_unique<LibusbBackend>(ReadListedIds());
}
