#include "brenvik_cli_device_list.h"

#include "device_discovery.h"
#include "wide_qstring.h"
#include "winusb_device.h"

#include <cstddef>

namespace {

constexpr DWORD kPathOffset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);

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

bool ReadPath(HDEVINFO list, PSP_DEVICE_INTERFACE_DATA interfaceData, QString *path) {
    DWORD requiredSize = 0;
    if (Platform::SetupDiGetDeviceInterfaceDetailW(list, interfaceData, nullptr, 0, &requiredSize,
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
    if (!Platform::SetupDiGetDeviceInterfaceDetailW(list, interfaceData, detail, requiredSize,
                                                    nullptr, nullptr)) {
        return false;
    }
    *path = QStringFromWide(detail->DevicePath);
    return true;
}

// Indexes as GetDeviceHandle counts them, ending where its scan ends.
bool ReadPaths(std::vector<ListedDevice> *devices) {
    GUID interfaceGuid = DeviceInterfaceGuid;
    HDEVINFO list = Platform::SetupDiGetClassDevsW(&interfaceGuid, nullptr, nullptr,
                                                   DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (list == INVALID_HANDLE_VALUE) {
        return false;
    }
    SP_DEVINFO_DATA deviceData = {};
    deviceData.cbSize = sizeof(SP_DEVINFO_DATA);
    for (DWORD memberIndex = 0; Platform::SetupDiEnumDeviceInfo(list, memberIndex, &deviceData);
         ++memberIndex) {
        SP_DEVICE_INTERFACE_DATA interfaceData = {};
        interfaceData.cbSize = sizeof(SP_DEVICE_INTERFACE_DATA);
        ListedDevice device;
        device.index = memberIndex;
        if (!Platform::SetupDiEnumDeviceInterfaces(list, &deviceData, &interfaceGuid, 0,
                                                   &interfaceData) ||
            !ReadPath(list, &interfaceData, &device.path)) {
            break;
        }
        devices->push_back(device);
    }
    Platform::SetupDiDestroyDeviceInfoList(list);
    return true;
}

void Probe(ListedDevice *device) {
    UsbDeviceState state = InitialUsbDeviceState();
    GetDeviceHandle(state.interfaceGuid, &state.deviceHandle,
                    DeviceSelection::ByIndex(device->index));
    device->opened = GetWinUsbHandle(state.deviceHandle, &state.winUsbHandle) &&
                     GetUSBDeviceSpeed(state.winUsbHandle, &state.deviceSpeed) &&
                     QueryDeviceEndpoints(state.winUsbHandle, &state.pipeId);
    device->speed = state.deviceSpeed;
    device->pipes = state.pipeId;
    ReleaseDevice(state);
}

} // namespace

bool ListDevices(std::vector<ListedDevice> *devices) {
    if (!ReadPaths(devices)) {
        return false;
    }
    for (ListedDevice &device : *devices) {
        Probe(&device);
    }
    return true;
}
