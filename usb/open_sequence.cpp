#include "open_sequence.h"

#include "owed_replies.h"
#include "winusb_device.h"

namespace {

// Whatever the earlier steps opened is released here, so that retries leak nothing.
BOOL FailOpen(UsbDeviceState &state, const ViewTextSink &view) {
    ReleaseDevice(state);
    view("未找到设备");
    return 0;
}

BOOL FailStep(UsbDeviceState &state, const ViewTextSink &view, const UsbLogSink &log,
              const char *message) {
    Log(log, LogStyle::Literal, message);
    return FailOpen(state, view);
}

} // namespace

BOOL OpenDeviceSequence(UsbDeviceState &state, const ViewTextSink &view, const UsbLogSink &log,
                        const OpenOptions &options, DiscoveryReport *report) {
    if (state.deviceInfoSet != nullptr) {
        return 1;
    }

    state.lastResult =
        GetDeviceHandle(state.interfaceGuid, &state.deviceHandle, log, options.selection, report);
    if (!state.lastResult) {
        return FailStep(state, view, log, "获取设备句柄错误");
    }
    state.lastResult = GetWinUsbHandle(state.deviceHandle, &state.winUsbHandle, log);
    if (!state.lastResult) {
        return FailStep(state, view, log, "获取WinUsb句柄错误");
    }
    state.lastResult = GetUSBDeviceSpeed(state.winUsbHandle, &state.deviceSpeed, log);
    if (!state.lastResult) {
        return FailStep(state, view, log, "获取GetUSBDeviceSpeed句柄错误");
    }
    state.lastResult = QueryDeviceEndpoints(state.winUsbHandle, &state.pipeId, log);
    if (!state.lastResult) {
        return FailStep(state, view, log, "获取QueryDeviceEndpoints句柄错误");
    }
    // Without the bound a silent device would hold the caller for ever; the policy call has
    // logged its own message.
    state.lastResult =
        SetTransferTimeout(state.winUsbHandle, state.pipeId, options.transferTimeoutMs, log);
    if (!state.lastResult) {
        return FailOpen(state, view);
    }
    DrainOwedRepliesAtOpen(state);

    state.deviceInfoSet = Platform::SetupDiGetClassDevsW(&DeviceInterfaceGuid, nullptr, nullptr,
                                                         DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (state.deviceInfoSet == INVALID_HANDLE_VALUE) {
        Log(log, LogStyle::Literal, "未找到设备");
        view("未找到设备");
    } else if (state.deviceInfoSet != nullptr) {
        Log(log, LogStyle::Literal, "找到设备");
        view("找到设备\r\n");
    }
    return 1;
}
