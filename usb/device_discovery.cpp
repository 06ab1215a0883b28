#include "device_discovery.h"

#include "local_block.h"
#include "wide_string.h"

#include <cstddef>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

constexpr DWORD kPathOffset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);

// Destroyed in reverse order: the kept path, then the detail block, as the Windows code frees them.
struct ScanBlocks {
    LocalBlock detail;   // SP_DEVICE_INTERFACE_DETAIL_DATA_W of the device at hand
    LocalBlock keptPath; // WCHAR[], the path of the selected device
    size_t pathsFound = 0;
};

// "<before><error><after>". The code is read before the log call: on Windows the thread-local
// lookups inside a sink (Qt's logging, the C runtime) reset the last error.
void LogError(const UsbLogSink &log, const char *before, DWORD error, const char *after) {
    Log(log, LogStyle::Formatted, before + std::to_string(error) + after);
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

// Returns false when the scan failed and nothing may be opened. On success the selected path, if
// any, is held in blocks->keptPath.
bool ScanDevicePaths(HDEVINFO list, GUID *interfaceGuid, const DeviceSelection &selection,
                     ScanBlocks *blocks, std::vector<std::string> *foundPaths,
                     const UsbLogSink &log) {
    SP_DEVINFO_DATA deviceData = {};
    deviceData.cbSize = sizeof(SP_DEVINFO_DATA);
    DWORD requiredSize = 0;

    for (DWORD memberIndex = 0; Platform::SetupDiEnumDeviceInfo(list, memberIndex, &deviceData);
         ++memberIndex) {
        blocks->detail.Free();

        SP_DEVICE_INTERFACE_DATA interfaceData = {};
        interfaceData.cbSize = sizeof(SP_DEVICE_INTERFACE_DATA);
        // Only a failed call's last error means anything; a stale ERROR_NO_MORE_ITEMS must not
        // end the scan at a device that is there.
        if (!Platform::SetupDiEnumDeviceInterfaces(list, &deviceData, interfaceGuid, 0,
                                                   &interfaceData)) {
            if (Platform::GetLastError() == ERROR_NO_MORE_ITEMS) {
                return true;
            }
            LogLastError(log, "Error SetupDiEnumDeviceInterfaces: ", ".\n");
            return false;
        }

        BOOL sized = Platform::SetupDiGetDeviceInterfaceDetailW(list, &interfaceData, nullptr, 0,
                                                                &requiredSize, nullptr);
        if (sized || Platform::GetLastError() != ERROR_INSUFFICIENT_BUFFER ||
            requiredSize < kPathOffset + sizeof(WCHAR)) {
            LogLastError(log, "Error SetupDiGetDeviceInterfaceDetail: ", ".\n");
            return false;
        }

        blocks->detail = LocalBlock(requiredSize);
        auto *detail = blocks->detail.As<SP_DEVICE_INTERFACE_DETAIL_DATA_W>();
        if (detail == nullptr) {
            Log(log, LogStyle::Formatted,
                "Error allocating memory for the device detail buffer.\n");
            return false;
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
            return false;
        }

        const size_t length = BoundedPathLength(detail, requiredSize);
        LocalBlock pathBlock((length + 1) * sizeof(WCHAR));
        auto *pathCopy = pathBlock.As<WCHAR>();
        if (pathCopy == nullptr) {
            Log(log, LogStyle::Formatted,
                "Error allocating memory for the device detail buffer.\n");
            return false;
        }
        CopyWideStringBounded(pathCopy, length + 1, detail->DevicePath);
        pathCopy[length] = 0;
        Log(log, LogStyle::Formatted, "Device path: " + Utf8FromWide(pathCopy));
        if (foundPaths != nullptr) {
            foundPaths->push_back(AsciiFromWide(pathCopy));
        }
        ++blocks->pathsFound;
        // The kept path stays until a selected one replaces it, so a scan that ends early still
        // opens the last path found.
        if (IsSelected(selection, memberIndex, pathCopy)) {
            blocks->keptPath.Free();
            blocks->keptPath = std::move(pathBlock);
        }
    }
    return true;
}

// Scans the list and, when the scan got through, hands `openPath` the kept path (null when none
// was kept) while the blocks are still held; they go back when it returns, before the list.
// Returns whether the scan got through.
bool ScanList(HDEVINFO list, GUID *interfaceGuid, const DeviceSelection &selection,
              std::vector<std::string> *foundPaths, DiscoveryReport *report, const UsbLogSink &log,
              const std::function<void(const WCHAR *path)> &openPath) {
    ScanBlocks blocks;
    bool scanned = false;
    if (list == INVALID_HANDLE_VALUE) {
        LogLastError(log, "Error SetupDiGetClassDevs: ", ".\n");
    } else if (ScanDevicePaths(list, interfaceGuid, selection, &blocks, foundPaths, log)) {
        scanned = true;
        openPath(blocks.keptPath.As<WCHAR>());
    }
    if (report != nullptr) {
        report->devicesFound = blocks.pathsFound;
        report->selectedPath =
            blocks.keptPath.Held() ? AsciiFromWide(blocks.keptPath.As<WCHAR>()) : std::string();
    }
    return scanned;
}

// Makes the list, scans it and destroys it. Returns the result of destroying the list;
// *scanned tells whether the scan got through.
BOOL ScanClass(GUID interfaceGuid, const DeviceSelection &selection,
               std::vector<std::string> *foundPaths, bool *scanned, DiscoveryReport *report,
               const UsbLogSink &log, const std::function<void(const WCHAR *path)> &openPath) {
    HDEVINFO list = Platform::SetupDiGetClassDevsW(&interfaceGuid, nullptr, nullptr,
                                                   DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    *scanned = ScanList(list, &interfaceGuid, selection, foundPaths, report, log, openPath);
    return Platform::SetupDiDestroyDeviceInfoList(list);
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
    bool scanned = false;
    return ScanClass(interfaceGuid, selection, nullptr, &scanned, report, log,
                     [deviceHandle, &log](const WCHAR *path) {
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

BOOL ListDevicePaths(GUID interfaceGuid, std::vector<std::string> *paths, const UsbLogSink &log) {
    bool scanned = false;
    const BOOL destroyed = ScanClass(interfaceGuid, DeviceSelection::Last(), paths, &scanned,
                                     nullptr, log, [](const WCHAR *) {});
    return scanned && destroyed;
}
