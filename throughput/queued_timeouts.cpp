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
    DWORD waitMs = INFINITE;
    if (timeoutMs_[pipe] != 0) {
        const Clock::duration left =
            since_[pipe] + std::chrono::milliseconds(timeoutMs_[pipe]) - now;
        waitMs = left <= Clock::duration::zero()
                     ? 0
                     : DWORD(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    // A transfer that ends right at its bound still counts; one that a failed wait left in flight
    // is timed out, as nothing else would end it.
    WaitForBulkTransferEnd(&overlapped, waitMs);
    if (PollBulkTransfer(handle, &overlapped, bytes)) {
        Ended(pipe);
        return TransferEnd::Succeeded;
    }
    if (Platform::GetLastError() == ERROR_IO_INCOMPLETE) {
        return TransferEnd::TimedOut;
    }
    Ended(pipe);
    return TransferEnd::Failed;
}
