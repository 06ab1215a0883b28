// The native backend on Linux and macOS: the SetupAPI, Kernel32 and WinUSB calls of the platform
// layer, served by libusb-1.0.
//
// A present device belongs to an interface class as it does on Windows: its Microsoft OS 2.0 or
// 1.0 descriptors name the class GUID. For DeviceInterfaceGuid, BRENVIK_USB_IDS adds devices
// whose GUID comes from a driver package on Windows.
//
// Ownership: every SetupDiGetClassDevsW and every CreateFileW starts a libusb session of its own,
// because a session only sees devices that were present when it started (without udev, libusb
// learns of no later arrival). A device information set owns its session and device list; an
// open file owns its device handle and shares its session; a WinUSB handle shares the open
// device and owns the claim on the interface. Each is released by the one call that destroys
// its owner, in the order handle, device list, session.
#include "backend_support.h"
#include "libusb_support.h"
#include "msos_descriptors.h"
#include "usb_backend.h"
#include "usb_device_state.h"
#include "wide_string.h"

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libusb.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using LibusbSupport::UsbId;
using LibusbSupport::UsbLocation;

// A device that answers badly must not stall a scan for long.
constexpr unsigned kDescriptorTimeoutMs = 300;
// bcdUSB from which a device may have a BOS descriptor, as Windows reads it.
constexpr uint16_t kFirstUsbVersionWithBos = 0x0201;
constexpr uint16_t kBosHeaderLength = 5;
// Windows asks for exactly this much of string 0xEE.
constexpr uint16_t kOs10StringLength = 18;
constexpr uint16_t kOs10FeatureHeaderLength = 10;

constexpr uint8_t kStandardDeviceIn =
    LIBUSB_ENDPOINT_IN | LIBUSB_REQUEST_TYPE_STANDARD | LIBUSB_RECIPIENT_DEVICE;
constexpr uint8_t kVendorDeviceIn =
    LIBUSB_ENDPOINT_IN | LIBUSB_REQUEST_TYPE_VENDOR | LIBUSB_RECIPIENT_DEVICE;
constexpr uint8_t kVendorInterfaceIn =
    LIBUSB_ENDPOINT_IN | LIBUSB_REQUEST_TYPE_VENDOR | LIBUSB_RECIPIENT_INTERFACE;

void SetLibusbError(int libusbResult) {
    Platform::SetLastError(LibusbSupport::WindowsErrorFromLibusb(libusbResult));
}

void WarnOnce(std::atomic<bool> &shown, const std::string &message) {
    if (!shown.exchange(true)) {
        std::fprintf(stderr, "%s\n", message.c_str());
    }
}

// On Linux the device nodes belong to root unless a udev rule grants them to the user.
void HintAtUdevRule(const std::string &what) {
#ifdef __linux__
    static std::atomic<bool> shown{false};
    WarnOnce(shown,
             "brenvik: " + what +
                 ": no permission to open.\n"
                 "brenvik: The udev rule packaging/udev/70-brenvik.rules gives the logged-in user "
                 "access to the reference device 1209:0001 (and has a template for others). "
                 "Install it with\n"
                 "  sudo cp packaging/udev/70-brenvik.rules /etc/udev/rules.d/ && sudo udevadm "
                 "control --reload && sudo udevadm trigger\n"
                 "brenvik: then unplug the device and plug it in again.");
#else
    (void)what;
#endif
}

struct SessionCloser {
    void operator()(libusb_context *session) const { libusb_exit(session); }
};
using Session = std::shared_ptr<libusb_context>;

struct DeviceListFreer {
    void operator()(libusb_device **list) const { libusb_free_device_list(list, 1); }
};
using DeviceList = std::unique_ptr<libusb_device *, DeviceListFreer>;

struct HandleCloser {
    void operator()(libusb_device_handle *handle) const { libusb_close(handle); }
};
using DeviceHandle = std::unique_ptr<libusb_device_handle, HandleCloser>;

struct ConfigFreer {
    void operator()(libusb_config_descriptor *config) const {
        libusb_free_config_descriptor(config);
    }
};
using ConfigDescriptor = std::unique_ptr<libusb_config_descriptor, ConfigFreer>;

// The devices present when a session started. Members are destroyed in reverse order, so the
// list is freed before the session ends.
struct DeviceSnapshot {
    Session session;
    DeviceList list;
    size_t count = 0;

    libusb_device *Device(size_t index) const { return list.get()[index]; }
};

// Blocks while libusb starts a session and lists the devices. Returns false with the last error
// set when listing fails. A session that cannot start (no usbfs, as in a container) is an
// empty snapshot, not a failure: there are no devices then.
bool TakeSnapshot(DeviceSnapshot *snapshot) {
    libusb_context *session = nullptr;
    const int started = libusb_init(&session);
    if (started != LIBUSB_SUCCESS) {
        static std::atomic<bool> shown{false};
        WarnOnce(shown, std::string("brenvik: libusb cannot start (") + libusb_error_name(started) +
                            "); no USB device is visible.");
        return true;
    }
    snapshot->session = Session(session, SessionCloser());
    libusb_device **list = nullptr;
    const ssize_t count = libusb_get_device_list(session, &list);
    if (count < 0) {
        SetLibusbError(int(count));
        return false;
    }
    snapshot->list = DeviceList(list);
    snapshot->count = size_t(count);
    return true;
}

UsbLocation LocationOf(libusb_device *device) {
    UsbLocation location;
    location.bus = libusb_get_bus_number(device);
    uint8_t ports[8];
    const int depth = libusb_get_port_numbers(device, ports, sizeof ports);
    if (depth > 0) {
        location.ports.assign(ports, ports + depth);
    }
    return location;
}

std::string DevicePathOf(libusb_device *device, const libusb_device_descriptor &descriptor,
                         std::string_view guidText) {
    return LibusbSupport::FormatDevicePath(LocationOf(device), descriptor.idVendor,
                                           descriptor.idProduct, guidText);
}

std::string DeviceName(libusb_device *device, const libusb_device_descriptor &descriptor) {
    char ids[16];
    std::snprintf(ids, sizeof ids, "%04x:%04x", unsigned(descriptor.idVendor),
                  unsigned(descriptor.idProduct));
    return std::string("USB device ") + ids + " at " +
           LibusbSupport::LocationText(LocationOf(device));
}

// Control reads for the probe. The first time-out or loss of the device ends the probe: a
// device that let one request time out is asked nothing more in this scan.
class DescriptorReader {
  public:
    explicit DescriptorReader(libusb_device_handle *handle) : handle_(handle) {}

    // Blocks for at most kDescriptorTimeoutMs. Returns the bytes the device sent; nothing when
    // it stalled, failed, or the probe has ended.
    std::vector<uint8_t> Read(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                              uint16_t length) {
        if (ended_ || length == 0) {
            return {};
        }
        std::vector<uint8_t> bytes(length);
        const int result = libusb_control_transfer(handle_, requestType, request, value, index,
                                                   bytes.data(), length, kDescriptorTimeoutMs);
        if (result < 0) {
            ended_ = result == LIBUSB_ERROR_TIMEOUT || result == LIBUSB_ERROR_NO_DEVICE;
            return {};
        }
        bytes.resize(size_t(result));
        return bytes;
    }

  private:
    libusb_device_handle *handle_;
    bool ended_ = false;
};

uint16_t Le16(const std::vector<uint8_t> &bytes, size_t offset) {
    return uint16_t(bytes[offset] | bytes[offset + 1] << 8);
}

uint32_t Le32(const std::vector<uint8_t> &bytes, size_t offset) {
    return uint32_t(bytes[offset]) | uint32_t(bytes[offset + 1]) << 8 |
           uint32_t(bytes[offset + 2]) << 16 | uint32_t(bytes[offset + 3]) << 24;
}

// The GUIDs of the MS OS 2.0 descriptor set, or nullopt when the BOS has no MS OS 2.0 platform
// capability. Windows 8.1 and later read only these when the capability is there.
std::optional<std::vector<std::string>> ReadOs20Guids(DescriptorReader &reader) {
    const uint16_t bosValue = uint16_t(LIBUSB_DT_BOS << 8);
    const std::vector<uint8_t> header = reader.Read(
        kStandardDeviceIn, LIBUSB_REQUEST_GET_DESCRIPTOR, bosValue, 0, kBosHeaderLength);
    if (header.size() < kBosHeaderLength) {
        return std::nullopt;
    }
    const std::vector<uint8_t> bos =
        reader.Read(kStandardDeviceIn, LIBUSB_REQUEST_GET_DESCRIPTOR, bosValue, 0, Le16(header, 2));
    const std::optional<MsOsDescriptors::Os20Capability> capability =
        MsOsDescriptors::FindOs20PlatformCapability(bos.data(), bos.size());
    if (!capability) {
        return std::nullopt;
    }
    const std::vector<uint8_t> set =
        reader.Read(kVendorDeviceIn, capability->vendorCode, 0,
                    MsOsDescriptors::kOs20DescriptorSetIndex, capability->descriptorSetLength);
    return MsOsDescriptors::ParseOs20DeviceInterfaceGuids(set.data(), set.size());
}

// The GUIDs of interface 0's MS OS 1.0 extended properties. wValue holds the interface number
// and the page, both 0 here, which keeps clear of the two byte orders that firmware uses.
std::vector<std::string> ReadOs10Guids(DescriptorReader &reader) {
    const uint16_t stringValue =
        uint16_t(LIBUSB_DT_STRING << 8 | MsOsDescriptors::kOs10StringDescriptorIndex);
    const std::vector<uint8_t> string = reader.Read(
        kStandardDeviceIn, LIBUSB_REQUEST_GET_DESCRIPTOR, stringValue, 0, kOs10StringLength);
    const std::optional<uint8_t> vendorCode =
        MsOsDescriptors::ParseOs10StringDescriptor(string.data(), string.size());
    if (!vendorCode) {
        return {};
    }
    constexpr uint16_t index = MsOsDescriptors::kOs10ExtendedPropertiesIndex;
    // Firmware written for Windows answers the interface request; some only the device one.
    for (uint8_t requestType : {kVendorInterfaceIn, kVendorDeviceIn}) {
        const std::vector<uint8_t> header =
            reader.Read(requestType, *vendorCode, 0, index, kOs10FeatureHeaderLength);
        if (header.size() < kOs10FeatureHeaderLength) {
            continue;
        }
        const uint32_t claimed = Le32(header, 0);
        if (claimed <= header.size()) {
            return MsOsDescriptors::ParseOs10ExtendedPropertyGuids(header.data(), header.size());
        }
        const uint16_t length = uint16_t(claimed > 0xFFFF ? 0xFFFF : claimed);
        const std::vector<uint8_t> properties =
            reader.Read(requestType, *vendorCode, 0, index, length);
        return MsOsDescriptors::ParseOs10ExtendedPropertyGuids(properties.data(),
                                                               properties.size());
    }
    return {};
}

enum class ProbeResult { InClass, NotInClass, NoAccess };

// Blocks for a few control requests of at most kDescriptorTimeoutMs each. Opens the device
// without claiming anything, reads its Microsoft OS descriptors and tells whether they name
// `guidText`.
ProbeResult ProbeInterfaceClass(libusb_device *device, const libusb_device_descriptor &descriptor,
                                std::string_view guidText) {
    // Hubs never carry a WinUSB function, and a scan should not poke at them.
    if (descriptor.bDeviceClass == LIBUSB_CLASS_HUB) {
        return ProbeResult::NotInClass;
    }
    libusb_device_handle *opened = nullptr;
    const int result = libusb_open(device, &opened);
    if (result == LIBUSB_ERROR_ACCESS) {
        return ProbeResult::NoAccess;
    }
    if (result != LIBUSB_SUCCESS) {
        return ProbeResult::NotInClass;
    }
    const DeviceHandle handle(opened);
    DescriptorReader reader(handle.get());
    std::optional<std::vector<std::string>> guids;
    if (descriptor.bcdUSB >= kFirstUsbVersionWithBos) {
        guids = ReadOs20Guids(reader);
    }
    if (!guids) {
        guids = ReadOs10Guids(reader);
    }
    for (const std::string &guid : *guids) {
        if (MsOsDescriptors::GuidTextEquals(guid, guidText)) {
            return ProbeResult::InClass;
        }
    }
    return ProbeResult::NotInClass;
}

// An open device. The handle is closed before the session it belongs to ends.
struct OpenDevice {
    Session session;
    DeviceHandle handle;
    std::string location;
};

// The claim on the first interface, released when the last WinUSB handle of the file goes.
class ClaimedInterface {
  public:
    ClaimedInterface(std::shared_ptr<OpenDevice> device, int number)
        : device_(std::move(device)), number_(number) {}
    // Blocks: libusb resets the interface to its first alternate setting with a control request,
    // and gives the interface back to its kernel driver where it took it away.
    ~ClaimedInterface() { libusb_release_interface(Handle(), number_); }
    ClaimedInterface(const ClaimedInterface &) = delete;
    ClaimedInterface &operator=(const ClaimedInterface &) = delete;

    libusb_device_handle *Handle() const { return device_->handle.get(); }

  private:
    std::shared_ptr<OpenDevice> device_;
    int number_;
};

struct AlternateSetting {
    USB_INTERFACE_DESCRIPTOR descriptor;
    std::vector<WINUSB_PIPE_INFORMATION> pipes;
};

USBD_PIPE_TYPE PipeTypeOf(uint8_t attributes) {
    switch (attributes & LIBUSB_TRANSFER_TYPE_MASK) {
    case LIBUSB_ENDPOINT_TRANSFER_TYPE_ISOCHRONOUS:
        return UsbdPipeTypeIsochronous;
    case LIBUSB_ENDPOINT_TRANSFER_TYPE_BULK:
        return UsbdPipeTypeBulk;
    case LIBUSB_ENDPOINT_TRANSFER_TYPE_INTERRUPT:
        return UsbdPipeTypeInterrupt;
    default:
        return UsbdPipeTypeControl;
    }
}

std::vector<AlternateSetting> SettingsOf(const libusb_interface &interface) {
    std::vector<AlternateSetting> settings;
    for (int index = 0; index < interface.num_altsetting; ++index) {
        const libusb_interface_descriptor &source = interface.altsetting[index];
        AlternateSetting setting;
        setting.descriptor = USB_INTERFACE_DESCRIPTOR{source.bLength,
                                                      source.bDescriptorType,
                                                      source.bInterfaceNumber,
                                                      source.bAlternateSetting,
                                                      source.bNumEndpoints,
                                                      source.bInterfaceClass,
                                                      source.bInterfaceSubClass,
                                                      source.bInterfaceProtocol,
                                                      source.iInterface};
        for (uint8_t endpoint = 0; endpoint < source.bNumEndpoints; ++endpoint) {
            const libusb_endpoint_descriptor &pipe = source.endpoint[endpoint];
            setting.pipes.push_back(WINUSB_PIPE_INFORMATION{PipeTypeOf(pipe.bmAttributes),
                                                            pipe.bEndpointAddress,
                                                            pipe.wMaxPacketSize, pipe.bInterval});
        }
        settings.push_back(std::move(setting));
    }
    return settings;
}

struct PipeState {
    USBD_PIPE_TYPE type;
    ULONG timeoutMs;
};

struct WinUsbInterface {
    std::shared_ptr<ClaimedInterface> claim;
    std::vector<AlternateSetting> settings;
    std::map<UCHAR, PipeState> pipes; // of alternate setting 0, the one in use
};

struct OpenFile {
    std::shared_ptr<OpenDevice> device;
    // Shared by the WinUSB handles of this file; the interface stays claimed while one is left.
    std::weak_ptr<ClaimedInterface> claim;
};

struct InfoSetMember {
    libusb_device *device; // held by the set's device list
    std::string path;
};

struct InfoSet {
    DeviceSnapshot snapshot;
    GUID classGuid;
    std::vector<InfoSetMember> members;
};

class LibusbBackend final : public UsbBackend {
  public:
    explicit LibusbBackend(std::vector<UsbId> listedIds) : listedIds_(std::move(listedIds)) {}

    // Blocks while a new libusb session lists the devices and each device that is not named by
    // BRENVIK_USB_IDS is probed (a few control requests of at most kDescriptorTimeoutMs each).
    // Returns a set of the present devices of the class in libusb's order; INVALID_HANDLE_VALUE
    // with the last error set when the arguments are wrong or libusb cannot list devices.
    HDEVINFO SetupDiGetClassDevsW(const GUID *classGuid, PCWSTR, HWND, DWORD flags) override {
        if (classGuid == nullptr || (flags & DIGCF_DEVICEINTERFACE) == 0) {
            Platform::SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
        }
        auto set = std::make_unique<InfoSet>();
        set->classGuid = *classGuid;
        if (!TakeSnapshot(&set->snapshot)) {
            return INVALID_HANDLE_VALUE;
        }
        const std::string guidText = LibusbSupport::GuidText(*classGuid);
        const bool idsApply = SameGuid(*classGuid, DeviceInterfaceGuid);
        std::string firstDenied;
        size_t deniedCount = 0;
        for (size_t index = 0; index < set->snapshot.count; ++index) {
            libusb_device *device = set->snapshot.Device(index);
            libusb_device_descriptor descriptor;
            if (libusb_get_device_descriptor(device, &descriptor) != LIBUSB_SUCCESS) {
                continue;
            }
            bool inClass = idsApply && LibusbSupport::ListsUsbId(listedIds_, descriptor.idVendor,
                                                                 descriptor.idProduct);
            if (!inClass) {
                const ProbeResult probe = ProbeInterfaceClass(device, descriptor, guidText);
                inClass = probe == ProbeResult::InClass;
                if (probe == ProbeResult::NoAccess && deniedCount++ == 0) {
                    firstDenied = DeviceName(device, descriptor);
                }
            }
            if (inClass) {
                set->members.push_back({device, DevicePathOf(device, descriptor, guidText)});
            }
        }
        // Without access the descriptors stay unread, so the wanted device may be among these.
        if (set->members.empty() && deniedCount != 0) {
            const std::string others =
                deniedCount > 1 ? " and " + std::to_string(deniedCount - 1) + " more" : "";
            HintAtUdevRule(firstDenied + others + " could not be checked for the interface class " +
                           guidText);
        }
        return sets_.Add(std::move(set));
    }

    // Does not block. Returns the member's data; ERROR_NO_MORE_ITEMS past the last member.
    BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD memberIndex,
                               PSP_DEVINFO_DATA deviceInfo) override {
        const InfoSet *infoSet = FindSet(set);
        if (infoSet == nullptr) {
            return FALSE;
        }
        if (memberIndex >= infoSet->members.size()) {
            Platform::SetLastError(ERROR_NO_MORE_ITEMS);
            return FALSE;
        }
        FillDeviceInfo(*infoSet, memberIndex, deviceInfo);
        return TRUE;
    }

    // Does not block. Each member has one interface of the set's class; without device data the
    // index runs over the whole set. ERROR_NO_MORE_ITEMS past the last one or for another class.
    BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA deviceInfo,
                                     const GUID *classGuid, DWORD memberIndex,
                                     PSP_DEVICE_INTERFACE_DATA interfaceData) override {
        const InfoSet *infoSet = FindSet(set);
        if (infoSet == nullptr) {
            return FALSE;
        }
        size_t member = memberIndex;
        if (deviceInfo != nullptr) {
            if (!IsMemberReference(*infoSet, deviceInfo->Reserved)) {
                Platform::SetLastError(ERROR_INVALID_PARAMETER);
                return FALSE;
            }
            member = memberIndex == 0 ? deviceInfo->Reserved - 1 : infoSet->members.size();
        }
        if (!SameGuid(*classGuid, infoSet->classGuid) || member >= infoSet->members.size()) {
            Platform::SetLastError(ERROR_NO_MORE_ITEMS);
            return FALSE;
        }
        interfaceData->InterfaceClassGuid = infoSet->classGuid;
        interfaceData->Flags = SPINT_ACTIVE;
        interfaceData->Reserved = member + 1;
        return TRUE;
    }

    // Does not block. Without a block large enough fails with ERROR_INSUFFICIENT_BUFFER and, when
    // asked, the size needed; otherwise writes the NUL-terminated UTF-16 device path.
    BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA interfaceData,
                                          PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail,
                                          DWORD detailSize, PDWORD requiredSize,
                                          PSP_DEVINFO_DATA deviceInfo) override {
        const InfoSet *infoSet = FindSet(set);
        if (infoSet == nullptr) {
            return FALSE;
        }
        if (!IsMemberReference(*infoSet, interfaceData->Reserved)) {
            Platform::SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        const size_t member = interfaceData->Reserved - 1;
        if (!WriteInterfaceDetail(infoSet->members[member].path, detail, detailSize,
                                  requiredSize)) {
            return FALSE;
        }
        if (deviceInfo != nullptr) {
            FillDeviceInfo(*infoSet, member, deviceInfo);
        }
        return TRUE;
    }

    // Does not block. Frees the set's device list and ends its session; open files keep theirs.
    BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) override {
        return sets_.Remove(set) ? TRUE : FALSE;
    }

    // Blocks while a new libusb session lists the devices and the one at the path's location is
    // opened. Returns a file handle; INVALID_HANDLE_VALUE with ERROR_FILE_NOT_FOUND when no
    // present device has the path, ERROR_ACCESS_DENIED when this process has it open already
    // (WinUSB opens exclusively) or lacks the permission, or libusb's error.
    HANDLE CreateFileW(LPCWSTR path, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD disposition, DWORD,
                       HANDLE) override {
        if (path == nullptr || disposition != OPEN_EXISTING) {
            Platform::SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
        }
        const std::string text = AsciiFromWide(path);
        const std::optional<std::string_view> guidText = LibusbSupport::DevicePathGuidText(text);
        if (!guidText) {
            Platform::SetLastError(ERROR_FILE_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
        DeviceSnapshot snapshot;
        if (!TakeSnapshot(&snapshot)) {
            return INVALID_HANDLE_VALUE;
        }
        for (size_t index = 0; index < snapshot.count; ++index) {
            libusb_device *device = snapshot.Device(index);
            libusb_device_descriptor descriptor;
            if (libusb_get_device_descriptor(device, &descriptor) != LIBUSB_SUCCESS ||
                !EqualIgnoringAsciiCase(
                    WideFromAscii(DevicePathOf(device, descriptor, *guidText)).c_str(), path)) {
                continue;
            }
            return OpenFileFor(device, descriptor, snapshot.session);
        }
        Platform::SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }

    // Does not block. The device closes once no WinUSB handle of the file is left either.
    BOOL CloseHandle(HANDLE handle) override { return files_.Remove(handle) ? TRUE : FALSE; }

    // Blocks while the first interface is claimed (taking it from a kernel driver where libusb
    // can) and, when it has several alternate settings, while setting 0 is selected. Returns a
    // WinUSB handle whose pipes all start at kTransferTimeoutMs; FALSE with libusb's error, for
    // example ERROR_BUSY when another program has the interface.
    BOOL WinUsb_Initialize(HANDLE deviceHandle, WINUSB_INTERFACE_HANDLE *interfaceHandle) override {
        OpenFile *file = files_.Find(deviceHandle);
        if (file == nullptr) {
            return FALSE;
        }
        libusb_device_handle *handle = file->device->handle.get();
        libusb_config_descriptor *activeConfig = nullptr;
        const int configResult =
            libusb_get_active_config_descriptor(libusb_get_device(handle), &activeConfig);
        if (configResult != LIBUSB_SUCCESS) {
            SetLibusbError(configResult);
            return FALSE;
        }
        const ConfigDescriptor config(activeConfig);
        if (config->bNumInterfaces == 0 || config->interface[0].num_altsetting == 0) {
            Platform::SetLastError(ERROR_NOT_SUPPORTED);
            return FALSE;
        }
        const libusb_interface &first = config->interface[0];
        std::shared_ptr<ClaimedInterface> claim = file->claim.lock();
        if (!claim) {
            const int claimed = ClaimFirstInterface(handle, first);
            if (claimed != LIBUSB_SUCCESS) {
                SetLibusbError(claimed);
                return FALSE;
            }
            claim = std::make_shared<ClaimedInterface>(file->device,
                                                       first.altsetting[0].bInterfaceNumber);
            file->claim = claim;
        }
        auto interface = std::make_unique<WinUsbInterface>();
        interface->claim = claim;
        interface->settings = SettingsOf(first);
        for (const WINUSB_PIPE_INFORMATION &pipe : interface->settings[0].pipes) {
            interface->pipes[pipe.PipeId] = PipeState{pipe.PipeType, kTransferTimeoutMs};
        }
        *interfaceHandle = interfaces_.Add(std::move(interface));
        return TRUE;
    }

    // Blocks while the interface is released when this was the file's last WinUSB handle.
    BOOL WinUsb_Free(WINUSB_INTERFACE_HANDLE interfaceHandle) override {
        return interfaces_.Remove(interfaceHandle) ? TRUE : FALSE;
    }

    // Does not block. DEVICE_SPEED only: one byte, LowSpeed, FullSpeed or HighSpeed.
    BOOL WinUsb_QueryDeviceInformation(WINUSB_INTERFACE_HANDLE interfaceHandle,
                                       ULONG informationType, PULONG bufferLength,
                                       void *buffer) override {
        const WinUsbInterface *interface = FindInterface(interfaceHandle);
        if (interface == nullptr) {
            return FALSE;
        }
        if (informationType != DEVICE_SPEED) {
            Platform::SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        if (*bufferLength < 1) {
            Platform::SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        const std::optional<UCHAR> speed = LibusbSupport::WinUsbSpeedFromLibusb(
            libusb_get_device_speed(libusb_get_device(interface->claim->Handle())));
        if (!speed) {
            Platform::SetLastError(ERROR_NOT_SUPPORTED);
            return FALSE;
        }
        *static_cast<UCHAR *>(buffer) = *speed;
        *bufferLength = 1;
        return TRUE;
    }

    // Does not block. Returns the interface descriptor of the alternate setting at that index in
    // the active configuration; ERROR_NO_MORE_ITEMS past the last one.
    BOOL WinUsb_QueryInterfaceSettings(WINUSB_INTERFACE_HANDLE interfaceHandle,
                                       UCHAR alternateSetting,
                                       PUSB_INTERFACE_DESCRIPTOR descriptor) override {
        const WinUsbInterface *interface = FindInterface(interfaceHandle);
        if (interface == nullptr) {
            return FALSE;
        }
        if (alternateSetting >= interface->settings.size()) {
            Platform::SetLastError(ERROR_NO_MORE_ITEMS);
            return FALSE;
        }
        *descriptor = interface->settings[alternateSetting].descriptor;
        return TRUE;
    }

    // Does not block. Returns the endpoint at that index of the alternate setting;
    // ERROR_NO_MORE_ITEMS past the last one.
    BOOL WinUsb_QueryPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR alternateSetting,
                          UCHAR pipeIndex, PWINUSB_PIPE_INFORMATION pipeInformation) override {
        const WinUsbInterface *interface = FindInterface(interfaceHandle);
        if (interface == nullptr) {
            return FALSE;
        }
        if (alternateSetting >= interface->settings.size() ||
            pipeIndex >= interface->settings[alternateSetting].pipes.size()) {
            Platform::SetLastError(ERROR_NO_MORE_ITEMS);
            return FALSE;
        }
        *pipeInformation = interface->settings[alternateSetting].pipes[pipeIndex];
        return TRUE;
    }

    // Does not block. PIPE_TRANSFER_TIMEOUT only, in milliseconds, 0 for none; other policies,
    // lengths or pipes fail with ERROR_INVALID_PARAMETER.
    BOOL WinUsb_SetPipePolicy(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId,
                              ULONG policyType, ULONG valueLength, void *value) override {
        WinUsbInterface *interface = FindInterface(interfaceHandle);
        if (interface == nullptr) {
            return FALSE;
        }
        auto pipe = interface->pipes.find(pipeId);
        if (policyType != PIPE_TRANSFER_TIMEOUT || valueLength != sizeof(ULONG) ||
            pipe == interface->pipes.end()) {
            Platform::SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        std::memcpy(&pipe->second.timeoutMs, value, sizeof(ULONG));
        return TRUE;
    }

    // Blocks until the transfer completes or the pipe's time-out passes. Returns TRUE with the
    // bytes written; FALSE with the bytes that did move and the mapped libusb error.
    BOOL WinUsb_WritePipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, PUCHAR buffer,
                          ULONG bufferLength, PULONG lengthTransferred,
                          LPOVERLAPPED overlapped) override {
        return Transfer(interfaceHandle, pipeId, buffer, bufferLength, lengthTransferred,
                        overlapped, LIBUSB_ENDPOINT_OUT);
    }

    // Blocks until the transfer completes or the pipe's time-out passes. Returns TRUE with the
    // bytes read; FALSE with the bytes that did move and the mapped libusb error.
    BOOL WinUsb_ReadPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, PUCHAR buffer,
                         ULONG bufferLength, PULONG lengthTransferred,
                         LPOVERLAPPED overlapped) override {
        return Transfer(interfaceHandle, pipeId, buffer, bufferLength, lengthTransferred,
                        overlapped, LIBUSB_ENDPOINT_IN);
    }

  private:
    InfoSet *FindSet(HDEVINFO set) {
        std::unique_ptr<InfoSet> *found = sets_.Find(set);
        return found ? found->get() : nullptr;
    }

    WinUsbInterface *FindInterface(WINUSB_INTERFACE_HANDLE handle) {
        std::unique_ptr<WinUsbInterface> *found = interfaces_.Find(handle);
        return found ? found->get() : nullptr;
    }

    // Records name their member by index + 1 in Reserved, so a zeroed record names none.
    static bool IsMemberReference(const InfoSet &set, ULONG_PTR reserved) {
        return reserved >= 1 && reserved <= set.members.size();
    }

    static void FillDeviceInfo(const InfoSet &set, size_t member, PSP_DEVINFO_DATA deviceInfo) {
        deviceInfo->ClassGuid = set.classGuid;
        deviceInfo->DevInst = DWORD(member + 1);
        deviceInfo->Reserved = member + 1;
    }

    HANDLE OpenFileFor(libusb_device *device, const libusb_device_descriptor &descriptor,
                       const Session &session) {
        const std::string location = LibusbSupport::LocationText(LocationOf(device));
        for (const auto &file : files_.Entries()) {
            if (file.second.device->location == location) {
                Platform::SetLastError(ERROR_ACCESS_DENIED);
                return INVALID_HANDLE_VALUE;
            }
        }
        libusb_device_handle *opened = nullptr;
        const int result = libusb_open(device, &opened);
        if (result != LIBUSB_SUCCESS) {
            if (result == LIBUSB_ERROR_ACCESS) {
                HintAtUdevRule(DeviceName(device, descriptor));
            }
            SetLibusbError(result);
            return INVALID_HANDLE_VALUE;
        }
        auto openDevice =
            std::make_shared<OpenDevice>(OpenDevice{session, DeviceHandle(opened), location});
        return files_.Add(OpenFile{std::move(openDevice), {}});
    }

    // Returns a libusb result. A failure after the claim gives the interface back.
    static int ClaimFirstInterface(libusb_device_handle *handle, const libusb_interface &first) {
        // Not every platform can detach kernel drivers (macOS cannot); the claim then tells.
        libusb_set_auto_detach_kernel_driver(handle, 1);
        const int number = first.altsetting[0].bInterfaceNumber;
        const int claimed = libusb_claim_interface(handle, number);
        if (claimed != LIBUSB_SUCCESS || first.num_altsetting < 2) {
            return claimed;
        }
        // Another program may have left another setting active; with one setting there is
        // nothing to select, and some devices stall SET_INTERFACE.
        const int selected =
            libusb_set_interface_alt_setting(handle, number, first.altsetting[0].bAlternateSetting);
        if (selected != LIBUSB_SUCCESS) {
            libusb_release_interface(handle, number);
        }
        return selected;
    }

    BOOL Transfer(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, PUCHAR buffer,
                  ULONG bufferLength, PULONG lengthTransferred, LPOVERLAPPED overlapped,
                  uint8_t direction) {
        WinUsbInterface *interface = FindInterface(interfaceHandle);
        if (interface == nullptr) {
            return FALSE;
        }
        if (lengthTransferred != nullptr) {
            *lengthTransferred = 0;
        }
        auto pipe = interface->pipes.find(pipeId);
        // Transfers are synchronous only; control and isochronous pipes are not served.
        if (overlapped != nullptr || pipe == interface->pipes.end() ||
            (pipeId & LIBUSB_ENDPOINT_DIR_MASK) != direction ||
            (pipe->second.type != UsbdPipeTypeBulk && pipe->second.type != UsbdPipeTypeInterrupt) ||
            bufferLength > ULONG(INT_MAX)) {
            Platform::SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        if (buffer == nullptr && bufferLength != 0) {
            Platform::SetLastError(ERROR_INVALID_USER_BUFFER);
            return FALSE;
        }
        libusb_device_handle *handle = interface->claim->Handle();
        // libusb splits long transfers itself; a time-out of 0 waits for ever, as on Windows.
        int moved = 0;
        const int result =
            pipe->second.type == UsbdPipeTypeInterrupt
                ? libusb_interrupt_transfer(handle, pipeId, buffer, int(bufferLength), &moved,
                                            pipe->second.timeoutMs)
                : libusb_bulk_transfer(handle, pipeId, buffer, int(bufferLength), &moved,
                                       pipe->second.timeoutMs);
        const LibusbSupport::TransferOutcome outcome =
            LibusbSupport::TransferOutcomeFromLibusb(result, moved);
        if (lengthTransferred != nullptr) {
            *lengthTransferred = outcome.transferred;
        }
        if (!outcome.succeeded) {
            Platform::SetLastError(outcome.error);
        }
        return outcome.succeeded;
    }

    std::vector<UsbId> listedIds_;
    // When the backend goes, WinUSB handles go first, then files, then sets. Each holds what it
    // needs, so the order only keeps the releases predictable.
    HandleTable<std::unique_ptr<InfoSet>> sets_;
    HandleTable<OpenFile> files_;
    HandleTable<std::unique_ptr<WinUsbInterface>> interfaces_;
};

// BRENVIK_USB_IDS, read once: a bad value is reported and ignored as a whole.
std::vector<UsbId> ReadListedIds() {
    const char *value = std::getenv("BRENVIK_USB_IDS");
    if (value == nullptr) {
        return {};
    }
    std::string error;
    std::optional<std::vector<UsbId>> ids = LibusbSupport::ParseUsbIdList(value, &error);
    if (!ids) {
        std::fprintf(stderr, "brenvik: BRENVIK_USB_IDS is ignored: %s\n", error.c_str());
        return {};
    }
    return *ids;
}

} // namespace

std::unique_ptr<UsbBackend> CreateNativeBackend() {
    return std::make_unique<LibusbBackend>(ReadListedIds());
}
