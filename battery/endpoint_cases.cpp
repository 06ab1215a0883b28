// halt and toggle: ENDPOINT_HALT set, cleared, and cleared on an endpoint that is not halted.
#include "cases.h"
#include "command_packet.h"
#include "throughput_run.h"
#include "usb_requests.h"

using namespace UsbRequest;

namespace {

// A short reply: one packet at high speed, so that the toggle the exchange leaves is DATA1.
constexpr int kSmallReply = kSizeUnit;

bool HaltBit(CaseContext &context, UCHAR endpoint, bool *halted) {
    USHORT status = 0;
    if (!context.Status(kRecipientEndpoint, endpoint, &status)) {
        return false;
    }
    *halted = (status & kEndpointHalted) != 0;
    return true;
}

// A transfer on the halted `endpoint`; it must stall. The command a write may bring is a classic
// one, so that a device that takes it anyway owes no more than a reply.
TransferEnd TransferOnHalted(CaseContext &context, UCHAR endpoint, DWORD *error) {
    if (endpoint == context.OutPipe()) {
        CommandPacket command = BuildCommandPacket(kSmallReply);
        return context.Write(reinterpret_cast<const UCHAR *>(&command), kCommandLength, error);
    }
    std::vector<UCHAR> buffer(kReceiveLength);
    ULONG moved = 0;
    return context.Read(buffer.data(), ULONG(buffer.size()), &moved, error);
}

void CheckHaltOf(CaseContext &context, CaseOutcome &outcome, UCHAR endpoint) {
    const std::string name = EndpointName(endpoint);
    if (!context.SetHalt(endpoint)) {
        Fail(outcome, "SET_FEATURE(ENDPOINT_HALT) on " + name + " failed", "the request accepted");
        return;
    }
    bool halted = false;
    if (!HaltBit(context, endpoint, &halted) || !halted) {
        Fail(outcome,
             "after SET_FEATURE(ENDPOINT_HALT), GET_STATUS of " + name + " " +
                 (context.Hung() ? "got no answer" : "shows no halt"),
             "bit 0 of the status set");
        return;
    }
    DWORD error = 0;
    const TransferEnd end = TransferOnHalted(context, endpoint, &error);
    if (end != TransferEnd::Stalled) {
        Fail(outcome,
             "a transfer on the halted " + name + " ended with " + TransferEndText(end, error),
             "a stall");
        return;
    }
    if (!context.ClearHalt(endpoint)) {
        Fail(outcome, "CLEAR_FEATURE(ENDPOINT_HALT) on " + name + " failed",
             "the request accepted");
        return;
    }
    if (!HaltBit(context, endpoint, &halted) || halted) {
        Fail(outcome,
             "after CLEAR_FEATURE(ENDPOINT_HALT), GET_STATUS of " + name + " " +
                 (context.Hung() ? "got no answer" : "still shows the halt"),
             "bit 0 of the status clear");
        return;
    }
    std::string problem;
    if (context.Exchange(kSmallReply, &problem) != TransferEnd::Done) {
        Fail(outcome, "after the halt of " + name + " was cleared, " + problem,
             "transfers that work again");
    }
}

} // namespace

void CheckHalt(CaseContext &context, CaseOutcome &outcome) {
    for (const UCHAR endpoint : {context.InPipe(), context.OutPipe()}) {
        CheckHaltOf(context, outcome, endpoint);
        if (outcome.verdict != Verdict::Pass || context.Hung()) {
            return;
        }
    }
}

void CheckToggle(CaseContext &context, CaseOutcome &outcome) {
    for (const UCHAR endpoint : {context.InPipe(), context.OutPipe()}) {
        const std::string name = EndpointName(endpoint);
        std::string problem;
        // One exchange first, so that the toggles stand at DATA1 when the request resets them.
        if (context.Exchange(kSmallReply, &problem) != TransferEnd::Done) {
            Fail(outcome, "before CLEAR_FEATURE, " + problem, "a working exchange");
            return;
        }
        if (!context.ClearHalt(endpoint)) {
            Fail(outcome, "CLEAR_FEATURE(ENDPOINT_HALT) on " + name + ", not halted, failed",
                 "the request accepted");
            return;
        }
        // A device that keeps its toggle drops the host's next packet as a repeat (OUT), or sends
        // one the host drops (IN): the exchange then waits for its time-out.
        for (int exchange = 0; exchange < 3; ++exchange) {
            if (context.Exchange(kSmallReply, &problem) != TransferEnd::Done) {
                Fail(outcome,
                     "after CLEAR_FEATURE(ENDPOINT_HALT) on " + name + ", not halted, " + problem,
                     "the data toggle reset to DATA0 and transfers that go on working");
                return;
            }
        }
    }
}
