#include "battery.h"

#include "cases.h"
#include "protocol_requests.h"
#include "winusb_device.h"

#include <algorithm>

namespace {

struct CaseEntry {
    BatteryCaseInfo info;
    CaseFunction run;
    // The case is made of classic commands, which a gadget-zero device does not answer.
    bool classicCommands = false;
};

const std::vector<CaseEntry> &Entries() {
    static const std::vector<CaseEntry> entries = {
        {{"descriptors", "device, configuration, qualifier, BOS, string and Microsoft OS "
                         "descriptors consistent; bulk packet sizes legal for the speed"},
         CheckDescriptors},
        {{"control-status", "GET_STATUS of the device, interface 0 and endpoints 0, IN and OUT"},
         CheckControlStatus},
        {{"control-lengths", "GET_DESCRIPTOR of the device and configuration at every length "
                             "from 1 to the whole"},
         CheckControlLengths},
        {{"control-readback", "a control write read back at 0, packet size - 1, packet size, "
                              "packet size + 1 and larger lengths (protocol version 2)"},
         CheckControlReadBack},
        {{"halt", "SET_FEATURE(ENDPOINT_HALT) on each bulk endpoint shows in GET_STATUS and "
                  "stalls a transfer; CLEAR_FEATURE clears it"},
         CheckHalt,
         true},
        {{"toggle", "CLEAR_FEATURE(ENDPOINT_HALT) on an endpoint that is not halted resets its "
                    "data toggle; transfers go on"},
         CheckToggle,
         true},
        {{"cancellation", "transfers aborted in the middle of a full queue; the stream goes on, "
                          "nothing lost or doubled"},
         CheckCancellation,
         true},
        {{"packet-boundaries", "replies around and at whole multiples of the packet size into a "
                               "larger read"},
         CheckPacketBoundaries,
         true},
        {{"packet-boundaries-odd", "replies and sink transfers of packet size - 1 and + 1, with "
                                   "and without a zero-length packet (protocol version 2)"},
         CheckOddPacketBoundaries},
        {{"queue-depth", "the rate at queue 1, 2, 4, 8, 16 and 32, and where it stops rising"},
         CheckQueueDepth},
    };
    return entries;
}

double Seconds(std::chrono::nanoseconds span) {
    return std::chrono::duration<double>(span).count();
}

// After a case that did not pass nothing of it may reach the next: its transfers end, the pipes'
// halts and toggles are cleared, and the next open drains the replies still owed.
void Recover(UsbDeviceState &state, const UsbLogSink &log) {
    if (state.winUsbHandle == INVALID_HANDLE_VALUE) {
        return;
    }
    for (const UCHAR pipe : {state.pipeId.pipeInId, state.pipeId.pipeOutId}) {
        AbortBulkEndpoint(state.winUsbHandle, pipe);
        ResetBulkEndpoint(state.winUsbHandle, pipe, log);
    }
    ReleaseDevice(state);
}

} // namespace

ProtocolCapabilities DiscoverCapabilities(const UsbDeviceState &state, bool gadgetZero) {
    ProtocolCapabilities capabilities;
    capabilities.gadgetZero = gadgetZero;
    DeviceProtocol::Info info;
    if (!gadgetZero && DiscoverProtocol(state.winUsbHandle, &info) == ProtocolAnswer::Version2) {
        capabilities.protocolVersion2 = true;
        capabilities.modes = info.modes;
        capabilities.largestTransfer = info.largestTransfer;
        capabilities.queueDepth = info.queueDepth;
        capabilities.requests = info.requests;
    }
    return capabilities;
}

const char *VerdictName(Verdict verdict) {
    switch (verdict) {
    case Verdict::Pass:
        return "pass";
    case Verdict::Fail:
        return "fail";
    case Verdict::NotRun:
        return "not-run";
    case Verdict::Hung:
        break;
    }
    return "hung";
}

const std::vector<BatteryCaseInfo> &BatteryCases() {
    static const std::vector<BatteryCaseInfo> cases = [] {
        std::vector<BatteryCaseInfo> infos;
        for (const CaseEntry &entry : Entries()) {
            infos.push_back(entry.info);
        }
        return infos;
    }();
    return cases;
}

std::vector<CaseOutcome> RunBattery(UsbDeviceState &state, const BatteryPlan &plan,
                                    const MonotonicClock &clock, const UsbLogSink &log,
                                    const std::function<void(const CaseOutcome &)> &each) {
    std::vector<CaseOutcome> outcomes;
    bool unreachable = false;
    for (const CaseEntry &entry : Entries()) {
        const std::string name = entry.info.name;
        if (!plan.cases.empty() &&
            std::find(plan.cases.begin(), plan.cases.end(), name) == plan.cases.end()) {
            continue;
        }
        CaseOutcome outcome;
        outcome.name = name;
        const std::chrono::nanoseconds start = clock.Now();
        if (!unreachable && state.deviceInfoSet == nullptr && !(plan.open && plan.open())) {
            unreachable = true;
        }
        if (unreachable) {
            NotRun(outcome, "the device could not be opened");
        } else if (entry.classicCommands && plan.capabilities.gadgetZero) {
            NotRun(outcome, "gadget zero answers no classic commands");
        } else {
            CaseContext context(state, plan.capabilities, start + plan.caseBudget, clock);
            entry.run(context, outcome);
            if (context.Hung()) {
                outcome.verdict = Verdict::Hung;
                outcome.seen = context.HungAt();
            } else if (context.PastDeadline()) {
                outcome.verdict = Verdict::Hung;
                outcome.seen =
                    "the case outlasted its " + std::to_string(plan.caseBudget.count()) + " ms";
            }
            if (outcome.verdict == Verdict::Fail || outcome.verdict == Verdict::Hung) {
                Recover(state, log);
            }
        }
        outcome.seconds = Seconds(clock.Now() - start);
        if (each) {
            each(outcome);
        }
        outcomes.push_back(outcome);
    }
    return outcomes;
}

bool BatteryPassed(const std::vector<CaseOutcome> &outcomes) {
    return std::all_of(outcomes.begin(), outcomes.end(), [](const CaseOutcome &outcome) {
        return outcome.verdict == Verdict::Pass || outcome.verdict == Verdict::NotRun;
    });
}
