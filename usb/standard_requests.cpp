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

// A request with an IN data stage of setup.Length bytes into *data, cut to what came.
BOOL Read(WINUSB_INTERFACE_HANDLE winUsbHandle, const WINUSB_SETUP_PACKET &setup,
          std::vector<UCHAR> *data) {
    data->clear();
    if (winUsbHandle == INVALID_HANDLE_VALUE) {
        return FALSE;
    }
    data->resize(setup.Length);
    ULONG moved = 0;
    const BOOL done = Platform::WinUsb_ControlTransfer(winUsbHandle, setup, data->data(),
                                                       setup.Length, &moved, nullptr);
    data->resize(done ? moved : 0);
    return done;
}

} // namespace

BOOL GetDescriptor(WINUSB_INTERFACE_HANDLE winUsbHandle, UCHAR type, UCHAR index, USHORT languageId,
                   USHORT length, std::vector<UCHAR> *descriptor) {
    const WINUSB_SETUP_PACKET setup = {kDeviceToHost | kTypeStandard | kRecipientDevice,
                                       kGetDescriptor, USHORT(type << 8 | index), languageId,
                                       length};
    return Read(winUsbHandle, setup, descriptor);
}

BOOL GetVendorBytes(WINUSB_INTERFACE_HANDLE winUsbHandle, UCHAR recipient, UCHAR request,
                    USHORT value, USHORT index, USHORT length, std::vector<UCHAR> *data) {
    const WINUSB_SETUP_PACKET setup = {UCHAR(kDeviceToHost | kTypeVendor | recipient), request,
                                       value, index, length};
    return Read(winUsbHandle, setup, data);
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
