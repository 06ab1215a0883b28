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
    return info;
}

bool Acceptable(const ModeRequest &request) {
    if (request.transferLength > kLargestReplyAtLeast) {
        return false;
    }
    return request.mode != Mode::In || request.transferLength != 0;
}

} // namespace

ControlEnd AnswerVendorRequest(Device &device, const WINUSB_SETUP_PACKET &setup, PUCHAR data) {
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
    default:
        return Stall();
    }
}

} // namespace Simulated
