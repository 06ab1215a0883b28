// The transfers in flight on one simulated device, in submission order: WinUSB's overlapped
// transfers, and the synchronous ones too, each with an OVERLAPPED of its own. A write takes its
// time on the bus and hands its command to the device; reads are answered in their order, each by
// the oldest reply owed that is ready before the read's time-out; every transfer ends at its end
// on the bus, at its time-out, or when the device leaves the bus, whichever comes first. A read
// ended before that (aborted, or its handle freed) gives its reply back to the device, which
// owes it still, as a device on a bus does when the host cancels a read it has not yet answered.
//
// Told the time and never reads a clock (time points as in bus_schedule.h), and never blocks: it
// says when a transfer will end (EndOf), and ends those whose end has come when it is told that
// the time has come (Advance). Waiting for that time is the caller's business. No threads of its
// own; the backend calls it from the thread that makes the platform call, and a transfer's end
// (its OVERLAPPED filled, its event set) happens inside Advance or EndTransfersOf on that thread.
#pragma once

#include "bus_schedule.h"
#include "device.h"

#include <list>
#include <optional>

namespace Simulated {

class TransferQueue {
  public:
    // One transfer in flight. The caller's OVERLAPPED, or `own` for a synchronous call.
    struct Transfer {
        WINUSB_INTERFACE_HANDLE interfaceHandle;
        bool in;
        PUCHAR buffer;
        ULONG length;
        TimePoint submittedAt;
        TimePoint deadline; // max for no time-out
        OVERLAPPED *overlapped;
        OVERLAPPED own;
        bool scheduled; // its end on the bus is known
        TimePoint endsAt;
        DWORD error;
        ULONG moved;
        Device::Taken taken; // what a scheduled read took from the device
    };

    // The transfers of `device`, whose time on the bus `bus` keeps. Both outlive the queue.
    TransferQueue(Device &device, BusSchedule &bus) : device_(device), bus_(bus) {}
    TransferQueue(const TransferQueue &) = delete;
    TransferQueue &operator=(const TransferQueue &) = delete;

    // The deadline of a transfer started at `now` under a PIPE_TRANSFER_TIMEOUT of `timeoutMs`;
    // 0 is WinUSB's "wait for ever", TimePoint::max().
    static TimePoint Deadline(TimePoint now, ULONG timeoutMs);

    // Does not block. Queues a write of `length` bytes at `now`, ending at `deadline`: it takes
    // the bus behind what is scheduled, and the device takes its command at its end, which may
    // let waiting reads be answered. While the OUT endpoint is halted, the write fails after one
    // packet with ERROR_GEN_FAILURE and the device takes nothing. Records its outcome in
    // `overlapped` (STATUS_PENDING until it ends; its event, if any, reset now and set at the end),
    // or in the transfer's own OVERLAPPED when `overlapped` is null. Returns the transfer; once it
    // has ended, its record (its own OVERLAPPED too) stays as it ended until the next Write or
    // Read.
    Transfer &Write(WINUSB_INTERFACE_HANDLE interfaceHandle, PUCHAR buffer, ULONG length,
                    TimePoint deadline, LPOVERLAPPED overlapped, TimePoint now);
    // The same for a read of up to `length` bytes into `buffer`, answered when the device has a
    // reply for it: at once if it has one now, else at a later write.
    Transfer &Read(WINUSB_INTERFACE_HANDLE interfaceHandle, PUCHAR buffer, ULONG length,
                   TimePoint deadline, LPOVERLAPPED overlapped, TimePoint now);

    // When `transfer` ends, as far as is known now: its end on the bus, its time-out, or the
    // device's leaving the bus, whichever is first; TimePoint::max() for a read that waits for a
    // reply without a time-out. A read waiting behind one that times out may get a reply at that
    // time-out; it then ends at the first Advance after it, which is no earlier than said here.
    TimePoint EndOf(const Transfer &transfer) const;

    // Does not block. Ends every transfer whose end has come by `now`, with its outcome (or
    // ERROR_SEM_TIMEOUT; the reply that such a read did not get goes to the reads behind it),
    // then takes the device off the bus if that is due, which ends every transfer left with
    // ERROR_DEVICE_NOT_CONNECTED. Returns whether the device left the bus.
    bool Advance(TimePoint now);

    // Does not block. Ends the transfers of `interfaceHandle` (all of them for null) on the IN
    // pipe (`in` true), the OUT pipe (false) or both (nullopt), with `error`: reads with no bytes
    // moved, giving back what they took; writes with the bytes the device has already taken. The
    // reads it ends are the last ones answered, as one interface has the device at a time.
    void EndTransfersOf(WINUSB_INTERFACE_HANDLE interfaceHandle, std::optional<bool> in,
                        DWORD error);

    // The transfer in flight whose OVERLAPPED is `overlapped`, or null.
    Transfer *Find(const OVERLAPPED *overlapped);
    // The first transfer in flight whose OVERLAPPED's event is `event`, or null.
    Transfer *FindByEvent(HANDLE event);

  private:
    using Transfers = std::list<Transfer>;

    Transfer &NewTransfer(WINUSB_INTERFACE_HANDLE interfaceHandle, bool in, PUCHAR buffer,
                          ULONG length, TimePoint deadline, LPOVERLAPPED overlapped, TimePoint now);
    // Gives the waiting reads, oldest first, the replies owed.
    void ScheduleReads();
    static void EndAt(Transfer &transfer, const Device::ReadEnd &end);
    // When the transfer ends, leaving the device's leaving aside.
    static TimePoint OwnEndOf(const Transfer &transfer);
    // Fills the OVERLAPPED, sets its event and moves the transfer to the spares.
    void End(Transfers::iterator transfer, DWORD error, ULONG moved);

    Device &device_;
    BusSchedule &bus_;
    Transfers inFlight_; // in submission order
    Transfers spare_;    // nodes kept for reuse, so that transfers allocate nothing
};

} // namespace Simulated
