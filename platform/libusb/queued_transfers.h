// The overlapped transfers of one WinUSB handle, carried by libusb's asynchronous transfers.
//
// No thread of its own: libusb learns of a transfer's end when someone handles the session's
// events, and that is the caller's thread, inside Result (WinUsb_GetOverlappedResult), Abort
// (WinUsb_AbortPipe, WinUsb_ResetPipe, WinUsb_Free) and WaitForEvent (WaitForSingleObject on a
// transfer's event), or inside a synchronous transfer on the same session, which handles events
// too. libusb runs the completion callback there; it fills the OVERLAPPED and sets its event.
// Waiting blocks in libusb's event handling (poll on the device's file), never in a busy loop and
// never on the event itself: the waiter is the thread that learns of the end.
//
// The cost of a transfer is libusb's and a few pointer moves: records are reused, and the
// transfers in flight form a list in the order of their submission, which is the order in which
// callers that keep a queue collect them, so that finding the one asked for looks at the first.
// Time-outs are kept here, on a clock that user space reads without a system call, and not by
// libusb: a libusb transfer with a time-out costs a clock read when it is submitted and a rearm of
// libusb's timer when it ends, two system calls, each dear where the clock source cannot be read
// from user space (as under emulation). A transfer past its deadline is cancelled when events are
// next handled here and ends with ERROR_SEM_TIMEOUT, as libusb's own time-out would; the deadline
// is late by at most two ticks of that clock (a few milliseconds), never early.
#pragma once

#include "session.h"

#include <chrono>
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
    // until `milliseconds` have passed (INFINITE: no bound; 0: returns at once), late by at most
    // two ticks of the deadlines' clock, never early.
    void WaitForEvent(HANDLE event, DWORD milliseconds);

  private:
    struct TransferFreer {
        void operator()(libusb_transfer *transfer) const { libusb_free_transfer(transfer); }
    };
    struct Record {
        QueuedTransfers *owner;
        std::unique_ptr<libusb_transfer, TransferFreer> transfer;
        LPOVERLAPPED overlapped = nullptr; // null while spare
        UCHAR pipeId = 0;
        std::chrono::nanoseconds deadline{0}; // 0: none
        bool timedOut = false;                // cancelled at its deadline
        // In flight: the neighbours in the order of submission. Spare: `next` links the spares.
        Record *previous = nullptr;
        Record *next = nullptr;
    };

    static void LIBUSB_CALL Completed(libusb_transfer *transfer);
    Record *FindInFlight(const OVERLAPPED *overlapped) const;
    bool AnyInFlight(std::optional<UCHAR> pipeId) const;
    void Append(Record *record);
    void Unlink(Record *record);
    // Cancels the transfers past their deadlines, then handles the session's events for at most
    // `milliseconds`, less when a deadline comes sooner.
    void HandleEvents(int milliseconds);
    // Cancels the transfers past their deadlines; returns the earliest deadline left (0: none).
    std::chrono::nanoseconds CancelOverdue(std::chrono::nanoseconds now);

    LibusbSession::Session session_;
    // Owns every record; kept for reuse, so that a run allocates only while its queue first fills.
    std::vector<std::unique_ptr<Record>> records_;
    Record *spare_ = nullptr;
    Record *oldest_ = nullptr; // in flight, the first submitted
    Record *newest_ = nullptr;
    // No deadline in flight is earlier (0: none), so that handling events looks at the deadlines
    // only when one may have passed.
    std::chrono::nanoseconds earliestDeadline_{0};
};
