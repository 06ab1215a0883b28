#include "queued_run.h"

#include "queued_timeouts.h"
#include "run_ledger.h"
#include "winusb_device.h"

#include <algorithm>
#include <vector>

namespace {

// One exchange in flight. Its buffers and records stay where they are for the whole run, as the
// platform holds on to them while the transfers are in flight.
struct Slot {
    CommandPacket command;
    std::vector<UCHAR> reply = std::vector<UCHAR>(kReceiveLength);
    OVERLAPPED write{};
    OVERLAPPED read{};
    // Submitted and not yet collected with WaitForBulkTransfer.
    bool writeInFlight = false;
    bool readInFlight = false;
    // A submission that failed: its failure, reported when the run reaches this exchange.
    RunFailure refused;
};

// Closes the slots' events on every way out of the run.
class Slots {
  public:
    explicit Slots(size_t count) : slots_(count) {}
    ~Slots() {
        for (Slot &slot : slots_) {
            CloseTransferEvent(&slot.write);
            CloseTransferEvent(&slot.read);
        }
    }
    Slots(const Slots &) = delete;
    Slots &operator=(const Slots &) = delete;

    bool CreateEvents() {
        for (Slot &slot : slots_) {
            if (!CreateTransferEvent(&slot.write) || !CreateTransferEvent(&slot.read)) {
                return false;
            }
        }
        return true;
    }
    Slot &operator[](size_t index) { return slots_[index]; }
    size_t Count() const { return slots_.size(); }

  private:
    std::vector<Slot> slots_;
};

// Starts exchange `exchange` in `slot`: its command, then its reply read.
void Submit(const UsbDeviceState &state, Slot &slot, uint32_t exchange,
            OldestTransferDeadlines &deadlines) {
    slot.refused.kind = FailureKind::None;
    slot.writeInFlight =
        SubmitBulkWrite(state.winUsbHandle, state.pipeId.pipeOutId,
                        reinterpret_cast<UCHAR *>(&slot.command), kCommandLength, &slot.write);
    if (!slot.writeInFlight) {
        slot.refused = TransferFailure(TransferStep::CommandWrite, exchange);
        return;
    }
    deadlines.Submitted(OldestTransferDeadlines::kOut);
    slot.readInFlight = SubmitBulkRead(state.winUsbHandle, state.pipeId.pipeInId, slot.reply.data(),
                                       kReceiveLength, &slot.read);
    if (!slot.readInFlight) {
        slot.refused = TransferFailure(TransferStep::ReplyRead, exchange);
        return;
    }
    deadlines.Submitted(OldestTransferDeadlines::kIn);
}

// Collects one transfer; false, with the failure in the ledger, when it failed or timed out (then
// it stays in flight until AbortAndDrain).
inline bool Collect(const UsbDeviceState &state, OldestTransferDeadlines &deadlines,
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
void AbortAndDrain(const UsbDeviceState &state, Slots &queue) {
    AbortBulkEndpoint(state.winUsbHandle, state.pipeId.pipeOutId);
    AbortBulkEndpoint(state.winUsbHandle, state.pipeId.pipeInId);
    for (size_t index = 0; index < queue.Count(); ++index) {
        Slot &slot = queue[index];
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

} // namespace

RunResult RunQueuedExchanges(UsbDeviceState &state, const RunSettings &settings,
                             uint32_t queueDepth, const MonotonicClock &clock,
                             const ViewTextSink &view, const UsbLogSink &log) {
    // No slot at all for a run of no exchanges: nothing may be submitted that is not collected.
    const uint32_t depth =
        std::min({std::max<uint32_t>(queueDepth, 1), kMostQueuedExchanges, settings.exchanges});
    RunLedger ledger(state, settings, clock, view, log, depth);
    Slots queue(depth);
    if (!queue.CreateEvents()) {
        ledger.Fail(TransferFailure(TransferStep::CommandWrite, 0));
        return ledger.Report();
    }
    for (size_t index = 0; index < depth; ++index) {
        queue[index].command = ledger.Packet();
    }
    const PipeTimeouts timeouts = TakeOverTimeouts(state, log);
    OldestTransferDeadlines deadlines(timeouts);

    const std::atomic<bool> *stop = settings.stop;
    ledger.Start();
    uint32_t submitted = 0;
    for (; submitted < depth; ++submitted) {
        ledger.Submitting(submitted);
        Submit(state, queue[submitted], submitted, deadlines);
    }
    size_t next = 0; // the slot of the oldest exchange, without a division per exchange
    // Each exchange collected has been submitted; a timed run stops submitting when its time is
    // up and collects those still in flight.
    for (uint32_t exchange = 0; exchange < submitted; ++exchange) {
        if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
            ledger.Fail(InterruptionAt(exchange));
            break;
        }
        Slot &slot = queue[next];
        next = next + 1 == depth ? 0 : next + 1;
        if (slot.refused.kind != FailureKind::None &&
            slot.refused.step == TransferStep::CommandWrite) {
            ledger.Fail(slot.refused);
            break;
        }
        ULONG written = 0;
        if (!Collect(state, deadlines, slot.write, slot.writeInFlight, &written,
                     TransferStep::CommandWrite, exchange, ledger)) {
            break;
        }
        ledger.CommandSent();
        if (slot.refused.kind != FailureKind::None) {
            ledger.Fail(slot.refused);
            break;
        }
        ULONG replyBytes = 0;
        const bool replied = Collect(state, deadlines, slot.read, slot.readInFlight, &replyBytes,
                                     TransferStep::ReplyRead, exchange, ledger);
        ledger.ReplyRead(replyBytes);
        if (!replied || !ledger.ReplyTaken(exchange, slot.reply.data(), replyBytes)) {
            break;
        }
        if (submitted < settings.exchanges && !ledger.Expired()) {
            Submit(state, slot, submitted++, deadlines);
        }
    }
    ledger.Stop();

    if (ledger.Failed()) {
        AbortAndDrain(state, queue);
    }
    GiveBackTimeouts(state, timeouts);
    return ledger.Finish();
}
