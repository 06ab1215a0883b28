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

constexpr UCHAR kGadgetZeroWrite = 0x5b;
constexpr UCHAR kGadgetZeroRead = 0x5c;
constexpr UCHAR kVendorOutToDevice = 0x40;
constexpr UCHAR kVendorInToDevice = 0xC0;

BOOL StoreRequest(WINUSB_INTERFACE_HANDLE winUsbHandle, ControlStore store, bool in, UCHAR *data,
                  USHORT length, ULONG *moved) {
    if (store == ControlStore::Protocol2) {
        return Request(winUsbHandle, in ? kVendorInToInterface : kVendorOutToInterface,
                       in ? kRequestReadBack : kRequestStore, data, length, moved);
    }
    if (winUsbHandle == INVALID_HANDLE_VALUE) {
        return FALSE;
    }
    const WINUSB_SETUP_PACKET setup = {in ? kVendorInToDevice : kVendorOutToDevice,
                                       in ? kGadgetZeroRead : kGadgetZeroWrite, 0, 0, length};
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

BOOL StoreControlBytes(WINUSB_INTERFACE_HANDLE winUsbHandle, ControlStore store,
                       const std::vector<UCHAR> &data) {
    std::vector<UCHAR> stage = data;
    ULONG moved = 0;
    return StoreRequest(winUsbHandle, store, false, stage.data(), USHORT(stage.size()), &moved);
}

BOOL ReadBackControlBytes(WINUSB_INTERFACE_HANDLE winUsbHandle, ControlStore store, USHORT length,
                          std::vector<UCHAR> *data) {
    data->assign(length, 0);
    ULONG moved = 0;
    const BOOL done = StoreRequest(winUsbHandle, store, true, data->data(), length, &moved);
    data->resize(done ? moved : 0);
    return done;
}
