// The measurement run of a version 2 mode (device_protocol.h) on a device that has said it
// speaks it: the queued run's machinery with the mode's transfers. Blocks for the whole run, on
// the caller's thread.
#pragma once

#include "device_protocol.h"
#include "throughput_run.h"

// The protocol of a gadget-zero device (SourceSink and Loopback functions): no requests at all,
// its source and sink always on, with the pattern it was given.
enum class GadgetZeroPattern { None, Zeros, Mod63 };

struct ModeRun {
    DeviceProtocol::Mode mode = DeviceProtocol::Mode::Reply;
    ULONG length = 0; // each transfer's, settings.transferLength too
    bool zeroLengthPacket = false;
    bool gadgetZero = false;
    GadgetZeroPattern zeroPattern = GadgetZeroPattern::None;
};

// The length of the reads that take a transfer of `length` bytes whole on an IN pipe of
// `packetSize`: a multiple of the packet size, so that a device's last full packet ends the read
// unless a zero-length packet is to follow, which then ends it.
ULONG ReadLengthFor(ULONG length, bool zeroLengthPacket, USHORT packetSize);

// Sets the mode (which starts the device's stream and counters at 0), then keeps
// min(queueDepth, exchanges) transfers in flight as RunQueuedExchanges does, each exchange:
//   reply: a 64-byte reply command and the read of its reply;
//   in: a read of `length` bytes of the device's stream;
//   out: a write of `length` bytes of the stream, the next part of it each;
//   loopback: that write and the read of its echo.
// settings.check applies to what is read (the echo is the stream the host sent); in mode out the
// device's counters, read after the last transfer, must show every byte sent and, with a pattern
// check, no bad word, else the run fails with DataMismatch at the device's offset. Every way out
// resets the device (RESET) before it ends as a failed queued run ends.
//
// On a gadget-zero device (run.gadgetZero) nothing is asked or set: in reads its source, out
// writes its sink and loopback its loopback function, all with run.zeroPattern (zeros when
// None); a write that its OUT endpoint's halt fails is its sink's report of bad data, a
// DataMismatch with sinkHalted.
RunResult RunModeTransfers(UsbDeviceState &state, const RunSettings &settings, const ModeRun &run,
                           uint32_t queueDepth, const MonotonicClock &clock,
                           const ViewTextSink &view, const UsbLogSink &log);
