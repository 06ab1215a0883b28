#include "raw_io.h"

#include "throughput_run.h"
#include "winusb_device.h"

namespace {

std::string WithError(const std::string &what) {
    return what + " (error " + std::to_string(Platform::GetLastError()) + ")";
}

// A classic run's reads, or each of the mode runs' that read at all.
std::vector<ULONG> ReadLengths(const std::vector<ModeRun> &modeRuns, USHORT packetSize) {
    if (modeRuns.empty()) {
        return {kReceiveLength};
    }
    std::vector<ULONG> lengths;
    for (const ModeRun &run : modeRuns) {
        if (run.mode != DeviceProtocol::Mode::Out) {
            lengths.push_back(ReadLengthFor(run.length, run.zeroLengthPacket, packetSize));
        }
    }
    return lengths;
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

RawIoOutcome SetRawIoWhereAllowed(const UsbDeviceState &state,
                                  const std::vector<ModeRun> &modeRuns) {
    const UCHAR pipe = state.pipeId.pipeInId;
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
    for (const ULONG read : ReadLengths(modeRuns, packetSize)) {
        const std::string reads = std::to_string(read) + "-byte reads";
        if (read % packetSize != 0) {
            outcome.whyNot = reads + " are not a multiple of the IN pipe's " +
                             std::to_string(packetSize) + "-byte packets";
            return outcome;
        }
        if (read > maximumTransferSize) {
            outcome.whyNot = reads + " are above the IN pipe's MAXIMUM_TRANSFER_SIZE of " +
                             std::to_string(maximumTransferSize) + " bytes";
            return outcome;
        }
    }
    UCHAR on = TRUE;
    if (!Platform::WinUsb_SetPipePolicy(state.winUsbHandle, pipe, RAW_IO, sizeof(on), &on)) {
        outcome.whyNot = WithError("WinUsb_SetPipePolicy refused RAW_IO");
        return outcome;
    }
    outcome.set = true;
    return outcome;
}
