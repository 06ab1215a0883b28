// RAW_IO on the bulk IN pipe, for the queued run: WinUSB then hands each read to the host
// controller at once instead of holding it until the one before it has ended, which is what lets a
// deep queue keep the bus busy on Windows. WinUSB fails a read under RAW_IO whose length is not a
// multiple of the pipe's packet size or is above its MAXIMUM_TRANSFER_SIZE, so it is set only
// where the runs' reads keep both rules: the classic runs' kReceiveLength bytes, or each mode
// run's transfer as its reads take it. The window never sets it.
#pragma once

#include "device_state.h"
#include "mode_run.h"

#include <string>
#include <vector>

// What a front end asks for: set it where the reads allow it, set it or refuse to run, never.
enum class RawIoChoice { Auto, On, Off };

// "auto", "on", "off".
const char *RawIoChoiceName(RawIoChoice choice);

struct RawIoOutcome {
    bool set = false;
    std::string whyNot; // for people, when not set: "81920-byte reads are not a multiple ..."
};

// Reads the IN pipe's packet size and MAXIMUM_TRANSFER_SIZE of the open device in `state` and sets
// RAW_IO on the pipe when the reads of the runs to come allow it: those of `modeRuns`, or the
// classic runs' when it is empty (an out run reads nothing). The same platform calls on every
// backend.
RawIoOutcome SetRawIoWhereAllowed(const UsbDeviceState &state,
                                  const std::vector<ModeRun> &modeRuns = {});
