// The measurement: every size, each --repeat times, on the process's one device state.
#pragma once

#include "device_protocol.h"
#include "metadata.h"
#include "mode_run.h"
#include "open_sequence.h"
#include "progress.h"
#include "raw_io.h"
#include "statistics.h"
#include "writer.h"

#include <QIODevice>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <vector>

struct RunPlan {
    std::vector<int> sizes;
    uint32_t exchanges = kExchangesPerRun;
    uint32_t repeat = 1;
    uint32_t queueDepth = 1;
    RawIoChoice rawIo = RawIoChoice::Auto;
    ReplyCheck check = ReplyCheck::Length;
    OpenOptions open;
    // What the open sequence would show in the window's view ("找到设备") goes to standard error
    // only when set.
    bool verbose = false;
    // The USB layer's and the runs' log.
    UsbLogSink log;
    // For the message when no device opens: whether the udev rule may be why.
    bool hintAtAccessRights = false;
    // Once it holds true, the run in progress ends at its next exchange boundary, reported as
    // interrupted, and no other run starts.
    const std::atomic<bool> *stop = nullptr;
    // Above 0: each run lasts this long instead of `exchanges`, cut into buckets of `interval`.
    std::chrono::nanoseconds duration{0};
    std::chrono::nanoseconds interval = std::chrono::seconds(1);
    // A bucket below this fraction of the median bucket rate is slow.
    double gapThreshold = 0.5;
    // With a duration: a failure is counted, the device opened again, and the run goes on.
    bool keepGoing = false;
    // When set, every exchange's latency is written to it as it is taken (--latency-log).
    QIODevice *latencyLog = nullptr;
    // Version 2 runs (NeedsVersion2): the device is asked once it is open, and refused
    // (NoDevice) unless it speaks version 2 with this mode and these sizes.
    bool version2 = false;
    DeviceProtocol::Mode mode = DeviceProtocol::Mode::Reply;
    bool zeroLengthPacket = false;
    // --protocol zero: the modes' runs on a gadget-zero device, which is asked nothing.
    bool gadgetZero = false;
    GadgetZeroPattern zeroPattern = GadgetZeroPattern::None;
};

// TransferFailed: a transfer failed or a reply failed its check. Interrupted: `stop` ended a
// run.
enum class RunsOutcome { Complete, TransferFailed, Interrupted, NoDevice };

struct Measurement {
    std::vector<RunRecord> runs;
    DeviceFacts device; // known once a device was opened
};

// Opens through OpenDeviceSequence before each run (a no-op while the device stays open; after a
// release it opens again) and stops at the first failed open or run. A queue depth of 1 runs the
// window's loop, a deeper one the queued loop, after each open with RAW_IO on the IN pipe as
// plan.rawIo asks (RawIoChoice::On where it cannot be set: NoDevice, nothing run). Each run goes to
// `writer` as it ends; Finish is the caller's. Messages go to standard error; `progress` may be
// null. The device is released at the end.
RunsOutcome RunAll(const RunPlan &plan, ResultWriter &writer, ProgressDisplay *progress,
                   Measurement *measurement);
