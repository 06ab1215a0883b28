// The overlapped transfers of one WinUSB handle, carried by libusb's asynchronous transfers.
//
// No thread of its own: libusb learns of a transfer's end when someone handles the session's
// events, and that is the caller's thread, inside Result (WinUsb_GetOverlappedResult), Abort
// (WinUsb_AbortPipe, WinUsb_ResetPipe, WinUsb_Free) and WaitForEvent (WaitForSingleObject on a
// transfer's event), or inside a synchronous transfer on the same session, which handles events
// too. libusb runs the completion callback there; it fills the OVERLAPPED and sets its event.
// Waiting blocks in libusb's event handling (poll on the device's file), never in a busy loop.
#pragma once

#include "session.h"

#include <libusb.h>
#include <memory>
#include <optional>
#include <vector>

class QueuedTransfers {
  public:
    explicit QueuedTransfers(LibusbSession::Session session) : session_(std::move(session)) {}
    // Blocks while every transfer still in flight is cancelled and its callback has run, so that
    // no libusb transfer outlives the claim of the interface or the device handle.
    ~QueuedTransfers();
    QueuedTransfers(const QueuedTransfers &) = delete;
    QueuedTransfers &operator=(const QueuedTransfers &) = delete;

    // Does not block. Returns FALSE with ERROR_IO_PENDING once libusb has the transfer (the
    // OVERLAPPED then reads STATUS_PENDING and its event is reset), or FALSE with libusb's
    // error mapped when the submission fails. `timeoutMs` (0: none) counts from now.
    BOOL Submit(libusb_device_handle *handle, UCHAR pipeId, bool interruptPipe, PUCHAR buffer,
                ULONG length, ULONG timeoutMs, LPOVERLAPPED overlapped);

    // With `wait`, blocks in libusb's event handling until the transfer has ended; without, looks
    // once for events that are already there. Returns TRUE with the bytes moved, FALSE with the
    // transfer's error and the bytes that did move, ERROR_IO_INCOMPLETE while it is in flight,
    // or ERROR_INVALID_PARAMETER for an OVERLAPPED that none of these transfers has.
    BOOL Result(LPOVERLAPPED overlapped, LPDWORD lengthTransferred, BOOL wait);

    // Blocks until the transfers in flight on `pipeId` (on every pipe without one) have ended,
    // each cancelled, with ERROR_OPERATION_ABORTED unless it ended by itself first.
    void Abort(std::optional<UCHAR> pipeId);

    // Whether a transfer in flight has `event` as its OVERLAPPED's event.
    bool HasEvent(HANDLE event) const;
    // Blocks in libusb's event handling until no transfer in flight has `event` any more, or
    // until `milliseconds` have passed (INFINITE: no bound).
    void WaitForEvent(HANDLE event, DWORD milliseconds);

  private:
    struct TransferFreer {
        void operator()(libusb_transfer *transfer) const { libusb_free_transfer(transfer); }
    };
    struct Record {
        QueuedTransfers *owner;
        std::unique_ptr<libusb_transfer, TransferFreer> transfer;
        LPOVERLAPPED overlapped; // null while spare
        UCHAR pipeId;
    };

    static void LIBUSB_CALL Completed(libusb_transfer *transfer);
    Record *FindInFlight(const OVERLAPPED *overlapped);
    // Handles the session's events for at most `milliseconds`.
    void HandleEvents(int milliseconds);

    LibusbSession::Session session_;
    // Kept for reuse, so that a run allocates only while its queue first fills.
    std::vector<std::unique_ptr<Record>> records_;
    std::vector<Record *> spare_;
};
