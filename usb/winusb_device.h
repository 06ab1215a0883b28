// WinUSB operations on the opened device. Each blocks on its platform calls, runs on the GUI
// thread, returns a BOOL and releases nothing on failure.
#pragma once

#include "device_state.h"

BOOL GetWinUsbHandle(HANDLE deviceHandle, WINUSB_INTERFACE_HANDLE *winUsbHandle);
BOOL GetUSBDeviceSpeed(WINUSB_INTERFACE_HANDLE winUsbHandle, UCHAR *deviceSpeed);
// Stores the id of each bulk pipe by direction; later pipes of a direction win. Returns the
// result of the last pipe query, or of the settings query when there are no endpoints.
BOOL QueryDeviceEndpoints(WINUSB_INTERFACE_HANDLE winUsbHandle, PipeId *pipeId);
// The largest packet of pipe `pipeId` of alternate setting 0, without the pipe listing that
// QueryDeviceEndpoints prints. FALSE when no such pipe answers.
BOOL QueryPipeMaxPacketSize(WINUSB_INTERFACE_HANDLE winUsbHandle, UCHAR pipeId,
                            USHORT *maxPacketSize);
// Bounds transfers on both pipes; the platform's default is to wait for ever.
BOOL SetTransferTimeout(WINUSB_INTERFACE_HANDLE winUsbHandle, const PipeId &pipeId,
                        ULONG timeoutMs);

// One synchronous transfer each, bounded by the pipe's time-out. Inline: they sit in the timed
// loop and are no more than a guard and the platform call.
inline BOOL WriteToBulkEndpoint(WINUSB_INTERFACE_HANDLE winUsbHandle, UCHAR *pipeIdOut,
                                UCHAR *buffer, ULONG length) {
    if (winUsbHandle == INVALID_HANDLE_VALUE || pipeIdOut == nullptr) {
        return FALSE;
    }
    ULONG written = 0;
    return Platform::WinUsb_WritePipe(winUsbHandle, *pipeIdOut, buffer, length, &written, nullptr);
}

inline BOOL ReadFromBulkEndpoint(WINUSB_INTERFACE_HANDLE winUsbHandle, UCHAR *pipeIdIn,
                                 UCHAR *buffer, ULONG length, ULONG *bytesRead) {
    if (winUsbHandle == INVALID_HANDLE_VALUE) {
        return FALSE;
    }
    return Platform::WinUsb_ReadPipe(winUsbHandle, *pipeIdIn, buffer, length, bytesRead, nullptr);
}
