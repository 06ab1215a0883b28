// The queued run's time-out rule, one for every backend: a transfer's time-out counts from when it
// becomes the oldest transfer still in flight on its pipe, which is what WinUSB does without
// RAW_IO. The other backends count from each submission (and so does WinUSB with RAW_IO), which
// cuts the last reads of a deep queue short on a slow bus. So the run clears the pipes' own
// time-outs for its span and waits for each transfer itself.
#pragma once

#include "device_state.h"
#include "log_sink.h"
#include "winusb_device.h"

#include <chrono>

// The pipes' PIPE_TRANSFER_TIMEOUT in milliseconds (0: none), as the open sequence set them.
struct PipeTimeouts {
    ULONG outMs = kTransferTimeoutMs;
    ULONG inMs = kTransferTimeoutMs;
};

// Reads both pipes' time-outs (a pipe that does not say keeps kTransferTimeoutMs) and clears them;
// a failure to clear is logged as "WinUsb_SetPipePolicy Error %1". GiveBackTimeouts sets them
// again and logs nothing: after a failed run the device is released next, and one that has gone
// refuses.
PipeTimeouts TakeOverTimeouts(const UsbDeviceState &state, const UsbLogSink &log);
void GiveBackTimeouts(const UsbDeviceState &state, const PipeTimeouts &timeouts);

enum class TransferEnd { Succeeded, Failed, TimedOut };

// When each pipe's oldest transfer became the oldest, and the waits that this bounds. Transfers
// must be collected in the order they were submitted on each pipe.
//
// The clock is read only when a transfer has to be waited for, so that a queue that keeps up pays
// nothing: until then, the moment a pipe's oldest transfer became the oldest is taken as the first
// reading after it, which is never earlier, and later only by the host's own work in between.
class OldestTransferDeadlines {
  public:
    enum Pipe { kOut, kIn };

    explicit OldestTransferDeadlines(const PipeTimeouts &timeouts)
        : timeoutMs_{timeouts.outMs, timeouts.inMs} {}

    // A transfer is in flight on `pipe`; one on an empty pipe is its oldest from now on.
    void Submitted(Pipe pipe) {
        if (inFlight_[pipe]++ == 0) {
            sinceKnown_[pipe] = false;
        }
    }

    // Collects the oldest transfer in flight on `pipe`, waiting for it no longer than its pipe's
    // time-out from when it became the oldest. Succeeded with the bytes moved; Failed with the
    // transfer's error as the last error; TimedOut with the transfer still in flight (abort the
    // pipe, then collect it). Inline: a transfer that has ended is the timed loop's common case.
    TransferEnd Collect(WINUSB_INTERFACE_HANDLE handle, OVERLAPPED &overlapped, ULONG *bytes,
                        Pipe pipe) {
        if (PollBulkTransfer(handle, &overlapped, bytes)) {
            Ended(pipe);
            return TransferEnd::Succeeded;
        }
        if (Platform::GetLastError() != ERROR_IO_INCOMPLETE) {
            Ended(pipe);
            return TransferEnd::Failed;
        }
        return WaitAndCollect(handle, overlapped, bytes, pipe);
    }

  private:
    using Clock = std::chrono::steady_clock;

    // The next transfer on the pipe became the oldest about now.
    void Ended(Pipe pipe) {
        --inFlight_[pipe];
        sinceKnown_[pipe] = false;
    }
    TransferEnd WaitAndCollect(WINUSB_INTERFACE_HANDLE handle, OVERLAPPED &overlapped, ULONG *bytes,
                               Pipe pipe);

    ULONG timeoutMs_[2];
    unsigned inFlight_[2] = {0, 0};
    bool sinceKnown_[2] = {false, false};
    Clock::time_point since_[2];
};
