#include "owed_replies.h"

#include "winusb_device.h"

#include <algorithm>
#include <vector>

std::chrono::milliseconds DrainReadWait(UCHAR speed) {
    return std::chrono::milliseconds(speed == HighSpeed ? 10 : 100);
}

uint32_t DrainOwedReplies(const UsbDeviceState &state, const DrainLimits &limits) {
    using Clock = std::chrono::steady_clock;
    OVERLAPPED read{};
    if (!CreateTransferEvent(&read)) {
        return 0;
    }
    std::vector<UCHAR> reply(kDrainReadLength);
    const Clock::time_point end = Clock::now() + limits.total;
    const std::chrono::milliseconds readWait = DrainReadWait(state.deviceSpeed);
    uint32_t drained = 0;
    for (uint32_t attempt = 0; attempt < limits.reads; ++attempt) {
        const Clock::duration left = end - Clock::now();
        if (left <= Clock::duration::zero()) {
            break;
        }
        const auto wait =
            std::chrono::ceil<std::chrono::milliseconds>(std::min<Clock::duration>(readWait, left));
        if (!SubmitBulkRead(state.winUsbHandle, state.pipeId.pipeInId, reply.data(),
                            kDrainReadLength, &read)) {
            break;
        }
        if (WaitForBulkTransferEnd(&read, DWORD(wait.count())) != WAIT_OBJECT_0) {
            AbortBulkEndpoint(state.winUsbHandle, state.pipeId.pipeInId);
        }
        ULONG bytes = 0;
        // After an abort a reply that ended first still counts.
        if (!WaitForBulkTransfer(state.winUsbHandle, &read, &bytes)) {
            break;
        }
        ++drained;
    }
    CloseTransferEvent(&read);
    return drained;
}

uint32_t DrainOwedRepliesAtOpen(const UsbDeviceState &state) {
    return DrainOwedReplies(
        state, {kMostReadsAtOpen, kMostReadsAtOpen * DrainReadWait(state.deviceSpeed)});
}
