// brenvik-devices: lists the present devices of the class kBrenvikInterfaceClassGuid with their
// paths, in the USB layer's scan, then opens each one and prints its speed and pipes. It needs no
// Qt, so it runs wherever the USB layer builds: a Windows console, wine, a Linux shell.
//
// Exit status: 0 when the list was read (a device that cannot be opened is reported in its
// entry), 1 when the platform could not make the list, 2 for a bad argument or backend value.
#include "device_discovery.h"
#include "wide_string.h"
#include "windows_api.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// DWORD is unsigned long on Windows and uint32_t elsewhere; this prints both.
unsigned long LastError() {
    return static_cast<unsigned long>(Platform::GetLastError());
}

const char *PipeTypeName(USBD_PIPE_TYPE type) {
    switch (type) {
    case UsbdPipeTypeControl:
        return "control";
    case UsbdPipeTypeIsochronous:
        return "isochronous";
    case UsbdPipeTypeBulk:
        return "bulk";
    case UsbdPipeTypeInterrupt:
        return "interrupt";
    }
    return "unknown";
}

// Returns false, with the platform's error printed, when the list could not be made or read to
// its end; the paths read until then are kept. The scan's own log is not this tool's output.
bool ListPaths(std::vector<std::string> *paths) {
    ScanFailure failure;
    ListDevicePaths(kBrenvikInterfaceClassGuid, paths, UsbLogSink(), &failure);
    if (failure.call == nullptr) {
        return true;
    }
    std::fprintf(stderr, "brenvik-devices: %s failed: error %lu\n", failure.call,
                 static_cast<unsigned long>(failure.error));
    return false;
}

void PrintPipes(WINUSB_INTERFACE_HANDLE winUsbHandle) {
    USB_INTERFACE_DESCRIPTOR descriptor = {};
    if (!Platform::WinUsb_QueryInterfaceSettings(winUsbHandle, 0, &descriptor)) {
        std::printf("    pipes: WinUsb_QueryInterfaceSettings failed: error %lu\n", LastError());
        return;
    }
    std::printf("    interface %u: class 0x%02X, %u endpoints\n", descriptor.bInterfaceNumber,
                descriptor.bInterfaceClass, descriptor.bNumEndpoints);
    for (UCHAR index = 0; index < descriptor.bNumEndpoints; ++index) {
        WINUSB_PIPE_INFORMATION pipe = {};
        if (!Platform::WinUsb_QueryPipe(winUsbHandle, 0, index, &pipe)) {
            std::printf("    pipe index %u: WinUsb_QueryPipe failed: error %lu\n", index,
                        LastError());
            continue;
        }
        std::printf("    pipe 0x%02X: %s %s, max packet %u bytes\n", pipe.PipeId,
                    PipeTypeName(pipe.PipeType), (pipe.PipeId & 0x80) ? "IN" : "OUT",
                    pipe.MaximumPacketSize);
    }
}

void PrintOpenedDevice(const std::string &path) {
    // WinUSB takes only handles opened for overlapped I/O.
    HANDLE deviceHandle =
        Platform::CreateFileW(WideFromAscii(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (deviceHandle == INVALID_HANDLE_VALUE) {
        const DWORD error = Platform::GetLastError();
        std::printf("    not opened: CreateFileW failed: error %lu%s\n",
                    static_cast<unsigned long>(error),
                    error == ERROR_ACCESS_DENIED ? " (another program holds the device)" : "");
        return;
    }
    WINUSB_INTERFACE_HANDLE winUsbHandle = nullptr;
    if (!Platform::WinUsb_Initialize(deviceHandle, &winUsbHandle)) {
        std::printf("    not opened: WinUsb_Initialize failed: error %lu\n", LastError());
        Platform::CloseHandle(deviceHandle);
        return;
    }
    UCHAR speed = 0;
    ULONG length = sizeof(speed);
    if (Platform::WinUsb_QueryDeviceInformation(winUsbHandle, DEVICE_SPEED, &length, &speed)) {
        std::printf("    speed: %s (%u)\n", SpeedName(speed) ? SpeedName(speed) : "unknown", speed);
    } else {
        std::printf("    speed: WinUsb_QueryDeviceInformation failed: error %lu\n", LastError());
    }
    PrintPipes(winUsbHandle);
    Platform::WinUsb_Free(winUsbHandle);
    Platform::CloseHandle(deviceHandle);
}

void PrintUsage(std::FILE *stream) {
    std::fprintf(stream,
                 "usage: brenvik-devices\n"
                 "Lists the present devices of the interface class\n"
                 "%s,\n"
                 "opens each one and prints its speed and pipes.\n"
                 "BRENVIK_USB_BACKEND=native|simulated picks the backend.\n",
                 GuidText(kBrenvikInterfaceClassGuid).c_str());
}

} // namespace

int main(int argc, char *argv[]) {
    if (argc > 1) {
        const bool help = std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0;
        PrintUsage(help ? stdout : stderr);
        return help && argc == 2 ? 0 : 2;
    }
    std::string error;
    if (!Platform::SelectBackend(nullptr, &error)) {
        std::fprintf(stderr, "brenvik-devices: %s\n", error.c_str());
        return 2;
    }

    std::vector<std::string> paths;
    const bool complete = ListPaths(&paths);
    // %zu is not in every Windows C runtime.
    std::printf("Devices of class %s: %lu\n", GuidText(kBrenvikInterfaceClassGuid).c_str(),
                static_cast<unsigned long>(paths.size()));
    for (size_t index = 0; index < paths.size(); ++index) {
        std::printf("[%lu] %s\n", static_cast<unsigned long>(index), paths[index].c_str());
        PrintOpenedDevice(paths[index]);
    }
    std::fflush(stdout);
    return complete ? 0 : 1;
}
