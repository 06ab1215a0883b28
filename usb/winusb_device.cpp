#include "winusb_device.h"

#include <QDebug>
#include <cstdio>

BOOL GetWinUsbHandle(HANDLE deviceHandle, WINUSB_INTERFACE_HANDLE *winUsbHandle) {
    if (deviceHandle == INVALID_HANDLE_VALUE) {
        return FALSE;
    }
    BOOL result = Platform::WinUsb_Initialize(deviceHandle, winUsbHandle);
    if (!result) {
        const DWORD error = Platform::GetLastError(); // before Qt's logging resets it
        qDebug() << QString("WinUsb_Initialize Error %1").arg(error);
    }
    return result;
}

BOOL GetUSBDeviceSpeed(WINUSB_INTERFACE_HANDLE winUsbHandle, UCHAR *deviceSpeed) {
    if (deviceSpeed == nullptr || winUsbHandle == INVALID_HANDLE_VALUE) {
        return FALSE;
    }
    ULONG length = 1;
    BOOL result =
        Platform::WinUsb_QueryDeviceInformation(winUsbHandle, DEVICE_SPEED, &length, deviceSpeed);
    if (!result) {
        std::printf("Error getting device speed: %d.\n",
                    static_cast<int>(Platform::GetLastError()));
        return result;
    }
    const char *format = nullptr;
    switch (*deviceSpeed) {
    case LowSpeed:
        format = "Device speed: %1 (Low speed).\n";
        break;
    case FullSpeed:
        format = "Device speed: %1 (Full speed).\n";
        break;
    case HighSpeed:
        format = "Device speed: %1 (High speed).\n";
        break;
    default:
        break;
    }
    if (format != nullptr) {
        qDebug() << QString(format).arg(*deviceSpeed);
    }
    return result;
}

BOOL QueryDeviceEndpoints(WINUSB_INTERFACE_HANDLE winUsbHandle, PipeId *pipeId) {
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
        switch (pipe.PipeType) {
        case UsbdPipeTypeControl:
            std::printf("Endpoint index: %d Pipe type: %d Control Pipe ID: %d.\n", index,
                        pipe.PipeType, pipe.PipeId);
            break;
        case UsbdPipeTypeIsochronous:
            std::printf("Endpoint index: %d Pipe type:%d Isochronous Pipe ID: %d .\n", index,
                        pipe.PipeType, pipe.PipeId);
            break;
        case UsbdPipeTypeBulk:
            std::printf("Endpoint index: %d Pipe type:%d Bulk Pipe ID: %d.\n", index, pipe.PipeType,
                        pipe.PipeId);
            if (pipe.PipeId & 0x80) {
                pipeId->pipeInId = pipe.PipeId;
            } else {
                pipeId->pipeOutId = pipe.PipeId;
            }
            break;
        case UsbdPipeTypeInterrupt:
            std::printf("Endpoint index: %d Pipe type: Interrupt Pipe ID: %d.\n", index,
                        pipe.PipeId);
            break;
        default:
            break;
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

BOOL SetTransferTimeout(WINUSB_INTERFACE_HANDLE winUsbHandle, const PipeId &pipeId,
                        ULONG timeoutMs) {
    BOOL result = TRUE;
    for (UCHAR pipe : {pipeId.pipeInId, pipeId.pipeOutId}) {
        ULONG value = timeoutMs;
        if (!Platform::WinUsb_SetPipePolicy(winUsbHandle, pipe, PIPE_TRANSFER_TIMEOUT,
                                            sizeof(value), &value)) {
            const DWORD error = Platform::GetLastError(); // before Qt's logging resets it
            qDebug() << QString("WinUsb_SetPipePolicy Error %1").arg(error);
            result = FALSE;
        }
    }
    return result;
}

BOOL AbortBulkEndpoint(WINUSB_INTERFACE_HANDLE winUsbHandle, UCHAR pipeId) {
    if (winUsbHandle == INVALID_HANDLE_VALUE) {
        return FALSE;
    }
    return Platform::WinUsb_AbortPipe(winUsbHandle, pipeId);
}

BOOL ResetBulkEndpoint(WINUSB_INTERFACE_HANDLE winUsbHandle, UCHAR pipeId) {
    if (winUsbHandle == INVALID_HANDLE_VALUE) {
        return FALSE;
    }
    const BOOL result = Platform::WinUsb_ResetPipe(winUsbHandle, pipeId);
    if (!result) {
        const DWORD error = Platform::GetLastError(); // before Qt's logging resets it
        qDebug() << QString("WinUsb_ResetPipe Error %1").arg(error);
    }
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
