#include "transfer_queue.h"

#include <algorithm>
#include <iterator>

namespace Simulated {

TimePoint TransferQueue::Deadline(TimePoint now, ULONG timeoutMs) {
    return timeoutMs == 0 ? TimePoint::max() : now + std::chrono::milliseconds(timeoutMs);
}

TransferQueue::Transfer &TransferQueue::Write(WINUSB_INTERFACE_HANDLE interfaceHandle,
                                              PUCHAR buffer, ULONG length, TimePoint deadline,
                                              LPOVERLAPPED overlapped, TimePoint now) {
    Transfer &transfer =
        NewTransfer(interfaceHandle, false, buffer, length, deadline, overlapped, now);
    transfer.scheduled = true;
    if (device_.OutHalted()) {
        // A halted endpoint answers the first packet with a STALL handshake.
        transfer.endsAt = bus_.Occupy(BusDirection::Out, now, now, 1);
        transfer.error = ERROR_GEN_FAILURE;
        transfer.moved = 0;
        return transfer;
    }
    transfer.endsAt = bus_.Occupy(BusDirection::Out, now, now, bus_.WritePackets(length));
    transfer.error = ERROR_SUCCESS;
    transfer.moved = length;
    device_.TakeCommand(buffer, length, transfer.endsAt);
    ScheduleReads();
    return transfer;
}

TransferQueue::Transfer &TransferQueue::Read(WINUSB_INTERFACE_HANDLE interfaceHandle, PUCHAR buffer,
                                             ULONG length, TimePoint deadline,
                                             LPOVERLAPPED overlapped, TimePoint now) {
    Transfer &transfer =
        NewTransfer(interfaceHandle, true, buffer, length, deadline, overlapped, now);
    ScheduleReads();
    return transfer;
}

TransferQueue::Transfer &TransferQueue::NewTransfer(WINUSB_INTERFACE_HANDLE interfaceHandle,
                                                    bool in, PUCHAR buffer, ULONG length,
                                                    TimePoint deadline, LPOVERLAPPED overlapped,
                                                    TimePoint now) {
    if (spare_.empty()) {
        spare_.emplace_back();
    }
    inFlight_.splice(inFlight_.end(), spare_, spare_.begin());
    // Field by field: the node is reused, and a whole new record would be built and copied.
    Transfer &transfer = inFlight_.back();
    transfer.interfaceHandle = interfaceHandle;
    transfer.in = in;
    transfer.buffer = buffer;
    transfer.length = length;
    transfer.submittedAt = now;
    transfer.deadline = deadline;
    transfer.own = OVERLAPPED{};
    transfer.overlapped = overlapped != nullptr ? overlapped : &transfer.own;
    transfer.scheduled = false;
    transfer.endsAt = TimePoint{};
    transfer.error = ERROR_SUCCESS;
    transfer.moved = 0;
    transfer.taken = Device::Taken{};
    transfer.overlapped->Internal = STATUS_PENDING;
    transfer.overlapped->InternalHigh = 0;
    if (overlapped != nullptr && overlapped->hEvent != nullptr) {
        PlatformEvents::Reset(overlapped->hEvent);
    }
    return transfer;
}

// A read finds its end on the bus once the device has its reply; the reads behind one that waits
// wait too.
void TransferQueue::ScheduleReads() {
    for (Transfer &read : inFlight_) {
        if (!read.in || read.scheduled) {
            continue;
        }
        std::optional<Device::ReadEnd> end =
            device_.AnswerRead(read.submittedAt, read.deadline, read.buffer, read.length, bus_);
        if (!end) {
            return;
        }
        EndAt(read, std::move(*end));
    }
}

void TransferQueue::EndAt(Transfer &transfer, Device::ReadEnd &&end) {
    transfer.scheduled = true;
    transfer.endsAt = end.at;
    transfer.error = end.error;
    transfer.moved = end.moved;
    transfer.taken = std::move(end.taken);
}

TimePoint TransferQueue::OwnEndOf(const Transfer &transfer) {
    return transfer.scheduled ? std::min(transfer.endsAt, transfer.deadline) : transfer.deadline;
}

TimePoint TransferQueue::EndOf(const Transfer &transfer) const {
    const std::optional<TimePoint> leaves = device_.LeavesBusAt();
    return leaves ? std::min(OwnEndOf(transfer), *leaves) : OwnEndOf(transfer);
}

bool TransferQueue::Advance(TimePoint now) {
    for (bool readTimedOut = true; readTimedOut;) {
        readTimedOut = false;
        const std::optional<TimePoint> leaves = device_.LeavesBusAt();
        const TimePoint cut = leaves ? std::min(now, *leaves) : now;
        for (auto transfer = inFlight_.begin(); transfer != inFlight_.end();) {
            const auto next = std::next(transfer);
            if (transfer->scheduled && transfer->endsAt <= transfer->deadline &&
                transfer->endsAt <= cut) {
                End(transfer, transfer->error, transfer->moved);
            } else if (transfer->deadline <= cut && OwnEndOf(*transfer) == transfer->deadline) {
                readTimedOut = readTimedOut || transfer->in;
                End(transfer, ERROR_SEM_TIMEOUT, 0);
            }
            transfer = next;
        }
        if (readTimedOut) {
            ScheduleReads();
        }
    }
    if (!device_.LeaveBusIfDue(now)) {
        return false;
    }
    EndTransfersOf(nullptr, std::nullopt, ERROR_DEVICE_NOT_CONNECTED);
    return true;
}

void TransferQueue::EndTransfersOf(WINUSB_INTERFACE_HANDLE interfaceHandle, std::optional<bool> in,
                                   DWORD error) {
    const auto ends = [&](const Transfer &transfer) {
        return (interfaceHandle == nullptr || transfer.interfaceHandle == interfaceHandle) &&
               (!in || transfer.in == *in);
    };
    // Latest first: each read took its reply from where the one before it had left the device.
    for (auto transfer = inFlight_.rbegin(); transfer != inFlight_.rend(); ++transfer) {
        if (transfer->in && transfer->scheduled && ends(*transfer)) {
            device_.GiveBack(transfer->taken);
        }
    }
    for (auto transfer = inFlight_.begin(); transfer != inFlight_.end();) {
        const auto next = std::next(transfer);
        if (ends(*transfer)) {
            // A write's command is the device's from its submission on, so its bytes did move.
            End(transfer, error, transfer->in ? 0 : transfer->moved);
        }
        transfer = next;
    }
}

void TransferQueue::End(Transfers::iterator transfer, DWORD error, ULONG moved) {
    OVERLAPPED &overlapped = *transfer->overlapped;
    overlapped.InternalHigh = moved;
    overlapped.Internal = error;
    // The node stays intact in the spares, so a synchronous caller still reads its own record.
    spare_.splice(spare_.begin(), inFlight_, transfer);
    if (overlapped.hEvent != nullptr) {
        PlatformEvents::Set(overlapped.hEvent);
    }
}

TransferQueue::Transfer *TransferQueue::Find(const OVERLAPPED *overlapped) {
    for (Transfer &transfer : inFlight_) {
        if (transfer.overlapped == overlapped) {
            return &transfer;
        }
    }
    return nullptr;
}

TransferQueue::Transfer *TransferQueue::FindByEvent(HANDLE event) {
    for (Transfer &transfer : inFlight_) {
        if (transfer.overlapped->hEvent == event) {
            return &transfer;
        }
    }
    return nullptr;
}

} // namespace Simulated
