#include "raw_io.h"

#include "throughput_run.h"
#include "winusb_device.h"

namespace {

std::string WithError(const std::string &what) {
    return what + " (error " + std::to_string(Platform::GetLastError()) + ")";
}

} // namespace

const char *RawIoChoiceName(RawIoChoice choice) {
    switch (choice) {
    case RawIoChoice::On:
        return "on";
    case RawIoChoice::Off:
        return "off";
    case RawIoChoice::Auto:
        break;
    }
    return "auto";
}

RawIoOutcome SetRawIoWhereAllowed(const UsbDeviceState &state) {
    const UCHAR pipe = state.pipeId.pipeInId;
    const std::string reads = std::to_string(kReceiveLength) + "-byte reads";
    RawIoOutcome outcome;
    USHORT packetSize = 0;
    if (!QueryPipeMaxPacketSize(state.winUsbHandle, pipe, &packetSize) || packetSize == 0) {
        outcome.whyNot = "the IN pipe did not report its packet size";
        return outcome;
    }
    ULONG maximumTransferSize = 0;
    ULONG length = sizeof(maximumTransferSize);
    if (!Platform::WinUsb_GetPipePolicy(state.winUsbHandle, pipe, MAXIMUM_TRANSFER_SIZE, &length,
                                        &maximumTransferSize)) {
        outcome.whyNot = WithError("the IN pipe's MAXIMUM_TRANSFER_SIZE could not be read");
        return outcome;
    }
    if (kReceiveLength % packetSize != 0) {
        outcome.whyNot = reads + " are not a multiple of the IN pipe's " +
                         std::to_string(packetSize) + "-byte packets";
        return outcome;
    }
    if (kReceiveLength > maximumTransferSize) {
        outcome.whyNot = reads + " are above the IN pipe's MAXIMUM_TRANSFER_SIZE of " +
                         std::to_string(maximumTransferSize) + " bytes";
        return outcome;
    }
    UCHAR on = TRUE;
    if (!Platform::WinUsb_SetPipePolicy(state.winUsbHandle, pipe, RAW_IO, sizeof(on), &on)) {
        outcome.whyNot = WithError("WinUsb_SetPipePolicy refused RAW_IO");
        return outcome;
    }
    outcome.set = true;
    return outcome;
}
