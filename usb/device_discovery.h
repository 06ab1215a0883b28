#pragma once

#include "log_sink.h"
#include "windows_api.h"

#include <cstdint>
#include <string>
#include <vector>

// Which of the listed devices to open: by default the last one, as the window does.
struct DeviceSelection {
    enum class Kind { Last, Index, Path };
    Kind kind = Kind::Last;
    uint32_t index = 0;
    std::string path; // compared without regard to ASCII case, as Windows does

    static DeviceSelection Last() { return {}; }
    static DeviceSelection ByIndex(uint32_t index) { return {Kind::Index, index, {}}; }
    static DeviceSelection ByPath(std::string path) { return {Kind::Path, 0, std::move(path)}; }
};

// What a scan saw, for a caller that explains a failed open.
struct DiscoveryReport {
    size_t devicesFound = 0;
    std::string selectedPath; // the path the open was tried on; empty when none was selected
};

// The functions here log into `log`: each path found, and what failed with its error code.

// Lists the present devices with an interface of `interfaceGuid`, logs each one's path and opens
// the selected one (the last path found, unless told otherwise) into *deviceHandle (untouched when
// no path was found, INVALID_HANDLE_VALUE when the open failed). Returns the result of destroying
// the device list: FALSE only when the list could not be made. Fills *report when it is not
// null. Blocks on the platform calls; GUI thread.
BOOL GetDeviceHandle(GUID interfaceGuid, HANDLE *deviceHandle, const UsbLogSink &log,
                     const DeviceSelection &selection = DeviceSelection::Last(),
                     DiscoveryReport *report = nullptr);

// Opens a path from ListDevicePaths without scanning the class again, as GetDeviceHandle opens
// the path it selected. Returns FALSE, logged, when the open failed (*deviceHandle is then
// INVALID_HANDLE_VALUE). Blocks on the platform call; GUI thread.
BOOL OpenDevicePath(const std::string &path, HANDLE *deviceHandle, const UsbLogSink &log);

// Where a scan of the class stopped short: the platform call of the step that failed
// ("SetupDiGetClassDevsW", "SetupDiEnumDeviceInterfaces", "SetupDiGetDeviceInterfaceDetailW" for
// reading a path, its blocks included) and its error; no call while the scan got through.
struct ScanFailure {
    const char *call = nullptr;
    DWORD error = ERROR_SUCCESS;
};

// The same scan without opening anything: the paths in the order GetDeviceHandle counts them
// (the index of DeviceSelection::ByIndex). Returns FALSE when the list could not be made or the
// scan failed at a device (*failure, when not null, says where), or the list could not be
// destroyed; the paths found before stay in *paths.
BOOL ListDevicePaths(GUID interfaceGuid, std::vector<std::string> *paths, const UsbLogSink &log,
                     ScanFailure *failure = nullptr);

// Where a device is plugged in, as SetupAPI keeps it.
struct DeviceLocation {
    // SPDRP_LOCATION_PATHS, each string of it: "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(3)" is
    // port 3 of the hub on port 2 of the root hub of the controller at PCI device 0x14,
    // function 0; often an ACPI path as well.
    std::vector<std::string> paths;
    // SPDRP_LOCATION_INFORMATION ("Port_#0003.Hub_#0002"); empty when the device has none.
    std::string information;
};

// Finds `path` among the present devices of `interfaceGuid`'s class as GetDeviceHandle does and
// reads its location. FALSE with the platform's error: ERROR_NOT_SUPPORTED from a backend that
// keeps no locations (the libusb and simulated ones: the system tells it otherwise there),
// ERROR_INVALID_DATA when the device has no location paths, ERROR_FILE_NOT_FOUND when no device
// of the class has the path, or where the scan failed. Logs nothing. Blocks on the platform
// calls.
BOOL ReadDeviceLocation(GUID interfaceGuid, const std::string &path, DeviceLocation *location);
