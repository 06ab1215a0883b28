// control-status, control-lengths, control-readback: the default pipe.
#include "cases.h"
#include "link_speed.h"
#include "protocol_requests.h"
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
    const ProtocolCapabilities &protocol = context.Capabilities();
    if (!protocol.gadgetZero && !protocol.protocolVersion2) {
        NotRun(outcome, ClassicOnlyReason());
        return;
    }
    if (!protocol.gadgetZero && (protocol.requests & DeviceProtocol::kStoreReadBack) == 0) {
        NotRun(outcome, "the device speaks protocol version 2 without STORE and READ-BACK");
        return;
    }
    const ControlStore store =
        protocol.gadgetZero ? ControlStore::GadgetZero : ControlStore::Protocol2;
    std::vector<UCHAR> device;
    if (!context.Descriptor(kDeviceDescriptor, 0, 0, 18, &device) || device.size() < 8) {
        Fail(outcome, "the device descriptor could not be read", "18 bytes");
        return;
    }
    // bMaxPacketSize0 is an exponent at SuperSpeed.
    const size_t packet = context.Speed() == kSuperSpeed ? size_t(1) << device[7] : device[7];
    const size_t largest =
        protocol.gadgetZero ? kLargestGadgetZeroControl : DeviceProtocol::kLargestStore;
    std::vector<size_t> lengths;
    for (const size_t length :
         {size_t(0), packet - 1, packet, packet + 1, 2 * packet + 1, size_t(1000), largest}) {
        if (length <= largest && (lengths.empty() || length > lengths.back())) {
            lengths.push_back(length);
        }
    }
    for (const size_t length : lengths) {
        // Every byte different from its neighbours and from the last round's, so that a stale
        // or shifted read-back shows.
        std::vector<UCHAR> written(length);
        for (size_t index = 0; index < length; ++index) {
            written[index] = UCHAR(index * 7 + length);
        }
        const std::string what = std::to_string(length) + " bytes";
        if (!context.StoreBytes(store, written)) {
            Fail(outcome, "the control write of " + what + " failed", "it taken");
            return;
        }
        std::vector<UCHAR> read;
        if (!context.ReadBackBytes(store, USHORT(length), &read)) {
            Fail(outcome, "the read-back of " + what + " failed", "the bytes written");
            return;
        }
        if (read != written) {
            const size_t at = size_t(
                std::mismatch(read.begin(), read.end(), written.begin(), written.end()).first -
                read.begin());
            const std::string where = at < read.size() && at < length
                                          ? ": byte " + std::to_string(at) + " is " +
                                                HexText(read[at], 2) + ", " +
                                                HexText(written[at], 2) + " was written"
                                          : "";
            Fail(outcome,
                 "the read-back of " + what + " brought " + std::to_string(read.size()) + " bytes" +
                     where,
                 "the " + what + " written");
            return;
        }
    }
    std::string list;
    for (const size_t length : lengths) {
        list += (list.empty() ? "" : ", ") + std::to_string(length);
    }
    outcome.notes.push_back("written and read back: " + list + " bytes");
}
