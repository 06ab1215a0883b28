// control-status, control-lengths, control-readback: the default pipe.
#include "cases.h"
#include "usb_requests.h"

#include <algorithm>

using namespace UsbRequest;

void CheckControlStatus(CaseContext &context, CaseOutcome &outcome) {
    USHORT status = 0;
    if (!context.Status(kRecipientDevice, 0, &status)) {
        Fail(outcome, "GET_STATUS of the device failed", "two bytes of status");
        return;
    }
    if (!context.Status(kRecipientInterface, 0, &status)) {
        Fail(outcome, "GET_STATUS of interface 0 failed", "two bytes of status");
        return;
    }
    for (const UCHAR endpoint : {UCHAR(0), context.InPipe(), context.OutPipe()}) {
        if (!context.Status(kRecipientEndpoint, endpoint, &status)) {
            Fail(outcome, "GET_STATUS of endpoint " + EndpointName(endpoint) + " failed",
                 "two bytes of status");
            return;
        }
        if (status != 0) {
            Fail(outcome,
                 "endpoint " + EndpointName(endpoint) + " reports status " + std::to_string(status),
                 "0: not halted, the other bits reserved");
            return;
        }
    }
}

void CheckControlLengths(CaseContext &context, CaseOutcome &outcome) {
    for (const UCHAR type : {kDeviceDescriptor, kConfigurationDescriptor}) {
        std::vector<UCHAR> whole;
        if (!context.Descriptor(type, 0, 0, 9, &whole) || whole.size() < 4) {
            Fail(outcome, "descriptor type " + std::to_string(type) + " could not be read",
                 "the device and configuration descriptors");
            return;
        }
        const USHORT full = type == kDeviceDescriptor ? whole[0] : USHORT(whole[2] | whole[3] << 8);
        if (!context.Descriptor(type, 0, 0, full, &whole) || whole.size() != full) {
            Fail(outcome, "descriptor type " + std::to_string(type) + " came short at its length",
                 std::to_string(full) + " bytes");
            return;
        }
        // Every length, so that a device that answers only some (a multiple of its packet size,
        // say) or sends more than asked shows.
        for (USHORT length = 1; length <= full; ++length) {
            std::vector<UCHAR> part;
            const bool read = context.Descriptor(type, 0, 0, length, &part);
            if (!read || part != std::vector<UCHAR>(whole.begin(), whole.begin() + length)) {
                Fail(outcome,
                     "descriptor type " + std::to_string(type) + " asked for " +
                         std::to_string(length) + " bytes: " +
                         (read ? std::to_string(part.size()) + " bytes that differ"
                               : std::string("the request failed")),
                     "its first " + std::to_string(length) + " bytes");
                return;
            }
            if (context.Hung() || context.PastDeadline()) {
                return;
            }
        }
    }
}

void CheckControlReadBack(CaseContext &context, CaseOutcome &outcome) {
    if (!context.Capabilities().protocolVersion2) {
        NotRun(outcome, ClassicOnlyReason());
        return;
    }
    // Protocol version 2 names its store and read-back requests; until they are wired in here,
    // nothing is sent that the device could misread.
    NotRun(outcome, "the control write and read-back of protocol version 2 are not wired in yet");
}
