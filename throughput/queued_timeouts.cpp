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
    // A transfer that ends right at its bound still counts; one that a failed wait left in flight
    // is timed out, as nothing else would end it. The platform's wait may end a little early (a
    // backend may keep its bound on a coarse clock), so the bound is judged on this clock.
    for (Clock::time_point at = now;; at = Clock::now()) {
        DWORD waitMs = INFINITE;
        if (bounded) {
            const Clock::duration left = deadline - at;
            waitMs = left <= Clock::duration::zero()
                         ? 0
                         : DWORD(std::chrono::ceil<std::chrono::milliseconds>(left).count());
        }
        WaitForBulkTransferEnd(&overlapped, waitMs);
        if (PollBulkTransfer(handle, &overlapped, bytes)) {
            Ended(pipe);
            return TransferEnd::Succeeded;
        }
        if (Platform::GetLastError() != ERROR_IO_INCOMPLETE) {
            break;
        }
        if (!bounded || waitMs == 0 || Clock::now() >= deadline) {
            return TransferEnd::TimedOut;
        }
    }
    Ended(pipe);
    return TransferEnd::Failed;
}
