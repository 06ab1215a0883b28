#include "mode_run.h"

#include "protocol_requests.h"
#include "queued_run.h"
#include "transfer_slots.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using DeviceProtocol::Mode;

// One transfer pair in flight, with its buffers.
struct Slot : TransferPair {
    std::vector<UCHAR> out;
    std::vector<UCHAR> in;
};
using Slots = TransferSlots<Slot>;

struct Shape {
    bool writes;
    bool reads;
    ULONG writeLength;
    ULONG readLength;
};

void Submit(const UsbDeviceState &state, const ModeRun &run, const Shape &shape, Slot &slot,
            uint32_t exchange, OldestTransferDeadlines &deadlines) {
    slot.refused.kind = FailureKind::None;
    if (shape.writes) {
        if (run.mode != Mode::Reply && !run.gadgetZero) {
            DeviceProtocol::FillStream(slot.out.data(), run.length,
                                       uint32_t(uint64_t(exchange) * run.length));
        }
        slot.writeInFlight = SubmitBulkWrite(state.winUsbHandle, state.pipeId.pipeOutId,
                                             slot.out.data(), shape.writeLength, &slot.write);
        if (!slot.writeInFlight) {
            slot.refused = TransferFailure(TransferStep::CommandWrite, exchange);
            return;
        }
        deadlines.Submitted(OldestTransferDeadlines::kOut);
    }
    if (shape.reads) {
        slot.readInFlight = SubmitBulkRead(state.winUsbHandle, state.pipeId.pipeInId,
                                           slot.in.data(), shape.readLength, &slot.read);
        if (!slot.readInFlight) {
            slot.refused = TransferFailure(TransferStep::ReplyRead, exchange);
            return;
        }
        deadlines.Submitted(OldestTransferDeadlines::kIn);
    }
}

constexpr int kStatusAttempts = 20;
constexpr std::chrono::milliseconds kStatusRetryWait{10};

// Mode out: what the device's sink counted against what was sent.
void CheckSinkCounters(const UsbDeviceState &state, const RunSettings &settings, const ModeRun &run,
                       uint64_t sent, RunLedger &ledger) {
    DeviceProtocol::Status status;
    // A device may count a transfer a little after the host has seen it end (FunctionFS hands
    // the data to its program from a worker).
    for (int attempt = 0;; ++attempt) {
        if (!ReadDeviceStatus(state.winUsbHandle, &status)) {
            ledger.Fail(TransferFailure(TransferStep::ReplyRead, settings.exchanges - 1));
            return;
        }
        if (status.bytesSunk >= sent || attempt == kStatusAttempts) {
            break;
        }
        std::this_thread::sleep_for(kStatusRetryWait);
    }
    const bool badData = settings.check == ReplyCheck::Pattern && status.badWords != 0;
    if (settings.check == ReplyCheck::None || (!badData && status.bytesSunk == sent)) {
        return;
    }
    RunFailure failure;
    failure.kind = FailureKind::DataMismatch;
    failure.step = TransferStep::CommandWrite;
    failure.foundByDevice = true;
    failure.badWords = status.badWords;
    // Without a bad word, the first byte the sink did not count.
    failure.deviceOffset = badData ? status.firstBadOffset : status.bytesSunk;
    const uint64_t transfer =
        std::min<uint64_t>(failure.deviceOffset / run.length, settings.exchanges - 1);
    failure.exchange = uint32_t(transfer + 1);
    failure.mismatchOffset = ULONG(failure.deviceOffset - transfer * run.length);
    ledger.FailAfterwards(failure, uint32_t(transfer), transfer * run.length);
}

} // namespace

ULONG ReadLengthFor(ULONG length, bool zeroLengthPacket, USHORT packetSize) {
    const ULONG packet = std::max<ULONG>(packetSize, 1);
    const ULONG wanted = zeroLengthPacket ? length + 1 : std::max<ULONG>(length, 1);
    return (wanted + packet - 1) / packet * packet;
}

RunResult RunModeTransfers(UsbDeviceState &state, const RunSettings &settings, const ModeRun &run,
                           uint32_t queueDepth, const MonotonicClock &clock,
                           const ViewTextSink &view, const UsbLogSink &log) {
    const uint32_t depth =
        std::min({std::max<uint32_t>(queueDepth, 1), kMostQueuedExchanges, settings.exchanges});
    RunLedger ledger(state, settings, clock, view, log, depth);
    USHORT packetSize = 0;
    if (!QueryPipeMaxPacketSize(state.winUsbHandle, state.pipeId.pipeInId, &packetSize)) {
        packetSize = 512;
    }
    const Shape shape{run.mode != Mode::In, run.mode != Mode::Out,
                      run.mode == Mode::Reply ? ULONG(DeviceProtocol::kCommandLength) : run.length,
                      ReadLengthFor(run.length, run.zeroLengthPacket, packetSize)};
    Slots slots(depth);
    if (!slots.CreateEvents()) {
        ledger.Fail(TransferFailure(TransferStep::CommandWrite, 0));
        return ledger.Report();
    }
    USHORT outPacketSize = 0;
    if (!QueryPipeMaxPacketSize(state.winUsbHandle, state.pipeId.pipeOutId, &outPacketSize)) {
        outPacketSize = packetSize;
    }
    const bool mod63 = run.zeroPattern == GadgetZeroPattern::Mod63;
    if (run.gadgetZero) {
        ledger.Checker().UseGadgetZeroPattern(mod63, packetSize);
    }
    for (Slot &slot : slots.All()) {
        slot.out.resize(shape.writes ? shape.writeLength : 0);
        slot.in.resize(shape.reads ? shape.readLength : 0);
        if (run.gadgetZero) {
            for (ULONG index = 0; index < slot.out.size(); ++index) {
                slot.out[index] = GadgetZeroByte(mod63, outPacketSize, index);
            }
        } else if (run.mode == Mode::Reply) {
            DeviceProtocol::EncodeReplyCommand({run.length, run.zeroLengthPacket}, slot.out.data());
        }
    }
    const DeviceProtocol::ModeRequest request{run.mode, run.zeroLengthPacket,
                                              run.mode == Mode::Reply ? 0 : run.length};
    // The device may end MODE before it has set the mode; its answer to STATUS comes after.
    DeviceProtocol::Status entered;
    entered.mode = run.mode;
    if (!run.gadgetZero && (!SetDeviceMode(state.winUsbHandle, request) ||
                            !ReadDeviceStatus(state.winUsbHandle, &entered))) {
        ledger.Fail(TransferFailure(TransferStep::CommandWrite, 0));
        return ledger.Report();
    }
    if (entered.mode != run.mode) {
        ledger.Fail(TransferFailure(TransferStep::CommandWrite, 0, ERROR_INVALID_PARAMETER));
        return ledger.Report();
    }
    const PipeTimeouts timeouts = TakeOverTimeouts(state, log);
    OldestTransferDeadlines deadlines(timeouts);

    const std::atomic<bool> *stop = settings.stop;
    ledger.Start();
    uint32_t submitted = 0;
    for (; submitted < depth; ++submitted) {
        ledger.Submitting(submitted);
        Submit(state, run, shape, slots.All()[submitted], submitted, deadlines);
    }
    size_t next = 0;
    // A timed run stops submitting when its time is up and collects those still in flight.
    for (uint32_t exchange = 0; exchange < submitted; ++exchange) {
        if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
            ledger.Fail(InterruptionAt(exchange));
            break;
        }
        Slot &slot = slots.All()[next];
        next = next + 1 == depth ? 0 : next + 1;
        if (slot.refused.kind != FailureKind::None &&
            (slot.refused.step == TransferStep::CommandWrite || !shape.writes)) {
            ledger.Fail(slot.refused);
            break;
        }
        if (shape.writes) {
            ULONG written = 0;
            if (!CollectTransfer(state, deadlines, slot.write, slot.writeInFlight, &written,
                                 TransferStep::CommandWrite, exchange, ledger)) {
                break;
            }
            ledger.Sent(written);
            if (slot.refused.kind != FailureKind::None) {
                ledger.Fail(slot.refused);
                break;
            }
        }
        if (shape.reads) {
            ULONG bytes = 0;
            const bool read = CollectTransfer(state, deadlines, slot.read, slot.readInFlight,
                                              &bytes, TransferStep::ReplyRead, exchange, ledger);
            ledger.ReplyRead(bytes);
            if (!read || !ledger.ReplyTaken(exchange, slot.in.data(), bytes)) {
                break;
            }
        } else {
            ledger.Done(shape.writeLength);
        }
        if (submitted < settings.exchanges && !ledger.Expired()) {
            Submit(state, run, shape, slot, submitted++, deadlines);
        }
    }
    ledger.Stop();

    if (ledger.Failed()) {
        AbortAndDrain(state, slots);
    } else if (run.mode == Mode::Out && !run.gadgetZero) {
        CheckSinkCounters(state, settings, run, uint64_t(submitted) * run.length, ledger);
    }
    GiveBackTimeouts(state, timeouts);
    // Whatever the device still streams or owes is dropped, and the next host finds it classic.
    if (!run.gadgetZero && !ResetDeviceMode(state.winUsbHandle)) {
        Log(log, LogStyle::Formatted,
            "RESET Error " + std::to_string(Platform::GetLastError()) + "\n");
    }
    RunResult result = ledger.Finish();
    RunFailure &failure = result.failure;
    if (run.gadgetZero && run.mode == Mode::Out && failure.kind == FailureKind::Stall &&
        failure.step == TransferStep::CommandWrite) {
        failure.kind = FailureKind::DataMismatch;
        failure.sinkHalted = true;
    }
    return result;
}
