#include "backend_support.h"

#include "wide_string.h"

#include <cstddef>
#include <cstring>

BOOL WriteInterfaceDetail(const std::string &path, PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail,
                          DWORD detailSize, PDWORD requiredSize) {
    const WideString widePath = WideFromAscii(path);
    const DWORD needed = DWORD(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                               (widePath.size() + 1) * sizeof(WCHAR));
    if (requiredSize != nullptr) {
        *requiredSize = needed;
    }
    if (detail == nullptr || detailSize < needed) {
        Platform::SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(detail->DevicePath, widePath.c_str(), (widePath.size() + 1) * sizeof(WCHAR));
    return TRUE;
}

BOOL WriteDeviceSpeed(ULONG informationType, PULONG bufferLength, void *buffer, UCHAR speed) {
    if (informationType != DEVICE_SPEED) {
        Platform::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (*bufferLength < 1) {
        Platform::SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    *static_cast<UCHAR *>(buffer) = speed;
    *bufferLength = 1;
    return TRUE;
}
