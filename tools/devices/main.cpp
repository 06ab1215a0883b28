// brenvik-devices: lists the present devices of the class kBrenvikInterfaceClassGuid with their
// paths, then opens each one and prints its speed and pipes. It uses only the platform layer (no
// Qt), so it runs wherever that layer builds: a Windows console, wine, a Linux shell.
//
// Exit status: 0 when the list was read (a device that cannot be opened is reported in its
// entry), 1 when the platform could not make the list, 2 for a bad argument or backend value.
#include "wide_string.h"
#include "windows_api.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr DWORD kPathOffset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);

// DWORD is unsigned long on Windows and uint32_t elsewhere; this prints both.
unsigned long LastError() {
    return static_cast<unsigned long>(Platform::GetLastError());
}

// Heap blocks from the platform, so that backends watching allocations see these too.
class PlatformBlock {
  public:
    explicit PlatformBlock(SIZE_T bytes) : block_(Platform::LocalAlloc(LPTR, bytes)) {}
    ~PlatformBlock() { Platform::LocalFree(block_); }
    PlatformBlock(const PlatformBlock &) = delete;
    PlatformBlock &operator=(const PlatformBlock &) = delete;
    void *get() const { return block_; }

  private:
    HLOCAL block_;
};

std::string GuidText(const GUID &guid) {
    char text[40];
    std::snprintf(text, sizeof(text), "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned long>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0],
                  guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                  guid.Data4[6], guid.Data4[7]);
    return text;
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

bool ReadPath(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA interfaceData, WideString *path) {
    DWORD requiredSize = 0;
    if (Platform::SetupDiGetDeviceInterfaceDetailW(set, interfaceData, nullptr, 0, &requiredSize,
                                                   nullptr) ||
        Platform::GetLastError() != ERROR_INSUFFICIENT_BUFFER ||
        requiredSize < kPathOffset + sizeof(WCHAR)) {
        return false;
    }
    // One more unit than asked for, zero-filled, so the path always ends inside the block.
    PlatformBlock block(requiredSize + sizeof(WCHAR));
    auto *detail = static_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(block.get());
    if (detail == nullptr) {
        return false;
    }
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (!Platform::SetupDiGetDeviceInterfaceDetailW(set, interfaceData, detail, requiredSize,
                                                    nullptr, nullptr)) {
        return false;
    }
    *path = detail->DevicePath;
    return true;
}

// Returns false, with the platform's error printed, when the list could not be made or read to
// its end; the paths read until then are kept.
bool ListDevicePaths(std::vector<WideString> *paths) {
    GUID interfaceGuid = kBrenvikInterfaceClassGuid;
    HDEVINFO set = Platform::SetupDiGetClassDevsW(&interfaceGuid, nullptr, nullptr,
                                                  DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "brenvik-devices: SetupDiGetClassDevsW failed: error %lu\n",
                     LastError());
        return false;
    }
    bool complete = true;
    // Without device data the member index runs over every interface of the class in the set.
    for (DWORD memberIndex = 0;; ++memberIndex) {
        SP_DEVICE_INTERFACE_DATA interfaceData = {};
        interfaceData.cbSize = sizeof(SP_DEVICE_INTERFACE_DATA);
        if (!Platform::SetupDiEnumDeviceInterfaces(set, nullptr, &interfaceGuid, memberIndex,
                                                   &interfaceData)) {
            if (Platform::GetLastError() != ERROR_NO_MORE_ITEMS) {
                std::fprintf(stderr,
                             "brenvik-devices: SetupDiEnumDeviceInterfaces failed: error %lu\n",
                             LastError());
                complete = false;
            }
            break;
        }
        WideString path;
        if (!ReadPath(set, &interfaceData, &path)) {
            std::fprintf(stderr,
                         "brenvik-devices: SetupDiGetDeviceInterfaceDetailW failed: error %lu\n",
                         LastError());
            complete = false;
            break;
        }
        paths->push_back(path);
    }
    Platform::SetupDiDestroyDeviceInfoList(set);
    return complete;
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

void PrintOpenedDevice(const WideString &path) {
    // WinUSB takes only handles opened for overlapped I/O.
    HANDLE deviceHandle = Platform::CreateFileW(
        path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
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

    std::vector<WideString> paths;
    const bool complete = ListDevicePaths(&paths);
    // %zu is not in every Windows C runtime.
    std::printf("Devices of class %s: %lu\n", GuidText(kBrenvikInterfaceClassGuid).c_str(),
                static_cast<unsigned long>(paths.size()));
    for (size_t index = 0; index < paths.size(); ++index) {
        std::printf("[%lu] %s\n", static_cast<unsigned long>(index),
                    AsciiFromWide(paths[index].c_str()).c_str());
        PrintOpenedDevice(paths[index]);
    }
    std::fflush(stdout);
    return complete ? 0 : 1;
}
