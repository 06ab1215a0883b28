#include "queued_run.h"

#include "transfer_slots.h"

#include <algorithm>
#include <vector>

namespace {

// One exchange in flight, with its command and its reply's buffer.
struct Slot : TransferPair {
    CommandPacket command;
    std::vector<UCHAR> reply = std::vector<UCHAR>(kReceiveLength);
};
using Slots = TransferSlots<Slot>;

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
        queue.All()[index].command = ledger.Packet();
    }
    const PipeTimeouts timeouts = TakeOverTimeouts(state, log);
    OldestTransferDeadlines deadlines(timeouts);

    const std::atomic<bool> *stop = settings.stop;
    ledger.Start();
    uint32_t submitted = 0;
    for (; submitted < depth; ++submitted) {
        ledger.Submitting(submitted);
        Submit(state, queue.All()[submitted], submitted, deadlines);
    }
    size_t next = 0; // the slot of the oldest exchange, without a division per exchange
    // Each exchange collected has been submitted; a timed run stops submitting when its time is
    // up and collects those still in flight.
    for (uint32_t exchange = 0; exchange < submitted; ++exchange) {
        if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
            ledger.Fail(InterruptionAt(exchange));
            break;
        }
        Slot &slot = queue.All()[next];
        next = next + 1 == depth ? 0 : next + 1;
        if (slot.refused.kind != FailureKind::None &&
            slot.refused.step == TransferStep::CommandWrite) {
            ledger.Fail(slot.refused);
            break;
        }
        ULONG written = 0;
        if (!CollectTransfer(state, deadlines, slot.write, slot.writeInFlight, &written,
                             TransferStep::CommandWrite, exchange, ledger)) {
            break;
        }
        ledger.CommandSent();
        if (slot.refused.kind != FailureKind::None) {
            ledger.Fail(slot.refused);
            break;
        }
        ULONG replyBytes = 0;
        const bool replied =
            CollectTransfer(state, deadlines, slot.read, slot.readInFlight, &replyBytes,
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
