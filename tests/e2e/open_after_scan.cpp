// Scans Brenvik's interface class on the native backend, prints the last device path found, waits
// for a line on standard input, then opens that path as the discovery would and initialises
// WinUSB on it, so that a scenario can change what sits at the path in between.
//
//   open_after_scan
//
// Prints "path PATH", then "opened interface N" or "open failed ERROR" (the last-error code).
// Exit status: 0 opened, 1 the open failed, 2 no device of the class was found.
#include "wide_string.h"
#include "windows_api.h"

#include <cstdio>
#include <string>

namespace {

std::string LastPathOfClass() {
    HDEVINFO set = Platform::SetupDiGetClassDevsW(&kBrenvikInterfaceClassGuid, nullptr, nullptr,
                                                  DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
        return {};
    }
    std::string path;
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
            path = AsciiFromWide(detail->DevicePath);
        }
    }
    Platform::SetupDiDestroyDeviceInfoList(set);
    return path;
}

} // namespace

int main() {
    std::string error;
    if (!Platform::SelectBackend("native", &error)) {
        std::fprintf(stderr, "open_after_scan: %s\n", error.c_str());
        return 2;
    }
    const std::string path = LastPathOfClass();
    if (path.empty()) {
        std::printf("no device\n");
        return 2;
    }
    std::printf("path %s\n", path.c_str());
    std::fflush(stdout);
    char line[16];
    if (std::fgets(line, sizeof line, stdin) == nullptr) {
        return 2;
    }
    HANDLE file = Platform::CreateFileW(WideFromAscii(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    WINUSB_INTERFACE_HANDLE winUsb = INVALID_HANDLE_VALUE;
    USB_INTERFACE_DESCRIPTOR interface = {};
    if (file == INVALID_HANDLE_VALUE || !Platform::WinUsb_Initialize(file, &winUsb) ||
        !Platform::WinUsb_QueryInterfaceSettings(winUsb, 0, &interface)) {
        std::printf("open failed %lu\n", static_cast<unsigned long>(Platform::GetLastError()));
        if (winUsb != INVALID_HANDLE_VALUE) {
            Platform::WinUsb_Free(winUsb);
        }
        if (file != INVALID_HANDLE_VALUE) {
            Platform::CloseHandle(file);
        }
        return 1;
    }
    std::printf("opened interface %u\n", unsigned(interface.bInterfaceNumber));
    Platform::WinUsb_Free(winUsb);
    Platform::CloseHandle(file);
    return 0;
}
