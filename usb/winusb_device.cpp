#include "winusb_device.h"

#include "standard_requests.h"
#include "usb_requests.h"

#include <cstdio>

BOOL GetWinUsbHandle(HANDLE deviceHandle, WINUSB_INTERFACE_HANDLE *winUsbHandle,
                     const UsbLogSink &log) {
    if (deviceHandle == INVALID_HANDLE_VALUE) {
        return FALSE;
    }
    BOOL result = Platform::WinUsb_Initialize(deviceHandle, winUsbHandle);
    if (!result) {
        LogError(log, "WinUsb_Initialize Error ", Platform::GetLastError());
    }
    return result;
}

BOOL GetUSBDeviceSpeed(WINUSB_INTERFACE_HANDLE winUsbHandle, UCHAR *deviceSpeed,
                       const UsbLogSink &log) {
    if (deviceSpeed == nullptr || winUsbHandle == INVALID_HANDLE_VALUE) {
        return FALSE;
    }
    ULONG length = 1;
    BOOL result =
        Platform::WinUsb_QueryDeviceInformation(winUsbHandle, DEVICE_SPEED, &length, deviceSpeed);
    if (!result) {
        char line[64];
        std::snprintf(line, sizeof line, "Error getting device speed: %d.\n",
                      static_cast<int>(Platform::GetLastError()));
        Log(log, LogStyle::Printed, line);
        return result;
    }
    const char *name = nullptr;
    switch (*deviceSpeed) {
    case LowSpeed:
        name = " (Low speed).\n";
        break;
    case FullSpeed:
        name = " (Full speed).\n";
        break;
    case HighSpeed:
        name = " (High speed).\n";
        break;
    default:
        break;
    }
    if (name != nullptr) {
        Log(log, LogStyle::Formatted, "Device speed: " + std::to_string(*deviceSpeed) + name);
    }
    return result;
}

BOOL QueryDeviceEndpoints(WINUSB_INTERFACE_HANDLE winUsbHandle, PipeId *pipeId,
                          const UsbLogSink &log) {
    if (winUsbHandle == INVALID_HANDLE_VALUE) {
        return FALSE;
    }
    USB_INTERFACE_DESCRIPTOR interfaceDescriptor = {};
    if (!Platform::WinUsb_QueryInterfaceSettings(winUsbHandle, 0, &interfaceDescriptor)) {
        return FALSE;
    }
    BOOL result = TRUE;
    WINUSB_PIPE_INFORMATION pipe = {};
    for (UCHAR index = 0; index < interfaceDescriptor.bNumEndpoints; ++index) {
        result = Platform::WinUsb_QueryPipe(winUsbHandle, 0, index, &pipe);
        if (!result) {
            continue;
        }
        // The four lines differ in spacing; they are printed as users' scripts know them.
        char line[96];
        line[0] = 0;
        switch (pipe.PipeType) {
        case UsbdPipeTypeControl:
            std::snprintf(line, sizeof line,
                          "Endpoint index: %d Pipe type: %d Control Pipe ID: %d.\n", index,
                          pipe.PipeType, pipe.PipeId);
            break;
        case UsbdPipeTypeIsochronous:
            std::snprintf(line, sizeof line,
                          "Endpoint index: %d Pipe type:%d Isochronous Pipe ID: %d .\n", index,
                          pipe.PipeType, pipe.PipeId);
            break;
        case UsbdPipeTypeBulk:
            std::snprintf(line, sizeof line, "Endpoint index: %d Pipe type:%d Bulk Pipe ID: %d.\n",
                          index, pipe.PipeType, pipe.PipeId);
            if (pipe.PipeId & 0x80) {
                pipeId->pipeInId = pipe.PipeId;
            } else {
                pipeId->pipeOutId = pipe.PipeId;
            }
            break;
        case UsbdPipeTypeInterrupt:
            std::snprintf(line, sizeof line,
                          "Endpoint index: %d Pipe type: Interrupt Pipe ID: %d.\n", index,
                          pipe.PipeId);
            break;
        default:
            break;
        }
        if (line[0] != 0) {
            Log(log, LogStyle::Printed, line);
        }
    }
    return result;
}

BOOL QueryPipeMaxPacketSize(WINUSB_INTERFACE_HANDLE winUsbHandle, UCHAR pipeId,
                            USHORT *maxPacketSize) {
    if (winUsbHandle == INVALID_HANDLE_VALUE) {
        return FALSE;
    }
    USB_INTERFACE_DESCRIPTOR interfaceDescriptor = {};
    if (!Platform::WinUsb_QueryInterfaceSettings(winUsbHandle, 0, &interfaceDescriptor)) {
        return FALSE;
    }
    for (UCHAR index = 0; index < interfaceDescriptor.bNumEndpoints; ++index) {
        WINUSB_PIPE_INFORMATION pipe = {};
        if (Platform::WinUsb_QueryPipe(winUsbHandle, 0, index, &pipe) && pipe.PipeId == pipeId) {
            *maxPacketSize = pipe.MaximumPacketSize;
            return TRUE;
        }
    }
    return FALSE;
}

BOOL SetTransferTimeout(WINUSB_INTERFACE_HANDLE winUsbHandle, const PipeId &pipeId, ULONG timeoutMs,
                        const UsbLogSink &log) {
    BOOL result = TRUE;
    for (UCHAR pipe : {pipeId.pipeInId, pipeId.pipeOutId}) {
        if (!SetPipeTimeout(winUsbHandle, pipe, timeoutMs)) {
            LogError(log, "WinUsb_SetPipePolicy Error ", Platform::GetLastError());
            result = FALSE;
        }
    }
    return result;
}

BOOL GetPipeTimeout(WINUSB_INTERFACE_HANDLE winUsbHandle, UCHAR pipeId, ULONG *timeoutMs) {
    ULONG length = sizeof(*timeoutMs);
    return Platform::WinUsb_GetPipePolicy(winUsbHandle, pipeId, PIPE_TRANSFER_TIMEOUT, &length,
                                          timeoutMs);
}

BOOL SetPipeTimeout(WINUSB_INTERFACE_HANDLE winUsbHandle, UCHAR pipeId, ULONG timeoutMs) {
    return Platform::WinUsb_SetPipePolicy(winUsbHandle, pipeId, PIPE_TRANSFER_TIMEOUT,
                                          sizeof(timeoutMs), &timeoutMs);
}

BOOL QueryEndpointHalted(WINUSB_INTERFACE_HANDLE winUsbHandle, UCHAR endpoint, bool *halted) {
    USHORT status = 0;
    if (!GetStatus(winUsbHandle, UsbRequest::kRecipientEndpoint, endpoint, &status)) {
        return FALSE;
    }
    *halted = (status & UsbRequest::kEndpointHalted) != 0;
    return TRUE;
}

BOOL AbortBulkEndpoint(WINUSB_INTERFACE_HANDLE winUsbHandle, UCHAR pipeId) {
    if (winUsbHandle == INVALID_HANDLE_VALUE) {
        return FALSE;
    }
    return Platform::WinUsb_AbortPipe(winUsbHandle, pipeId);
}

BOOL ResetBulkEndpoint(WINUSB_INTERFACE_HANDLE winUsbHandle, UCHAR pipeId, const UsbLogSink &log) {
    if (winUsbHandle == INVALID_HANDLE_VALUE) {
        return FALSE;
    }
    const BOOL result = Platform::WinUsb_ResetPipe(winUsbHandle, pipeId);
    if (!result) {
        LogError(log, "WinUsb_ResetPipe Error ", Platform::GetLastError());
        return result;
    }
    char line[48];
    std::snprintf(line, sizeof line, "Pipe 0x%02x reset (WinUsb_ResetPipe).", pipeId);
    Log(log, LogStyle::Note, line);
    return result;
}

BOOL CreateTransferEvent(OVERLAPPED *overlapped) {
    *overlapped = OVERLAPPED{};
    overlapped->hEvent = Platform::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return overlapped->hEvent != nullptr;
}

void CloseTransferEvent(OVERLAPPED *overlapped) {
    if (overlapped->hEvent != nullptr) {
        Platform::CloseHandle(overlapped->hEvent);
        overlapped->hEvent = nullptr;
    }
}
