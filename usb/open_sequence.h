#pragma once

#include "device_discovery.h"
#include "device_state.h"

#include <functional>
#include <string>

// Where the texts meant for the user's view go (the window's text view, or a CLI's output), in
// UTF-8.
using ViewTextSink = std::function<void(const std::string &text)>;

// Opens the device once: device handle, WinUSB, speed, pipes, transfer time-out, the drain of the
// replies the device still owes (DrainOwedRepliesAtOpen, which logs nothing and fails nothing),
// then the presence query whose set becomes the open latch. Returns 1 when the device counts as
// open (now or already), 0 after a failed step (the time-out policy of either pipe included), which
// has been logged into `log`, reported to the view and released. *report, when not null, receives
// what the discovery saw (left as it is while already open). Blocks on the platform calls; GUI
// thread (or the CLI's one thread).
struct OpenOptions {
    DeviceSelection selection;
    ULONG transferTimeoutMs = kTransferTimeoutMs;
};

BOOL OpenDeviceSequence(UsbDeviceState &state, const ViewTextSink &view, const UsbLogSink &log,
                        const OpenOptions &options = OpenOptions(),
                        DiscoveryReport *report = nullptr);
