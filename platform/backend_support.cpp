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

BOOL SetPolicyOfPipe(PipePolicies &pipe, bool defaultPipe, ULONG policyType, ULONG valueLength,
                     const void *value) {
    if (policyType == PIPE_TRANSFER_TIMEOUT && valueLength == sizeof(ULONG)) {
        std::memcpy(&pipe.timeoutMs, value, sizeof(ULONG));
        return TRUE;
    }
    if (policyType == RAW_IO && !defaultPipe && valueLength == sizeof(UCHAR)) {
        pipe.rawIo = *static_cast<const UCHAR *>(value) != 0;
        return TRUE;
    }
    Platform::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

namespace {

template <typename Value>
BOOL WritePolicyValue(Value policyValue, PULONG valueLength, void *value) {
    if (*valueLength < sizeof(Value)) {
        Platform::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::memcpy(value, &policyValue, sizeof(Value));
    *valueLength = sizeof(Value);
    return TRUE;
}

} // namespace

BOOL GetPolicyOfPipe(const PipePolicies &pipe, bool defaultPipe, ULONG maximumTransferSize,
                     ULONG policyType, PULONG valueLength, void *value) {
    if (policyType == PIPE_TRANSFER_TIMEOUT) {
        return WritePolicyValue<ULONG>(pipe.timeoutMs, valueLength, value);
    }
    if (policyType == RAW_IO && !defaultPipe) {
        return WritePolicyValue<UCHAR>(pipe.rawIo ? TRUE : FALSE, valueLength, value);
    }
    if (policyType == MAXIMUM_TRANSFER_SIZE && !defaultPipe) {
        return WritePolicyValue<ULONG>(maximumTransferSize, valueLength, value);
    }
    Platform::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}
