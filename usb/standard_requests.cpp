#include "standard_requests.h"

#include "usb_requests.h"

using namespace UsbRequest;

namespace {

BOOL Feature(WINUSB_INTERFACE_HANDLE winUsbHandle, UCHAR request, UCHAR endpoint) {
    if (winUsbHandle == INVALID_HANDLE_VALUE) {
        return FALSE;
    }
    const WINUSB_SETUP_PACKET setup = {kTypeStandard | kRecipientEndpoint, request, kEndpointHalt,
                                       endpoint, 0};
    ULONG moved = 0;
    return Platform::WinUsb_ControlTransfer(winUsbHandle, setup, nullptr, 0, &moved, nullptr);
}

} // namespace

BOOL GetDescriptor(WINUSB_INTERFACE_HANDLE winUsbHandle, UCHAR type, UCHAR index, USHORT languageId,
                   USHORT length, std::vector<UCHAR> *descriptor) {
    descriptor->clear();
    if (winUsbHandle == INVALID_HANDLE_VALUE) {
        return FALSE;
    }
    const WINUSB_SETUP_PACKET setup = {kDeviceToHost | kTypeStandard | kRecipientDevice,
                                       kGetDescriptor, USHORT(type << 8 | index), languageId,
                                       length};
    descriptor->resize(length);
    ULONG moved = 0;
    const BOOL done = Platform::WinUsb_ControlTransfer(winUsbHandle, setup, descriptor->data(),
                                                       length, &moved, nullptr);
    descriptor->resize(done ? moved : 0);
    return done;
}

BOOL GetStatus(WINUSB_INTERFACE_HANDLE winUsbHandle, UCHAR recipient, USHORT index,
               USHORT *status) {
    if (winUsbHandle == INVALID_HANDLE_VALUE) {
        return FALSE;
    }
    constexpr USHORT kStatusLength = 2;
    const WINUSB_SETUP_PACKET setup = {UCHAR(kDeviceToHost | kTypeStandard | recipient), kGetStatus,
                                       0, index, kStatusLength};
    UCHAR word[kStatusLength] = {};
    ULONG moved = 0;
    if (!Platform::WinUsb_ControlTransfer(winUsbHandle, setup, word, sizeof word, &moved,
                                          nullptr)) {
        return FALSE;
    }
    if (moved != kStatusLength) {
        Platform::SetLastError(ERROR_IO_DEVICE);
        return FALSE;
    }
    *status = USHORT(word[0] | word[1] << 8);
    return TRUE;
}

BOOL SetEndpointHalt(WINUSB_INTERFACE_HANDLE winUsbHandle, UCHAR endpoint) {
    return Feature(winUsbHandle, kSetFeature, endpoint);
}

BOOL ClearEndpointHalt(WINUSB_INTERFACE_HANDLE winUsbHandle, UCHAR endpoint) {
    return Feature(winUsbHandle, kClearFeature, endpoint);
}
