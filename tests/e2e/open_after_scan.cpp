// Scans Brenvik's interface class on the native backend, then opens the last device path found
// as the discovery would and initialises WinUSB on it: the window's discovery, with room for a
// scenario to act between the steps.
//
//   open_after_scan [--scans N] [--wait]
//
// --scans N scans N times in this one process (default 1), as N clicks would; --wait waits for a
// line on standard input before the open, so that a scenario can change what sits at the path.
// Prints "scan K: D devices in S s" per scan, "path PATH", then "opened interface N in S s" or
// "open failed ERROR" (the last-error code). Exit status: 0 opened, 1 the open failed, 2 no
// device of the class was found (or bad arguments).
#include "wide_string.h"
#include "windows_api.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<std::string> PathsOfClass() {
    HDEVINFO set = Platform::SetupDiGetClassDevsW(&kBrenvikInterfaceClassGuid, nullptr, nullptr,
                                                  DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
        return {};
    }
    std::vector<std::string> paths;
    SP_DEVICE_INTERFACE_DATA interfaceData = {};
    interfaceData.cbSize = sizeof interfaceData;
    for (DWORD index = 0; Platform::SetupDiEnumDeviceInterfaces(
             set, nullptr, &kBrenvikInterfaceClassGuid, index, &interfaceData);
         ++index) {
        DWORD required = 0;
        Platform::SetupDiGetDeviceInterfaceDetailW(set, &interfaceData, nullptr, 0, &required,
                                                   nullptr);
        std::string block(required, '\0');
        auto *detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(&block[0]);
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (Platform::SetupDiGetDeviceInterfaceDetailW(set, &interfaceData, detail, required,
                                                       nullptr, nullptr)) {
            paths.push_back(AsciiFromWide(detail->DevicePath));
        }
    }
    Platform::SetupDiDestroyDeviceInfoList(set);
    return paths;
}

int Open(const std::string &path) {
    const Clock::time_point start = Clock::now();
    HANDLE file = Platform::CreateFileW(WideFromAscii(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    WINUSB_INTERFACE_HANDLE winUsb = INVALID_HANDLE_VALUE;
    USB_INTERFACE_DESCRIPTOR interface = {};
    const bool opened = file != INVALID_HANDLE_VALUE &&
                        Platform::WinUsb_Initialize(file, &winUsb) &&
                        Platform::WinUsb_QueryInterfaceSettings(winUsb, 0, &interface);
    if (opened) {
        std::printf("opened interface %u in %.3f s\n", unsigned(interface.bInterfaceNumber),
                    SecondsSince(start));
    } else {
        std::printf("open failed %lu\n", static_cast<unsigned long>(Platform::GetLastError()));
    }
    if (winUsb != INVALID_HANDLE_VALUE) {
        Platform::WinUsb_Free(winUsb);
    }
    if (file != INVALID_HANDLE_VALUE) {
        Platform::CloseHandle(file);
    }
    return opened ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    long scans = 1;
    bool wait = false;
    for (int index = 1; index < argc; ++index) {
        if (std::strcmp(argv[index], "--scans") == 0 && index + 1 < argc) {
            scans = std::strtol(argv[++index], nullptr, 10);
        } else if (std::strcmp(argv[index], "--wait") == 0) {
            wait = true;
        } else {
            scans = 0;
        }
    }
    std::string error;
    if (scans < 1 || !Platform::SelectBackend("native", &error)) {
        std::fprintf(stderr, "usage: open_after_scan [--scans N] [--wait] %s\n", error.c_str());
        return 2;
    }
    std::vector<std::string> paths;
    for (long scan = 1; scan <= scans; ++scan) {
        const Clock::time_point start = Clock::now();
        paths = PathsOfClass();
        std::printf("scan %ld: %zu devices in %.3f s\n", scan, paths.size(), SecondsSince(start));
    }
    if (paths.empty()) {
        return 2;
    }
    std::printf("path %s\n", paths.back().c_str());
    std::fflush(stdout);
    char line[16];
    if (wait && std::fgets(line, sizeof line, stdin) == nullptr) {
        return 2;
    }
    return Open(paths.back());
}
