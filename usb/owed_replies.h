// The replies a device still owes for commands of an earlier run. A device queues a reply for
// every command it has read, and nothing resyncs it at an open: a failed run leaves up to its
// queue depth of them (a timed-out read its one), and the next run would take them for its own.
// They are read here and dropped, their bytes counted nowhere; nothing is logged.
#pragma once

#include "device_state.h"

#include <chrono>
#include <cstdint>

// As long as the runs' reads, so that one read takes a whole reply.
constexpr ULONG kDrainReadLength = 81920;
// What an open drains at most: the replies of the deepest queue a run keeps, and the read that
// finds nothing more.
constexpr uint32_t kMostReadsAtOpen = 64 + 1;

struct DrainLimits {
    uint32_t reads;
    std::chrono::milliseconds total;
};

// How long one drain read waits at `speed` (a DEVICE_SPEED code) before it counts as finding
// nothing: a whole read of kDrainReadLength bytes on an idle bus with room to spare (1.6 ms at
// high speed, 68 ms at full speed), so that a reply on its way is not cut in two, whose tail the
// next run would read.
std::chrono::milliseconds DrainReadWait(UCHAR speed);

// Reads on the IN pipe of the open device in `state` until a read does not end within
// DrainReadWait (it is aborted) or fails, or limits.reads reads have been made; no read waits past
// limits.total from the start. Nothing may be in flight on the IN pipe. Returns how many replies
// were read. Blocks for at most about limits.total.
uint32_t DrainOwedReplies(const UsbDeviceState &state, const DrainLimits &limits);

// The drain of every open, before the first command: a reply can come later than the drain that
// ended the run that owed it.
uint32_t DrainOwedRepliesAtOpen(const UsbDeviceState &state);
