#include "queued_timeouts.h"

PipeTimeouts TakeOverTimeouts(const UsbDeviceState &state, const UsbLogSink &log) {
    PipeTimeouts timeouts;
    ULONG read = 0;
    if (GetPipeTimeout(state.winUsbHandle, state.pipeId.pipeOutId, &read)) {
        timeouts.outMs = read;
    }
    if (GetPipeTimeout(state.winUsbHandle, state.pipeId.pipeInId, &read)) {
        timeouts.inMs = read;
    }
    SetTransferTimeout(state.winUsbHandle, state.pipeId, 0, log);
    return timeouts;
}

void GiveBackTimeouts(const UsbDeviceState &state, const PipeTimeouts &timeouts) {
    SetPipeTimeout(state.winUsbHandle, state.pipeId.pipeInId, timeouts.inMs);
    SetPipeTimeout(state.winUsbHandle, state.pipeId.pipeOutId, timeouts.outMs);
}

TransferEnd OldestTransferDeadlines::WaitAndCollect(WINUSB_INTERFACE_HANDLE handle,
                                                    OVERLAPPED &overlapped, ULONG *bytes,
                                                    Pipe pipe) {
    const Clock::time_point now = Clock::now();
    // Every transfer in flight became its pipe's oldest by now at the latest.
    for (Pipe each : {kOut, kIn}) {
        if (inFlight_[each] != 0 && !sinceKnown_[each]) {
            since_[each] = now;
            sinceKnown_[each] = true;
        }
    }
    const bool bounded = timeoutMs_[pipe] != 0;
    const Clock::time_point deadline = since_[pipe] + std::chrono::milliseconds(timeoutMs_[pipe]);
    const auto millisecondsLeft = [deadline](Clock::time_point at) {
        const Clock::duration left = deadline - at;
        return left <= Clock::duration::zero()
                   ? DWORD(0)
                   : DWORD(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    };
    // A transfer that ends right at its bound still counts; one that a failed wait left in flight
    // is timed out, as nothing else would end it. A backend may keep a wait's bound on a coarse
    // clock that lags on a loaded machine, so a wait that ends before the bound on this clock is
    // waited again for the rest: a few times at most, so that waits that do not sleep (a test's
    // backend) cannot make this spin.
    constexpr int kMostRewaits = 3;
    DWORD waitMs = bounded ? millisecondsLeft(now) : INFINITE;
    for (int rewaits = 0;; ++rewaits) {
        WaitForBulkTransferEnd(&overlapped, waitMs);
        if (PollBulkTransfer(handle, &overlapped, bytes)) {
            Ended(pipe);
            return TransferEnd::Succeeded;
        }
        if (Platform::GetLastError() != ERROR_IO_INCOMPLETE) {
            break;
        }
        if (!bounded || rewaits == kMostRewaits) {
            return TransferEnd::TimedOut;
        }
        waitMs = millisecondsLeft(Clock::now());
        if (waitMs == 0) {
            return TransferEnd::TimedOut;
        }
    }
    Ended(pipe);
    return TransferEnd::Failed;
}
