#include "device_discovery.h"

#include "local_block.h"
#include "wide_string.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

constexpr DWORD kPathOffset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);
constexpr char kDetailCall[] = "SetupDiGetDeviceInterfaceDetailW";

// What a scan holds and finds. The blocks go back in reverse order, the kept path before the
// detail block, as the Windows code frees them.
struct ScanState {
    LocalBlock detail;   // SP_DEVICE_INTERFACE_DETAIL_DATA_W of the device at hand
    LocalBlock keptPath; // WCHAR[], the path of the selected device
    SP_DEVINFO_DATA keptDevice = {};
    size_t pathsFound = 0;
    std::vector<std::string> *foundPaths = nullptr;
    ScanFailure failure;
};

bool StopAt(ScanState *scan, const char *call, DWORD error) {
    scan->failure = {call, error};
    return false;
}

void LogLastError(const UsbLogSink &log, const char *before, const char *after) {
    LogError(log, before, Platform::GetLastError(), after);
}

// The path must end inside the block the platform filled, whatever it says.
size_t BoundedPathLength(const PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD blockSize) {
    const size_t capacity = (blockSize - kPathOffset) / sizeof(WCHAR);
    size_t length = 0;
    while (length < capacity && detail->DevicePath[length] != 0) {
        ++length;
    }
    return length;
}

bool IsSelected(const DeviceSelection &selection, DWORD memberIndex, const WCHAR *path) {
    switch (selection.kind) {
    case DeviceSelection::Kind::Last:
        return true;
    case DeviceSelection::Kind::Index:
        return memberIndex == selection.index;
    case DeviceSelection::Kind::Path:
        return EqualIgnoringAsciiCase(path, WideFromAscii(selection.path).c_str());
    }
    return false;
}

// Returns false, with scan->failure, when the scan failed and nothing may be opened. On success
// the selected path, if any, is held in scan->keptPath.
bool ScanDevicePaths(HDEVINFO list, GUID *interfaceGuid, const DeviceSelection &selection,
                     ScanState *scan, const UsbLogSink &log) {
    SP_DEVINFO_DATA deviceData = {};
    deviceData.cbSize = sizeof(SP_DEVINFO_DATA);
    DWORD requiredSize = 0;

    for (DWORD memberIndex = 0; Platform::SetupDiEnumDeviceInfo(list, memberIndex, &deviceData);
         ++memberIndex) {
        scan->detail.Free();

        SP_DEVICE_INTERFACE_DATA interfaceData = {};
        interfaceData.cbSize = sizeof(SP_DEVICE_INTERFACE_DATA);
        // Only a failed call's last error means anything; a stale ERROR_NO_MORE_ITEMS must not
        // end the scan at a device that is there. A failed call's ERROR_NO_MORE_ITEMS says only
        // that this device has no interface of the class (wine lists unplugged devices so): the
        // devices after it are still scanned, so that the last one is the last present.
        if (!Platform::SetupDiEnumDeviceInterfaces(list, &deviceData, interfaceGuid, 0,
                                                   &interfaceData)) {
            const DWORD error = Platform::GetLastError();
            if (error == ERROR_NO_MORE_ITEMS) {
                continue;
            }
            LogError(log, "Error SetupDiEnumDeviceInterfaces: ", error, ".\n");
            return StopAt(scan, "SetupDiEnumDeviceInterfaces", error);
        }

        BOOL sized = Platform::SetupDiGetDeviceInterfaceDetailW(list, &interfaceData, nullptr, 0,
                                                                &requiredSize, nullptr);
        const DWORD sizeError = Platform::GetLastError();
        if (sized || sizeError != ERROR_INSUFFICIENT_BUFFER ||
            requiredSize < kPathOffset + sizeof(WCHAR)) {
            LogError(log, "Error SetupDiGetDeviceInterfaceDetail: ", sizeError, ".\n");
            return StopAt(scan, kDetailCall, sizeError);
        }

        scan->detail = LocalBlock(requiredSize);
        auto *detail = scan->detail.As<SP_DEVICE_INTERFACE_DETAIL_DATA_W>();
        if (detail == nullptr) {
            const DWORD error = Platform::GetLastError();
            Log(log, LogStyle::Formatted,
                "Error allocating memory for the device detail buffer.\n");
            return StopAt(scan, kDetailCall, error);
        }
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (!Platform::SetupDiGetDeviceInterfaceDetailW(list, &interfaceData, detail, requiredSize,
                                                        nullptr, &deviceData)) {
            const DWORD error = Platform::GetLastError();
            char line[64];
            std::snprintf(line, sizeof line, "Error SetupDiGetDeviceInterfaceDetail: %d.\n",
                          static_cast<int>(error));
            Log(log, LogStyle::Printed, line);
            LogError(log, "Error SetupDiGetDeviceInterfaceDetail: ", error, ".\n");
            return StopAt(scan, kDetailCall, error);
        }

        const size_t length = BoundedPathLength(detail, requiredSize);
        LocalBlock pathBlock((length + 1) * sizeof(WCHAR));
        auto *pathCopy = pathBlock.As<WCHAR>();
        if (pathCopy == nullptr) {
            const DWORD error = Platform::GetLastError();
            Log(log, LogStyle::Formatted,
                "Error allocating memory for the device detail buffer.\n");
            return StopAt(scan, kDetailCall, error);
        }
        CopyWideStringBounded(pathCopy, length + 1, detail->DevicePath);
        pathCopy[length] = 0;
        Log(log, LogStyle::Formatted, "Device path: " + Utf8FromWide(pathCopy));
        if (scan->foundPaths != nullptr) {
            scan->foundPaths->push_back(AsciiFromWide(pathCopy));
        }
        ++scan->pathsFound;
        // The kept path stays until a selected one replaces it, so a scan that ends early still
        // opens the last path found.
        if (IsSelected(selection, memberIndex, pathCopy)) {
            scan->keptPath.Free();
            scan->keptPath = std::move(pathBlock);
            scan->keptDevice = deviceData;
        }
    }
    return true;
}

using KeptPath = std::function<void(const WCHAR *path, HDEVINFO list, PSP_DEVINFO_DATA device)>;

// Scans the list and, when the scan got through, hands `openPath` the kept path (null when none
// was kept) and its device's record in the list while the blocks are still held; they go back when
// it returns, before the list is destroyed. Returns where the scan stopped short, if it did.
ScanFailure ScanList(HDEVINFO list, GUID *interfaceGuid, const DeviceSelection &selection,
                     std::vector<std::string> *foundPaths, DiscoveryReport *report,
                     const UsbLogSink &log, const KeptPath &openPath) {
    ScanState scan;
    scan.foundPaths = foundPaths;
    if (list == INVALID_HANDLE_VALUE) {
        const DWORD error = Platform::GetLastError();
        LogError(log, "Error SetupDiGetClassDevs: ", error, ".\n");
        StopAt(&scan, "SetupDiGetClassDevsW", error);
    } else if (ScanDevicePaths(list, interfaceGuid, selection, &scan, log)) {
        openPath(scan.keptPath.As<WCHAR>(), list, &scan.keptDevice);
    }
    if (report != nullptr) {
        report->devicesFound = scan.pathsFound;
        report->selectedPath =
            scan.keptPath.Held() ? AsciiFromWide(scan.keptPath.As<WCHAR>()) : std::string();
    }
    return scan.failure;
}

// Makes the list, scans it and destroys it (the list that could not be made too, as the Windows
// code does). Returns the result of destroying the list; *failure tells where the scan stopped
// short, if it did.
BOOL ScanClass(GUID interfaceGuid, const DeviceSelection &selection,
               std::vector<std::string> *foundPaths, ScanFailure *failure, DiscoveryReport *report,
               const UsbLogSink &log, const KeptPath &openPath) {
    HDEVINFO list = Platform::SetupDiGetClassDevsW(&interfaceGuid, nullptr, nullptr,
                                                   DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    *failure = ScanList(list, &interfaceGuid, selection, foundPaths, report, log, openPath);
    return Platform::SetupDiDestroyDeviceInfoList(list);
}

// A string property of the device as UTF-8 strings: each of a REG_MULTI_SZ, or the one of a
// REG_SZ. The value ends where its bytes do, terminated or not. FALSE with the platform's error.
BOOL ReadStringProperty(HDEVINFO list, PSP_DEVINFO_DATA device, DWORD property,
                        std::vector<std::string> *strings) {
    DWORD type = 0;
    DWORD size = 0;
    if (Platform::SetupDiGetDeviceRegistryPropertyW(list, device, property, &type, nullptr, 0,
                                                    &size)) {
        return TRUE; // an empty value
    }
    if (Platform::GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        return FALSE;
    }
    // One unit more than the value, always 0, so that an unterminated value still ends.
    std::vector<WCHAR> units((size + 1) / sizeof(WCHAR) + 1, 0);
    if (!Platform::SetupDiGetDeviceRegistryPropertyW(
            list, device, property, &type, reinterpret_cast<PBYTE>(units.data()), size, &size)) {
        return FALSE;
    }
    if (type != REG_SZ && type != REG_MULTI_SZ) {
        Platform::SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    const size_t end = std::min<size_t>(size / sizeof(WCHAR), units.size() - 1);
    for (size_t at = 0; at < end;) {
        const WCHAR *text = units.data() + at;
        const size_t length = WideLength(text);
        if (length == 0) {
            break; // a multi-string ends with an empty one
        }
        strings->push_back(Utf8FromWide(text));
        at += length + 1;
        if (type == REG_SZ) {
            break;
        }
    }
    return TRUE;
}

void OpenPath(const WCHAR *path, HANDLE *deviceHandle, const UsbLogSink &log) {
    *deviceHandle = Platform::CreateFileW(
        path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (*deviceHandle == INVALID_HANDLE_VALUE) {
        LogLastError(log, "Error ", "\n");
    }
}

} // namespace

BOOL GetDeviceHandle(GUID interfaceGuid, HANDLE *deviceHandle, const UsbLogSink &log,
                     const DeviceSelection &selection, DiscoveryReport *report) {
    ScanFailure failure;
    return ScanClass(interfaceGuid, selection, nullptr, &failure, report, log,
                     [deviceHandle, &log](const WCHAR *path, HDEVINFO, PSP_DEVINFO_DATA) {
                         if (path == nullptr) {
                             LogLastError(log, "Error ", "\n");
                             return;
                         }
                         OpenPath(path, deviceHandle, log);
                     });
}

BOOL OpenDevicePath(const std::string &path, HANDLE *deviceHandle, const UsbLogSink &log) {
    OpenPath(WideFromAscii(path).c_str(), deviceHandle, log);
    return *deviceHandle != INVALID_HANDLE_VALUE;
}

BOOL ListDevicePaths(GUID interfaceGuid, std::vector<std::string> *paths, const UsbLogSink &log,
                     ScanFailure *failure) {
    ScanFailure stopped;
    const BOOL destroyed =
        ScanClass(interfaceGuid, DeviceSelection::Last(), paths, &stopped, nullptr, log,
                  [](const WCHAR *, HDEVINFO, PSP_DEVINFO_DATA) {});
    if (failure != nullptr) {
        *failure = stopped;
    }
    return stopped.call == nullptr && destroyed;
}

BOOL ReadDeviceLocation(GUID interfaceGuid, const std::string &path, DeviceLocation *location) {
    DWORD error = ERROR_FILE_NOT_FOUND;
    ScanFailure failure;
    const WideString wanted = WideFromAscii(path);
    ScanClass(interfaceGuid, DeviceSelection::ByPath(path), nullptr, &failure, nullptr,
              UsbLogSink(), [&](const WCHAR *kept, HDEVINFO list, PSP_DEVINFO_DATA device) {
                  if (kept == nullptr || !EqualIgnoringAsciiCase(kept, wanted.c_str())) {
                      return;
                  }
                  std::vector<std::string> information;
                  if (!ReadStringProperty(list, device, SPDRP_LOCATION_PATHS, &location->paths)) {
                      error = Platform::GetLastError();
                      return;
                  }
                  error = ERROR_SUCCESS;
                  if (ReadStringProperty(list, device, SPDRP_LOCATION_INFORMATION, &information) &&
                      !information.empty()) {
                      location->information = information.front();
                  }
              });
    if (failure.call != nullptr) {
        error = failure.error;
    }
    // Destroying the list may leave its own last error.
    Platform::SetLastError(error);
    return error == ERROR_SUCCESS;
}
