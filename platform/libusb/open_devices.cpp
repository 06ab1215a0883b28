#include "open_devices.h"

#include "usb_requests.h"
#include "usbfs_control.h"
#include "wide_string.h"

#include <climits>

using LibusbSession::DeviceName;
using LibusbSession::DevicePathOf;
using LibusbSession::HintAtUdevRule;
using LibusbSession::LocationOf;
using LibusbSession::SetLibusbError;

namespace {

USBD_PIPE_TYPE PipeTypeOf(uint8_t attributes) {
    switch (attributes & LIBUSB_TRANSFER_TYPE_MASK) {
    case LIBUSB_ENDPOINT_TRANSFER_TYPE_ISOCHRONOUS:
        return UsbdPipeTypeIsochronous;
    case LIBUSB_ENDPOINT_TRANSFER_TYPE_BULK:
        return UsbdPipeTypeBulk;
    case LIBUSB_ENDPOINT_TRANSFER_TYPE_INTERRUPT:
        return UsbdPipeTypeInterrupt;
    default:
        return UsbdPipeTypeControl;
    }
}

std::vector<AlternateSetting> SettingsOf(const libusb_interface &interface) {
    std::vector<AlternateSetting> settings;
    for (int index = 0; index < interface.num_altsetting; ++index) {
        const libusb_interface_descriptor &source = interface.altsetting[index];
        AlternateSetting setting;
        setting.descriptor = USB_INTERFACE_DESCRIPTOR{source.bLength,
                                                      source.bDescriptorType,
                                                      source.bInterfaceNumber,
                                                      source.bAlternateSetting,
                                                      source.bNumEndpoints,
                                                      source.bInterfaceClass,
                                                      source.bInterfaceSubClass,
                                                      source.bInterfaceProtocol,
                                                      source.iInterface};
        for (uint8_t endpoint = 0; endpoint < source.bNumEndpoints; ++endpoint) {
            const libusb_endpoint_descriptor &pipe = source.endpoint[endpoint];
            setting.pipes.push_back(WINUSB_PIPE_INFORMATION{PipeTypeOf(pipe.bmAttributes),
                                                            pipe.bEndpointAddress,
                                                            pipe.wMaxPacketSize, pipe.bInterval});
        }
        settings.push_back(std::move(setting));
    }
    return settings;
}

const libusb_interface *InterfaceNumbered(const libusb_config_descriptor &config, uint8_t number) {
    for (uint8_t index = 0; index < config.bNumInterfaces; ++index) {
        const libusb_interface &interface = config.interface[index];
        if (interface.num_altsetting > 0 && interface.altsetting[0].bInterfaceNumber == number) {
            return &interface;
        }
    }
    return nullptr;
}

UCHAR SpeedOf(libusb_device *device, const std::vector<WINUSB_PIPE_INFORMATION> &pipes) {
    const std::optional<UCHAR> known =
        LibusbSupport::WinUsbSpeedFromLibusb(libusb_get_device_speed(device));
    if (known) {
        return *known;
    }
    libusb_device_descriptor descriptor;
    libusb_get_device_descriptor(device, &descriptor);
    return LibusbSupport::WinUsbSpeedFromDescriptors(descriptor.bcdUSB, descriptor.bMaxPacketSize0,
                                                     pipes);
}

} // namespace

HANDLE LibusbOpenDevices::CreateFileW(LPCWSTR path, DWORD disposition) {
    if (path == nullptr || disposition != OPEN_EXISTING) {
        Platform::SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const std::string text = AsciiFromWide(path);
    const std::optional<std::string_view> guidText = LibusbSupport::DevicePathGuidText(text);
    if (!guidText) {
        Platform::SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    LibusbSession::DeviceSnapshot snapshot;
    if (!LibusbSession::TakeSnapshot(&snapshot)) {
        return INVALID_HANDLE_VALUE;
    }
    for (size_t index = 0; index < snapshot.count; ++index) {
        libusb_device *device = snapshot.Device(index);
        libusb_device_descriptor descriptor;
        if (libusb_get_device_descriptor(device, &descriptor) != LIBUSB_SUCCESS ||
            !EqualIgnoringAsciiCase(
                WideFromAscii(DevicePathOf(device, descriptor, *guidText)).c_str(), path)) {
            continue;
        }
        // The path names a port and IDs only; what the device there says decides.
        const LibusbProbe::Membership membership =
            classifier_.Classify(device, descriptor, *guidText);
        if (membership.verdict == LibusbProbe::Verdict::NoAccess) {
            HintAtUdevRule(DeviceName(device, descriptor));
            Platform::SetLastError(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        if (membership.verdict != LibusbProbe::Verdict::InClass) {
            break;
        }
        return OpenFileFor(device, descriptor, snapshot.session, membership.interfaceNumber);
    }
    Platform::SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
}

BOOL LibusbOpenDevices::CloseHandle(HANDLE handle) {
    return files_.Remove(handle) ? TRUE : FALSE;
}

BOOL LibusbOpenDevices::WinUsb_Initialize(HANDLE deviceHandle,
                                          WINUSB_INTERFACE_HANDLE *interfaceHandle) {
    OpenFile *file = files_.Find(deviceHandle);
    if (file == nullptr) {
        return FALSE;
    }
    libusb_device_handle *handle = file->device->handle.get();
    libusb_config_descriptor *activeConfig = nullptr;
    const int configResult =
        libusb_get_active_config_descriptor(libusb_get_device(handle), &activeConfig);
    if (configResult != LIBUSB_SUCCESS) {
        SetLibusbError(configResult);
        return FALSE;
    }
    const LibusbSession::ConfigDescriptor config(activeConfig);
    const libusb_interface *chosen = InterfaceNumbered(*config, file->interfaceNumber);
    if (chosen == nullptr) {
        Platform::SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    std::shared_ptr<ClaimedInterface> claim = file->claim.lock();
    if (!claim) {
        const int claimed = ClaimInterface(handle, *chosen);
        if (claimed != LIBUSB_SUCCESS) {
            SetLibusbError(claimed);
            return FALSE;
        }
        claim = std::make_shared<ClaimedInterface>(file->device, file->interfaceNumber);
        file->claim = claim;
    }
    auto interface = std::make_unique<WinUsbInterface>();
    interface->claim = claim;
    interface->transfers = std::make_unique<QueuedTransfers>(claim->Session());
    interface->settings = SettingsOf(*chosen);
    for (const WINUSB_PIPE_INFORMATION &pipe : interface->settings[0].pipes) {
        interface->pipes.Add(pipe.PipeId, PipeState{pipe.PipeType, {kTransferTimeoutMs}});
    }
    interface->speed = SpeedOf(libusb_get_device(handle), interface->settings[0].pipes);
    *interfaceHandle = interfaces_.Add(std::move(interface));
    return TRUE;
}

BOOL LibusbOpenDevices::WinUsb_Free(WINUSB_INTERFACE_HANDLE interfaceHandle) {
    if (interfaceHandle == lastHandle_) {
        lastHandle_ = nullptr;
        lastInterface_ = nullptr;
    }
    return interfaces_.Remove(interfaceHandle) ? TRUE : FALSE;
}

BOOL LibusbOpenDevices::WinUsb_QueryDeviceInformation(WINUSB_INTERFACE_HANDLE interfaceHandle,
                                                      ULONG informationType, PULONG bufferLength,
                                                      void *buffer) {
    const WinUsbInterface *interface = FindInterface(interfaceHandle);
    if (interface == nullptr) {
        return FALSE;
    }
    return WriteDeviceSpeed(informationType, bufferLength, buffer, interface->speed);
}

BOOL LibusbOpenDevices::WinUsb_QueryInterfaceSettings(WINUSB_INTERFACE_HANDLE interfaceHandle,
                                                      UCHAR alternateSetting,
                                                      PUSB_INTERFACE_DESCRIPTOR descriptor) {
    const WinUsbInterface *interface = FindInterface(interfaceHandle);
    if (interface == nullptr) {
        return FALSE;
    }
    if (alternateSetting >= interface->settings.size()) {
        Platform::SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    *descriptor = interface->settings[alternateSetting].descriptor;
    return TRUE;
}

BOOL LibusbOpenDevices::WinUsb_QueryPipe(WINUSB_INTERFACE_HANDLE interfaceHandle,
                                         UCHAR alternateSetting, UCHAR pipeIndex,
                                         PWINUSB_PIPE_INFORMATION pipeInformation) {
    const WinUsbInterface *interface = FindInterface(interfaceHandle);
    if (interface == nullptr) {
        return FALSE;
    }
    if (alternateSetting >= interface->settings.size() ||
        pipeIndex >= interface->settings[alternateSetting].pipes.size()) {
        Platform::SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    *pipeInformation = interface->settings[alternateSetting].pipes[pipeIndex];
    return TRUE;
}

BOOL LibusbOpenDevices::WinUsb_SetPipePolicy(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId,
                                             ULONG policyType, ULONG valueLength, void *value) {
    PipePolicies *pipe = FindPipePolicies(interfaceHandle, pipeId);
    if (pipe == nullptr) {
        return FALSE;
    }
    return SetPolicyOfPipe(*pipe, pipeId == 0, policyType, valueLength, value);
}

BOOL LibusbOpenDevices::WinUsb_GetPipePolicy(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId,
                                             ULONG policyType, PULONG valueLength, void *value) {
    const PipePolicies *pipe = FindPipePolicies(interfaceHandle, pipeId);
    if (pipe == nullptr) {
        return FALSE;
    }
    const ULONG maximumTransferSize =
        policyType == MAXIMUM_TRANSFER_SIZE
            ? LibusbSupport::MaximumTransferSize(UsbfsControl::MemoryLimitMb())
            : 0;
    return GetPolicyOfPipe(*pipe, pipeId == 0, maximumTransferSize, policyType, valueLength, value);
}

BOOL LibusbOpenDevices::WinUsb_ControlTransfer(WINUSB_INTERFACE_HANDLE interfaceHandle,
                                               WINUSB_SETUP_PACKET setupPacket, PUCHAR buffer,
                                               PULONG lengthTransferred, LPOVERLAPPED overlapped) {
    if (lengthTransferred != nullptr) {
        *lengthTransferred = 0;
    }
    WinUsbInterface *interface = FindInterface(interfaceHandle);
    if (interface == nullptr) {
        return FALSE;
    }
    if (overlapped != nullptr) {
        Platform::SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    // libusb refuses longer ones on Linux only; refused everywhere, as WinUSB documents.
    if (setupPacket.Length > kLargestControlTransfer) {
        Platform::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (UsbRequest::IsClearEndpointHalt(setupPacket.RequestType, setupPacket.Request,
                                        setupPacket.Value, setupPacket.Length)) {
        // usbfs resets its own toggle of the endpoint only through its CLEAR_HALT call.
        const int cleared =
            libusb_clear_halt(interface->claim->Handle(), UCHAR(setupPacket.Index & 0xFF));
        if (cleared != LIBUSB_SUCCESS) {
            SetLibusbError(cleared);
            return FALSE;
        }
        return TRUE;
    }
    const int result = libusb_control_transfer(
        interface->claim->Handle(), setupPacket.RequestType, setupPacket.Request, setupPacket.Value,
        setupPacket.Index, buffer, setupPacket.Length, interface->defaultPipe.timeoutMs);
    const LibusbSupport::TransferOutcome outcome = LibusbSupport::ControlOutcomeFromLibusb(result);
    if (lengthTransferred != nullptr) {
        *lengthTransferred = outcome.transferred;
    }
    if (!outcome.succeeded) {
        Platform::SetLastError(outcome.error);
    }
    return outcome.succeeded;
}

BOOL LibusbOpenDevices::WinUsb_WritePipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId,
                                         PUCHAR buffer, ULONG bufferLength,
                                         PULONG lengthTransferred, LPOVERLAPPED overlapped) {
    return Transfer(interfaceHandle, pipeId, buffer, bufferLength, lengthTransferred, overlapped,
                    LIBUSB_ENDPOINT_OUT);
}

BOOL LibusbOpenDevices::WinUsb_ReadPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId,
                                        PUCHAR buffer, ULONG bufferLength, PULONG lengthTransferred,
                                        LPOVERLAPPED overlapped) {
    return Transfer(interfaceHandle, pipeId, buffer, bufferLength, lengthTransferred, overlapped,
                    LIBUSB_ENDPOINT_IN);
}

WinUsbInterface *LibusbOpenDevices::FindInterface(WINUSB_INTERFACE_HANDLE handle) {
    if (handle == lastHandle_ && handle != nullptr) {
        return lastInterface_;
    }
    std::unique_ptr<WinUsbInterface> *found = interfaces_.Find(handle);
    if (found == nullptr) {
        return nullptr;
    }
    lastHandle_ = handle;
    lastInterface_ = found->get();
    return lastInterface_;
}

HANDLE LibusbOpenDevices::OpenFileFor(libusb_device *device,
                                      const libusb_device_descriptor &descriptor,
                                      const LibusbSession::Session &session,
                                      uint8_t interfaceNumber) {
    const std::string location = LibusbSupport::LocationText(LocationOf(device));
    for (const auto &file : files_.Entries()) {
        if (file.second.device->location == location) {
            Platform::SetLastError(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
    }
    libusb_device_handle *opened = nullptr;
    const int result = libusb_open(device, &opened);
    if (result != LIBUSB_SUCCESS) {
        if (result == LIBUSB_ERROR_ACCESS) {
            HintAtUdevRule(DeviceName(device, descriptor));
        }
        SetLibusbError(result);
        return INVALID_HANDLE_VALUE;
    }
    auto openDevice = std::make_shared<OpenDevice>(
        OpenDevice{session, LibusbSession::DeviceHandle(opened), location});
    return files_.Add(OpenFile{std::move(openDevice), interfaceNumber, {}});
}

int LibusbOpenDevices::ClaimInterface(libusb_device_handle *handle,
                                      const libusb_interface &interface) {
    // libusb takes the interface from its kernel driver for the claim and gives it back with the
    // release; the device's other interfaces keep their drivers. Not every platform can detach
    // kernel drivers (macOS cannot); the claim then tells.
    libusb_set_auto_detach_kernel_driver(handle, 1);
    const int number = interface.altsetting[0].bInterfaceNumber;
    const int claimed = libusb_claim_interface(handle, number);
    if (claimed != LIBUSB_SUCCESS || interface.num_altsetting < 2) {
        return claimed;
    }
    // Another program may have left another setting active; with one setting there is
    // nothing to select, and some devices stall SET_INTERFACE.
    const int selected =
        libusb_set_interface_alt_setting(handle, number, interface.altsetting[0].bAlternateSetting);
    if (selected != LIBUSB_SUCCESS) {
        libusb_release_interface(handle, number);
    }
    return selected;
}

BOOL LibusbOpenDevices::Transfer(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId,
                                 PUCHAR buffer, ULONG bufferLength, PULONG lengthTransferred,
                                 LPOVERLAPPED overlapped, uint8_t direction) {
    WinUsbInterface *interface = FindInterface(interfaceHandle);
    if (interface == nullptr) {
        return FALSE;
    }
    if (lengthTransferred != nullptr) {
        *lengthTransferred = 0;
    }
    const PipeState *pipe = interface->pipes.Find(pipeId);
    // Control and isochronous pipes are not served.
    if (pipe == nullptr || (pipeId & LIBUSB_ENDPOINT_DIR_MASK) != direction ||
        (pipe->type != UsbdPipeTypeBulk && pipe->type != UsbdPipeTypeInterrupt) ||
        bufferLength > ULONG(INT_MAX)) {
        Platform::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (buffer == nullptr && bufferLength != 0) {
        Platform::SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    libusb_device_handle *handle = interface->claim->Handle();
    if (overlapped != nullptr) {
        return interface->transfers->Submit(handle, pipeId, pipe->type == UsbdPipeTypeInterrupt,
                                            buffer, bufferLength, pipe->policies.timeoutMs,
                                            overlapped);
    }
    // libusb splits long transfers itself; a time-out of 0 waits for ever, as on Windows.
    int moved = 0;
    const int result = pipe->type == UsbdPipeTypeInterrupt
                           ? libusb_interrupt_transfer(handle, pipeId, buffer, int(bufferLength),
                                                       &moved, pipe->policies.timeoutMs)
                           : libusb_bulk_transfer(handle, pipeId, buffer, int(bufferLength), &moved,
                                                  pipe->policies.timeoutMs);
    const LibusbSupport::TransferOutcome outcome =
        LibusbSupport::TransferOutcomeFromLibusb(result, moved);
    if (lengthTransferred != nullptr) {
        *lengthTransferred = outcome.transferred;
    }
    if (!outcome.succeeded) {
        Platform::SetLastError(outcome.error);
    }
    return outcome.succeeded;
}

BOOL LibusbOpenDevices::WinUsb_GetOverlappedResult(WINUSB_INTERFACE_HANDLE interfaceHandle,
                                                   LPOVERLAPPED overlapped,
                                                   LPDWORD lengthTransferred, BOOL wait) {
    WinUsbInterface *interface = FindInterface(interfaceHandle);
    if (interface == nullptr) {
        return FALSE;
    }
    return interface->transfers->Result(overlapped, lengthTransferred, wait);
}

BOOL LibusbOpenDevices::WinUsb_AbortPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId) {
    WinUsbInterface *interface = FindInterfaceWithPipe(interfaceHandle, pipeId);
    if (interface == nullptr) {
        return FALSE;
    }
    interface->transfers->Abort(pipeId);
    return TRUE;
}

BOOL LibusbOpenDevices::WinUsb_ResetPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId) {
    WinUsbInterface *interface = FindInterfaceWithPipe(interfaceHandle, pipeId);
    if (interface == nullptr) {
        return FALSE;
    }
    interface->transfers->Abort(pipeId);
    const int cleared = libusb_clear_halt(interface->claim->Handle(), pipeId);
    if (cleared != LIBUSB_SUCCESS) {
        SetLibusbError(cleared);
        return FALSE;
    }
    return TRUE;
}

bool LibusbOpenDevices::WaitForTransferEvent(HANDLE event, DWORD milliseconds) {
    for (auto &entry : interfaces_.Entries()) {
        QueuedTransfers &transfers = *entry.second->transfers;
        if (transfers.HasEvent(event)) {
            transfers.WaitForEvent(event, milliseconds);
            return true;
        }
    }
    return false;
}

PipePolicies *LibusbOpenDevices::FindPipePolicies(WINUSB_INTERFACE_HANDLE handle, UCHAR pipeId) {
    WinUsbInterface *interface =
        pipeId == 0 ? FindInterface(handle) : FindInterfaceWithPipe(handle, pipeId);
    if (interface == nullptr) {
        return nullptr;
    }
    return pipeId == 0 ? &interface->defaultPipe : &interface->pipes.Find(pipeId)->policies;
}

WinUsbInterface *LibusbOpenDevices::FindInterfaceWithPipe(WINUSB_INTERFACE_HANDLE handle,
                                                          UCHAR pipeId) {
    WinUsbInterface *interface = FindInterface(handle);
    if (interface != nullptr && interface->pipes.Find(pipeId) == nullptr) {
        Platform::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return interface;
}
