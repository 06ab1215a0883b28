// cancellation, packet-boundaries, packet-boundaries-odd, queue-depth: the bulk stream.
#include "cases.h"
#include "command_packet.h"
#include "link_speed.h"
#include "mode_run.h"
#include "queued_run.h"
#include "raw_io.h"
#include "throughput_run.h"
#include "winusb_device.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

namespace {

constexpr int kCancelReply = 16 * kSizeUnit;
constexpr uint32_t kCancelQueue = 8;
// queue-depth's runs: at least the deepest queue (32), at most what a fast bus
// moves in about a seventh of a second.
constexpr uint32_t kMostExchangesPerDepth = 1000;

// The exchanges queued at once, each with its own buffers and events; the events are closed when
// it goes.
struct QueuedExchange {
    CommandPacket command{};
    std::vector<UCHAR> reply = std::vector<UCHAR>(kReceiveLength);
    OVERLAPPED write{};
    OVERLAPPED read{};
    bool writeOut = false;
    bool readOut = false;
    ULONG written = 0;
    ULONG received = 0;
    QueuedExchange() = default;
    QueuedExchange(const QueuedExchange &) = delete;
    ~QueuedExchange() {
        CloseTransferEvent(&write);
        CloseTransferEvent(&read);
    }
};

std::string Rate(double megabytesPerSecond) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f MB/s", megabytesPerSecond);
    return text;
}

} // namespace

void CheckCancellation(CaseContext &context, CaseOutcome &outcome) {
    const WINUSB_INTERFACE_HANDLE handle = context.Handle();
    std::vector<std::unique_ptr<QueuedExchange>> queue;
    for (uint32_t index = 0; index < kCancelQueue; ++index) {
        auto exchange = std::make_unique<QueuedExchange>();
        exchange->command = BuildCommandPacket(kCancelReply);
        if (!CreateTransferEvent(&exchange->write) || !CreateTransferEvent(&exchange->read)) {
            // What is in flight already is aborted and collected below, before its buffers go.
            Fail(outcome, "no event for a queued transfer", "events for eight exchanges");
            break;
        }
        exchange->writeOut = SubmitBulkWrite(handle, context.OutPipe(),
                                             reinterpret_cast<UCHAR *>(&exchange->command),
                                             kCommandLength, &exchange->write);
        exchange->readOut = SubmitBulkRead(handle, context.InPipe(), exchange->reply.data(),
                                           kReceiveLength, &exchange->read);
        queue.push_back(std::move(exchange));
    }
    // The first two replies, then the rest cut off in the middle of the full queue.
    for (size_t index = 0; index < 2 && index < queue.size() && queue[index]->readOut; ++index) {
        WaitForBulkTransferEnd(&queue[index]->read, kTransferTimeoutMs);
    }
    AbortBulkEndpoint(handle, context.OutPipe());
    AbortBulkEndpoint(handle, context.InPipe());
    uint64_t commandsTaken = 0;
    std::string problem;
    for (const auto &exchange : queue) {
        if (exchange->writeOut) {
            WaitForBulkTransfer(handle, &exchange->write, &exchange->written);
            commandsTaken += exchange->written == kCommandLength ? 1 : 0;
        }
        if (exchange->readOut) {
            WaitForBulkTransfer(handle, &exchange->read, &exchange->received);
            if (outcome.verdict == Verdict::Pass &&
                !context.Stream().Take(exchange->reply.data(), exchange->received, &problem)) {
                Fail(outcome, "a reply cut by the abort broke the stream: " + problem,
                     "what arrived before the abort a piece of the stream, nothing doubled");
            }
        }
    }
    if (outcome.verdict != Verdict::Pass) {
        return;
    }
    // What the commands taken asked for and no reply brought is still owed, and must come next.
    const uint64_t owed = commandsTaken * kCancelReply;
    std::vector<UCHAR> buffer(kReceiveLength);
    while (context.Stream().BytesTaken() < owed) {
        ULONG moved = 0;
        DWORD error = 0;
        const TransferEnd end = context.Read(buffer.data(), ULONG(buffer.size()), &moved, &error);
        if (end != TransferEnd::Done || !context.Stream().Take(buffer.data(), moved, &problem)) {
            Fail(outcome,
                 "after the abort, " + std::to_string(context.Stream().BytesTaken()) + " of the " +
                     std::to_string(owed) + " bytes the " + std::to_string(commandsTaken) +
                     " commands taken asked for arrived, then " +
                     (end != TransferEnd::Done ? TransferEndText(end, error) : problem),
                 "every byte owed, once, in order");
            return;
        }
    }
    if (context.Stream().BytesTaken() > owed) {
        Fail(outcome,
             std::to_string(context.Stream().BytesTaken()) + " bytes arrived for " +
                 std::to_string(commandsTaken) + " commands",
             std::to_string(owed) + " bytes");
        return;
    }
    outcome.notes.push_back(std::to_string(commandsTaken) + " of " + std::to_string(kCancelQueue) +
                            " commands taken before the abort");
    for (int exchange = 0; exchange < 8; ++exchange) {
        if (context.Exchange(kCancelReply, &problem) != TransferEnd::Done) {
            Fail(outcome, "after the abort, " + problem, "the stream going on");
            return;
        }
    }
}

void CheckPacketBoundaries(CaseContext &context, CaseOutcome &outcome) {
    const int packet = context.InPacketSize();
    if (packet == 0) {
        Fail(outcome, "the IN pipe's packet size is unknown", "a bulk IN pipe");
        return;
    }
    // The classic protocol's replies are multiples of 256 bytes: around the packet size where it
    // is larger, whole packets (each closed by a zero-length packet) where it is not. Every
    // reply goes into a read of kReceiveLength bytes, larger than any reply.
    std::vector<int> sizes;
    for (const int packets : {1, 2, 3, 4, 8}) {
        const int around = packets * packet;
        for (const int size : {around - kSizeUnit, around, around + kSizeUnit}) {
            if (size > 0 && size % kSizeUnit == 0 && size <= kLargestSize &&
                (sizes.empty() || size > sizes.back())) {
                sizes.push_back(size);
            }
        }
    }
    for (const int size : sizes) {
        std::string problem;
        if (context.Exchange(size, &problem) != TransferEnd::Done) {
            const bool whole = size % packet == 0;
            Fail(outcome, problem,
                 std::to_string(size) + " bytes in a read of " + std::to_string(kReceiveLength) +
                     (whole ? ", closed by a zero-length packet (a whole number of packets)"
                            : ", ended by its short packet"));
            return;
        }
    }
    std::string list;
    for (const int size : sizes) {
        list += (list.empty() ? "" : ", ") + std::to_string(size);
    }
    outcome.notes.push_back("replies of " + list + " bytes");
}

void CheckOddPacketBoundaries(CaseContext &context, CaseOutcome &outcome) {
    const ProtocolCapabilities &protocol = context.Capabilities();
    if (protocol.gadgetZero) {
        NotRun(outcome, GadgetZeroReason());
        return;
    }
    if (!protocol.protocolVersion2) {
        NotRun(outcome, ClassicOnlyReason());
        return;
    }
    using DeviceProtocol::ModeBit;
    if ((protocol.modes &
         (ModeBit(DeviceProtocol::Mode::Reply) | ModeBit(DeviceProtocol::Mode::Out))) == 0) {
        NotRun(outcome, "the device speaks protocol version 2 without the modes reply and out");
        return;
    }
    const ULONG packet = context.InPacketSize();
    if (packet == 0) {
        Fail(outcome, "the IN pipe's packet size is unknown", "a bulk IN pipe");
        return;
    }
    // Lengths the classic protocol cannot ask for. Each run sets its mode, so the stream starts
    // at 0, checks every byte (the sink through its counters) and resets the device at its end.
    std::vector<ULONG> lengths;
    for (const ULONG around : {packet, 2 * packet, 8 * packet}) {
        for (const ULONG length : {around - 1, around, around + 1}) {
            if (length <= protocol.largestTransfer) {
                lengths.push_back(length);
            }
        }
    }
    const SteadyClock clock;
    for (const DeviceProtocol::Mode mode :
         {DeviceProtocol::Mode::Reply, DeviceProtocol::Mode::Out}) {
        if ((protocol.modes & DeviceProtocol::ModeBit(mode)) == 0) {
            outcome.notes.push_back(std::string("mode ") + DeviceProtocol::ModeName(mode) +
                                    " not offered by the device");
            continue;
        }
        for (const ULONG length : lengths) {
            for (const bool zeroLengthPacket : {false, true}) {
                RunSettings settings;
                settings.exchanges = 3;
                settings.transferLength = length;
                settings.check = ReplyCheck::Pattern;
                settings.rateOfSentBytes = mode == DeviceProtocol::Mode::Out;
                const ModeRun run{mode, length, zeroLengthPacket};
                const RunResult result = RunModeTransfers(
                    context.State(), settings, run, 1, clock, [](const std::string &) {},
                    UsbLogSink());
                if (result.failed) {
                    Fail(outcome,
                         std::string("mode ") + DeviceProtocol::ModeName(mode) + ", " +
                             std::to_string(length) + " bytes" +
                             (zeroLengthPacket ? " with a zero-length packet" : "") + ": " +
                             FailureKindName(result.failure.kind) + " at transfer " +
                             std::to_string(result.failure.exchange),
                         "3 transfers of exactly that length, the stream unbroken");
                    return;
                }
            }
        }
    }
    std::string list;
    for (const ULONG length : lengths) {
        list += (list.empty() ? "" : ", ") + std::to_string(length);
    }
    outcome.notes.push_back("replies and sink transfers of " + list +
                            " bytes, with and without a zero-length packet");
}

namespace {

// The rate at each queue depth, and where it stops rising, as notes headed by `direction` (none
// for device to host). A rise of less than 5 % is noise on a shared machine, not a gain. False,
// with the case failed as `failed` words it, when a run fails.
bool SweepQueueDepths(const std::function<RunResult(uint32_t depth)> &run,
                      const std::string &direction,
                      const std::function<std::string(uint32_t, const RunResult &)> &failed,
                      const std::string &expected, CaseOutcome &outcome) {
    double best = 0;
    uint32_t knee = 0;
    for (const uint32_t depth : {1u, 2u, 4u, 8u, 16u, 32u}) {
        const RunResult result = run(depth);
        if (result.failed) {
            Fail(outcome, failed(depth, result), expected);
            return false;
        }
        outcome.notes.push_back((direction.empty() ? std::string() : direction + ", ") + "queue " +
                                std::to_string(depth) + ": " + Rate(result.megabytesPerSecond));
        if (result.megabytesPerSecond > best * 1.05) {
            best = result.megabytesPerSecond;
            knee = depth;
        }
    }
    outcome.notes.push_back((direction.empty() ? std::string("the rate") : direction) +
                            " stops rising at queue " + std::to_string(knee) + " (" + Rate(best) +
                            ")");
    return true;
}

// Gadget zero's source, which is always on: the rates at each depth, nothing checked (its pattern
// is the gadget's setting).
void CheckGadgetZeroQueueDepth(CaseContext &context, CaseOutcome &outcome) {
    constexpr ULONG kLength = 16 * kSizeUnit;
    RunSettings settings;
    settings.transferLength = kLength;
    settings.exchanges = 256;
    const SteadyClock clock;
    for (const uint32_t depth : {1u, 2u, 4u, 8u, 16u, 32u}) {
        const ModeRun source{DeviceProtocol::Mode::In, kLength, false, true};
        const RunResult result = RunModeTransfers(
            context.State(), settings, source, depth, clock, [](const std::string &) {},
            UsbLogSink());
        if (result.failed) {
            Fail(outcome,
                 "gadget zero's source at queue " + std::to_string(depth) + " failed after " +
                     std::to_string(result.exchangesDone) +
                     " transfers: " + FailureKindName(result.failure.kind),
                 "256 reads of " + std::to_string(kLength) + " bytes");
            return;
        }
        outcome.notes.push_back("device to host, queue " + std::to_string(depth) + ": " +
                                Rate(result.megabytesPerSecond));
    }
    outcome.notes.push_back("host to device: needs protocol version 2 with mode out");
}

} // namespace

void CheckQueueDepth(CaseContext &context, CaseOutcome &outcome) {
    if (context.Capabilities().gadgetZero) {
        CheckGadgetZeroQueueDepth(context, outcome);
        return;
    }
    const bool fast = context.Speed() == HighSpeed || context.Speed() == kSuperSpeed;
    const int size = fast ? 255 * kSizeUnit : 16 * kSizeUnit;
    RunSettings settings;
    settings.replySize = size;
    settings.check = ReplyCheck::Pattern;
    const SteadyClock clock;
    const auto run = [&](uint32_t depth, uint32_t exchanges) {
        settings.exchanges = exchanges;
        return RunQueuedExchanges(
            context.State(), settings, depth, clock, [](const std::string &) {}, UsbLogSink());
    };
    // WinUSB queues the reads of a deep queue one after the other without it; the other backends
    // change nothing. queue-depth is the last case, so no other case runs under it.
    const RawIoOutcome rawIo = SetRawIoWhereAllowed(context.State());
    if (!rawIo.set) {
        outcome.notes.push_back("RAW_IO left off: " + rawIo.whyNot);
    }
    // A few exchanges one at a time size the runs, so that each takes about a quarter of a
    // second however slow the device: the deeper queues only go faster.
    constexpr uint32_t kProbeExchanges = 8;
    const RunResult probe = run(1, kProbeExchanges);
    if (probe.failed) {
        Fail(outcome,
             "the first exchanges one at a time failed after " +
                 std::to_string(probe.exchangesDone),
             std::to_string(kProbeExchanges) + " exchanges of " + std::to_string(size) + " bytes");
        return;
    }
    const double bytesPerRun = probe.megabytesPerSecond * 1048576.0 / 4;
    const uint32_t exchanges =
        std::clamp<uint32_t>(uint32_t(bytesPerRun / size), 32, kMostExchangesPerDepth);
    const std::string expected =
        std::to_string(exchanges) + " exchanges of " + std::to_string(size) + " bytes";
    const auto deviceToHostFailed = [](uint32_t depth, const RunResult &result) {
        return "the run at queue " + std::to_string(depth) + " failed after " +
               std::to_string(result.exchangesDone) + " exchanges";
    };
    if (!SweepQueueDepths([&](uint32_t depth) { return run(depth, exchanges); }, "",
                          deviceToHostFailed, expected, outcome)) {
        return;
    }
    const ProtocolCapabilities &protocol = context.Capabilities();
    if (!protocol.protocolVersion2 ||
        (protocol.modes & DeviceProtocol::ModeBit(DeviceProtocol::Mode::Out)) == 0) {
        outcome.notes.push_back("host to device: needs protocol version 2 with mode out");
        return;
    }
    // The sink at the same length and as many transfers, so the two directions compare.
    settings.transferLength = ULONG(size);
    settings.rateOfSentBytes = true;
    const ModeRun sink{DeviceProtocol::Mode::Out, ULONG(size), false};
    const auto sinkRun = [&](uint32_t depth) {
        settings.exchanges = exchanges;
        return RunModeTransfers(
            context.State(), settings, sink, depth, clock, [](const std::string &) {},
            UsbLogSink());
    };
    const auto hostToDeviceFailed = [](uint32_t depth, const RunResult &result) {
        return "host to device at queue " + std::to_string(depth) + " failed after " +
               std::to_string(result.exchangesDone) +
               " transfers: " + FailureKindName(result.failure.kind);
    };
    SweepQueueDepths(sinkRun, "host to device", hostToDeviceFailed,
                     std::to_string(exchanges) + " sink transfers of " + std::to_string(size) +
                         " bytes",
                     outcome);
}
