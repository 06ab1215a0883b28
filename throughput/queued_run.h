// The measurement run with several exchanges in flight: what the device and the bus can do when
// the host never lets them wait. Blocks for the whole run, on the caller's thread.
#pragma once

#include "owed_replies.h"
#include "throughput_run.h"

constexpr uint32_t kMostQueuedExchanges = 64;
static_assert(kMostQueuedExchanges + 1 <= kMostReadsAtOpen,
              "an open drains what the deepest queue can leave owed");

// Keeps min(queueDepth, exchanges) exchanges in flight on a device that OpenDeviceSequence has
// opened: each a command write and a reply read submitted together, with a command buffer and a
// receive buffer of its own; replies are taken in the order of the commands, and an exchange's
// slot is submitted again as soon as its reply has been taken. The rate is timed from the first
// submission to the last reply taken; an exchange's latency runs from the submission of its
// command to the taking of its reply, its interval from the previous reply taken (the first
// from the start) to its own. Each transfer is bounded by its pipe's time-out as the open set
// it, counted from when it becomes the oldest transfer still in flight on its pipe, the same on
// every backend (queued_timeouts.h): the run clears the pipes' own time-outs for its span and
// sets them again before it ends. A transfer that outlives its bound fails the run with
// ERROR_SEM_TIMEOUT.
//
// The first failure, or a stop asked for, ends the run: both pipes are aborted and every
// transfer still in flight is collected, then it ends as RunExchanges does (log, stall mend,
// drain of the replies still owed, release, view). Its figures count the exchanges before the
// failing one, and of that one its command when it was sent and whatever its reply read
// reported; the transfers queued behind it are not counted.
RunResult RunQueuedExchanges(UsbDeviceState &state, const RunSettings &settings,
                             uint32_t queueDepth, const MonotonicClock &clock,
                             const ViewTextSink &view, const UsbLogSink &log);
