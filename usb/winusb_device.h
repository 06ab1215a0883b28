// WinUSB operations on the opened device. Each runs on the caller's thread (the GUI thread, or
// the CLI's one), returns a BOOL, releases nothing on failure, and returns FALSE without a
// platform call when the WinUSB handle is INVALID_HANDLE_VALUE. All block on their platform
// calls but the overlapped submissions, which return at once. Those that log take the sink.
#pragma once

#include "device_state.h"
#include "log_sink.h"

// A failure is logged as "WinUsb_Initialize Error %1".
BOOL GetWinUsbHandle(HANDLE deviceHandle, WINUSB_INTERFACE_HANDLE *winUsbHandle,
                     const UsbLogSink &log);
// Logs "Device speed: %1 (High speed).\n" (and Low, Full) for the codes it knows; prints
// "Error getting device speed: %d.\n" when the query fails.
BOOL GetUSBDeviceSpeed(WINUSB_INTERFACE_HANDLE winUsbHandle, UCHAR *deviceSpeed,
                       const UsbLogSink &log);
// Prints one line per pipe of a known type ("Endpoint index: ...") and stores the id of each bulk
// pipe by direction; later pipes of a direction win. Returns the result of the last pipe query,
// or of the settings query when there are no endpoints.
BOOL QueryDeviceEndpoints(WINUSB_INTERFACE_HANDLE winUsbHandle, PipeId *pipeId,
                          const UsbLogSink &log);
// The largest packet of pipe `pipeId` of alternate setting 0, without the pipe listing that
// QueryDeviceEndpoints prints. FALSE when no such pipe answers.
BOOL QueryPipeMaxPacketSize(WINUSB_INTERFACE_HANDLE winUsbHandle, UCHAR pipeId,
                            USHORT *maxPacketSize);
// Bounds transfers on both pipes; the platform's default is to wait for ever. A failure is logged
// as "WinUsb_SetPipePolicy Error %1".
BOOL SetTransferTimeout(WINUSB_INTERFACE_HANDLE winUsbHandle, const PipeId &pipeId, ULONG timeoutMs,
                        const UsbLogSink &log);
// PIPE_TRANSFER_TIMEOUT of one pipe (0: none), read or set without a log line.
BOOL GetPipeTimeout(WINUSB_INTERFACE_HANDLE winUsbHandle, UCHAR pipeId, ULONG *timeoutMs);
BOOL SetPipeTimeout(WINUSB_INTERFACE_HANDLE winUsbHandle, UCHAR pipeId, ULONG timeoutMs);
// GET_STATUS of bulk endpoint `endpoint` on the default pipe: TRUE with *halted (bit 0 of the
// status) when the device answered with its two bytes; FALSE with the platform's error, or
// ERROR_IO_DEVICE for a shorter answer.
BOOL QueryEndpointHalted(WINUSB_INTERFACE_HANDLE winUsbHandle, UCHAR endpoint, bool *halted);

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

// Overlapped transfers, for a caller that keeps several in flight. The OVERLAPPED (with an event
// from CreateTransferEvent) and the buffer belong to the transfer until WaitForBulkTransfer has
// returned for it. Each submission returns TRUE once the transfer is in flight or already done,
// FALSE with the platform's error when it could not start. Inline, as the synchronous ones.
inline BOOL SubmitBulkWrite(WINUSB_INTERFACE_HANDLE winUsbHandle, UCHAR pipeIdOut, UCHAR *buffer,
                            ULONG length, OVERLAPPED *overlapped) {
    if (winUsbHandle == INVALID_HANDLE_VALUE) {
        return FALSE;
    }
    ULONG written = 0;
    return Platform::WinUsb_WritePipe(winUsbHandle, pipeIdOut, buffer, length, &written,
                                      overlapped) ||
           Platform::GetLastError() == ERROR_IO_PENDING;
}

inline BOOL SubmitBulkRead(WINUSB_INTERFACE_HANDLE winUsbHandle, UCHAR pipeIdIn, UCHAR *buffer,
                           ULONG length, OVERLAPPED *overlapped) {
    if (winUsbHandle == INVALID_HANDLE_VALUE) {
        return FALSE;
    }
    ULONG read = 0;
    return Platform::WinUsb_ReadPipe(winUsbHandle, pipeIdIn, buffer, length, &read, overlapped) ||
           Platform::GetLastError() == ERROR_IO_PENDING;
}

// Blocks until the submitted transfer has ended (each ends by itself within the pipe's time-out).
// TRUE with the bytes moved; FALSE with the transfer's error and the bytes that did move.
inline BOOL WaitForBulkTransfer(WINUSB_INTERFACE_HANDLE winUsbHandle, OVERLAPPED *overlapped,
                                ULONG *bytesTransferred) {
    if (winUsbHandle == INVALID_HANDLE_VALUE) {
        return FALSE;
    }
    DWORD moved = 0;
    const BOOL result =
        Platform::WinUsb_GetOverlappedResult(winUsbHandle, overlapped, &moved, TRUE);
    *bytesTransferred = moved;
    return result;
}

// The outcome of a submitted transfer without waiting: as WaitForBulkTransfer's once it has ended,
// FALSE with ERROR_IO_INCOMPLETE while it is in flight. Inline, as the submissions.
inline BOOL PollBulkTransfer(WINUSB_INTERFACE_HANDLE winUsbHandle, OVERLAPPED *overlapped,
                             ULONG *bytesTransferred) {
    if (winUsbHandle == INVALID_HANDLE_VALUE) {
        return FALSE;
    }
    DWORD moved = 0;
    const BOOL result =
        Platform::WinUsb_GetOverlappedResult(winUsbHandle, overlapped, &moved, FALSE);
    *bytesTransferred = moved;
    return result;
}

// Blocks until the submitted transfer has ended or `milliseconds` have passed (INFINITE: no
// bound): WAIT_OBJECT_0 once it has ended (PollBulkTransfer then has its outcome), WAIT_TIMEOUT
// while it is still in flight, WAIT_FAILED when its event cannot be waited on.
inline DWORD WaitForBulkTransferEnd(OVERLAPPED *overlapped, DWORD milliseconds) {
    return Platform::WaitForSingleObject(overlapped->hEvent, milliseconds);
}

// Ends every transfer in flight on the pipe; each then ends with ERROR_OPERATION_ABORTED unless
// it had ended by itself.
BOOL AbortBulkEndpoint(WINUSB_INTERFACE_HANDLE winUsbHandle, UCHAR pipeId);
// Clears a stalled pipe (and its data toggle) so that the next open finds it usable; abort and
// collect its transfers first. A failure is logged as "WinUsb_ResetPipe Error %1", the reset as a
// note.
BOOL ResetBulkEndpoint(WINUSB_INTERFACE_HANDLE winUsbHandle, UCHAR pipeId, const UsbLogSink &log);

// A zeroed OVERLAPPED with a manual-reset event of its own; FALSE with the platform's error when
// no event could be made. CloseTransferEvent closes it, once its transfer has been collected.
BOOL CreateTransferEvent(OVERLAPPED *overlapped);
void CloseTransferEvent(OVERLAPPED *overlapped);
