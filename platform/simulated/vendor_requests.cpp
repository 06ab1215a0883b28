#include "vendor_requests.h"

#include <algorithm>

namespace Simulated {

namespace {

using namespace DeviceProtocol;

constexpr uint16_t kQueueDepth = 64;

ControlEnd Stall() {
    return {ERROR_GEN_FAILURE, 0};
}

ControlEnd Send(const uint8_t *record, size_t length, const WINUSB_SETUP_PACKET &setup,
                PUCHAR data) {
    const ULONG moved = std::min<ULONG>(setup.Length, ULONG(length));
    std::copy_n(record, moved, data);
    return {ERROR_SUCCESS, moved};
}

Info InfoOfThisDevice() {
    Info info;
    for (uint8_t mode = 0; mode < kModeCount; ++mode) {
        info.modes |= ModeBit(Mode(mode));
    }
    info.largestTransfer = kLargestReplyAtLeast;
    info.queueDepth = kQueueDepth;
    info.patterns = 1u << unsigned(Pattern::OffsetWords);
    info.requests = kStoreReadBack;
    return info;
}

bool Acceptable(const ModeRequest &request) {
    if (request.transferLength > kLargestReplyAtLeast) {
        return false;
    }
    return request.mode != Mode::In || request.transferLength != 0;
}

ControlEnd Store(Device &device, const WINUSB_SETUP_PACKET &setup, PUCHAR data, USHORT largest) {
    if (setup.Length > largest) {
        return Stall();
    }
    device.StoredBytes().assign(data, data + setup.Length);
    return {ERROR_SUCCESS, setup.Length};
}

ControlEnd ReadBack(Device &device, const WINUSB_SETUP_PACKET &setup, PUCHAR data, USHORT largest) {
    if (setup.Length > largest) {
        return Stall();
    }
    std::vector<UCHAR> answer = device.StoredBytes();
    // Gadget zero answers its whole request from its ep0 buffer, whatever was written.
    if (device.IsGadgetZero()) {
        answer.resize(setup.Length);
    }
    if (device.SpoilsThisReadBack()) {
        if (answer.empty()) {
            answer.push_back(0);
        } else {
            answer[0] = UCHAR(~answer[0]);
        }
    }
    return Send(answer.data(), answer.size(), setup, data);
}

// SourceSink's control write (0x5b) and read (0x5c): vendor requests to the device, wValue and
// wIndex 0, the ep0 buffer's 4096 bytes at most.
ControlEnd AnswerGadgetZeroRequest(Device &device, const WINUSB_SETUP_PACKET &setup, PUCHAR data) {
    constexpr USHORT kEp0Buffer = 4096;
    if (setup.Value != 0 || setup.Index != 0) {
        return Stall();
    }
    if (setup.RequestType == 0x40 && setup.Request == 0x5b) {
        return Store(device, setup, data, kEp0Buffer);
    }
    if (setup.RequestType == 0xC0 && setup.Request == 0x5c) {
        return ReadBack(device, setup, data, kEp0Buffer);
    }
    return Stall();
}

} // namespace

ControlEnd AnswerVendorRequest(Device &device, const WINUSB_SETUP_PACKET &setup, PUCHAR data) {
    if (device.IsGadgetZero()) {
        return AnswerGadgetZeroRequest(device, setup, data);
    }
    if (!device.SpeaksVersion2() || setup.Index != 0 || setup.Value != 0) {
        return Stall();
    }
    const bool in = setup.RequestType == kVendorInToInterface;
    if (!in && setup.RequestType != kVendorOutToInterface) {
        return Stall();
    }
    switch (setup.Request) {
    case kRequestInfo: {
        if (!in) {
            return Stall();
        }
        uint8_t record[kInfoLength];
        EncodeInfo(InfoOfThisDevice(), record);
        return Send(record, sizeof record, setup, data);
    }
    case kRequestStatus: {
        if (!in) {
            return Stall();
        }
        uint8_t record[kStatusLength];
        EncodeStatus(device.Counters(), record);
        return Send(record, sizeof record, setup, data);
    }
    case kRequestReset:
        if (in || setup.Length != 0) {
            return Stall();
        }
        device.SetMode(ModeRequest{});
        return {ERROR_SUCCESS, 0};
    case kRequestMode: {
        ModeRequest request;
        if (in || setup.Length != kModeLength || !DecodeModeRequest(data, setup.Length, &request) ||
            !Acceptable(request)) {
            return Stall();
        }
        device.SetMode(request);
        return {ERROR_SUCCESS, setup.Length};
    }
    case kRequestStore:
        return in ? Stall() : Store(device, setup, data, kLargestStore);
    case kRequestReadBack:
        return in ? ReadBack(device, setup, data, kLargestStore) : Stall();
    default:
        return Stall();
    }
}

} // namespace Simulated
