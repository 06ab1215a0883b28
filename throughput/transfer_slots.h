// The transfers of the queued runs' exchanges and what every queued run does with them: their
// events made and closed, each collected against its pipe's oldest-transfer deadline, and all
// aborted and drained after a failure.
#pragma once

#include "queued_timeouts.h"
#include "run_ledger.h"
#include "winusb_device.h"

#include <algorithm>
#include <vector>

// A write and a read of one exchange. The records stay where they are for the whole run, as the
// platform holds on to them while the transfers are in flight.
struct TransferPair {
    OVERLAPPED write{};
    OVERLAPPED read{};
    // Submitted and not yet collected with WaitForBulkTransfer.
    bool writeInFlight = false;
    bool readInFlight = false;
    // A submission that failed: its failure, reported when the run reaches this exchange.
    RunFailure refused;
};

// The slots of a run (each a TransferPair with its buffers), whose events are closed on every
// way out of the run.
template <class Slot> class TransferSlots {
  public:
    explicit TransferSlots(size_t count) : slots_(count) {}
    ~TransferSlots() {
        for (Slot &slot : slots_) {
            CloseTransferEvent(&slot.write);
            CloseTransferEvent(&slot.read);
        }
    }
    TransferSlots(const TransferSlots &) = delete;
    TransferSlots &operator=(const TransferSlots &) = delete;

    bool CreateEvents() {
        return std::all_of(slots_.begin(), slots_.end(), [](Slot &slot) {
            return CreateTransferEvent(&slot.write) && CreateTransferEvent(&slot.read);
        });
    }
    std::vector<Slot> &All() { return slots_; }

  private:
    std::vector<Slot> slots_;
};

// Collects one transfer; false, with the failure in the ledger, when it failed or timed out (then
// it stays in flight until AbortAndDrain). Inline: it runs in the timed loop.
inline bool CollectTransfer(const UsbDeviceState &state, OldestTransferDeadlines &deadlines,
                            OVERLAPPED &overlapped, bool &inFlight, ULONG *bytes, TransferStep step,
                            uint32_t exchange, RunLedger &ledger) {
    const OldestTransferDeadlines::Pipe pipe = step == TransferStep::CommandWrite
                                                   ? OldestTransferDeadlines::kOut
                                                   : OldestTransferDeadlines::kIn;
    switch (deadlines.Collect(state.winUsbHandle, overlapped, bytes, pipe)) {
    case TransferEnd::Succeeded:
        inFlight = false;
        return true;
    case TransferEnd::Failed:
        inFlight = false;
        ledger.Fail(TransferFailure(step, exchange));
        return false;
    case TransferEnd::TimedOut:
        break;
    }
    ledger.Fail(TransferFailure(step, exchange, ERROR_SEM_TIMEOUT));
    return false;
}

// After a failure: nothing may stay in flight once the device is released.
template <class Slot> void AbortAndDrain(const UsbDeviceState &state, TransferSlots<Slot> &slots) {
    AbortBulkEndpoint(state.winUsbHandle, state.pipeId.pipeOutId);
    AbortBulkEndpoint(state.winUsbHandle, state.pipeId.pipeInId);
    for (Slot &slot : slots.All()) {
        ULONG ignored = 0;
        if (slot.writeInFlight) {
            slot.writeInFlight = false;
            WaitForBulkTransfer(state.winUsbHandle, &slot.write, &ignored);
        }
        if (slot.readInFlight) {
            slot.readInFlight = false;
            WaitForBulkTransfer(state.winUsbHandle, &slot.read, &ignored);
        }
    }
}
