#include "protocol_requests.h"

namespace {

using namespace DeviceProtocol;

// wIndex names the interface the handle has: on a composite device it need not be 0.
BOOL Request(WINUSB_INTERFACE_HANDLE winUsbHandle, UCHAR requestType, UCHAR request, UCHAR *data,
             USHORT length, ULONG *moved) {
    USB_INTERFACE_DESCRIPTOR interface {};
    if (winUsbHandle == INVALID_HANDLE_VALUE ||
        !Platform::WinUsb_QueryInterfaceSettings(winUsbHandle, 0, &interface)) {
        return FALSE;
    }
    const WINUSB_SETUP_PACKET setup = {requestType, request, 0, interface.bInterfaceNumber, length};
    *moved = 0;
    return Platform::WinUsb_ControlTransfer(winUsbHandle, setup, data, length, moved, nullptr);
}

} // namespace

ProtocolAnswer DiscoverProtocol(WINUSB_INTERFACE_HANDLE winUsbHandle, Info *info) {
    UCHAR record[kInfoLength] = {};
    ULONG moved = 0;
    if (!Request(winUsbHandle, kVendorInToInterface, kRequestInfo, record, sizeof record, &moved)) {
        return Platform::GetLastError() == ERROR_GEN_FAILURE ? ProtocolAnswer::Classic
                                                             : ProtocolAnswer::Unknown;
    }
    return DecodeInfo(record, moved, info) ? ProtocolAnswer::Version2 : ProtocolAnswer::Classic;
}

BOOL SetDeviceMode(WINUSB_INTERFACE_HANDLE winUsbHandle, const ModeRequest &mode) {
    UCHAR record[kModeLength];
    EncodeModeRequest(mode, record);
    ULONG moved = 0;
    return Request(winUsbHandle, kVendorOutToInterface, kRequestMode, record, sizeof record,
                   &moved);
}

BOOL ResetDeviceMode(WINUSB_INTERFACE_HANDLE winUsbHandle) {
    ULONG moved = 0;
    return Request(winUsbHandle, kVendorOutToInterface, kRequestReset, nullptr, 0, &moved);
}

BOOL ReadDeviceStatus(WINUSB_INTERFACE_HANDLE winUsbHandle, Status *status) {
    UCHAR record[kStatusLength] = {};
    ULONG moved = 0;
    if (!Request(winUsbHandle, kVendorInToInterface, kRequestStatus, record, sizeof record,
                 &moved)) {
        return FALSE;
    }
    if (!DecodeStatus(record, moved, status)) {
        Platform::SetLastError(ERROR_IO_DEVICE);
        return FALSE;
    }
    return TRUE;
}
