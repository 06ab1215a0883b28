// The SetupAPI calls of the libusb backend: finding the present devices of an interface class.
#pragma once

#include "backend_support.h"
#include "probe.h"
#include "session.h"

#include <memory>
#include <string>
#include <vector>

struct InfoSetMember {
    libusb_device *device; // held by the set's device list
    std::string path;
};

struct InfoSet {
    LibusbSession::DeviceSnapshot snapshot;
    GUID classGuid;
    std::vector<InfoSetMember> members;
};

class LibusbDeviceSets {
  public:
    explicit LibusbDeviceSets(LibusbProbe::DeviceClassifier &classifier)
        : classifier_(classifier) {}

    // Blocks while a new libusb session lists the devices and each device that this process has
    // not seen yet and BRENVIK_USB_IDS does not name is probed (at most
    // LibusbProbe::kProbeBoundMs each).
    // Returns a set of the present devices of the class in libusb's order; INVALID_HANDLE_VALUE
    // with the last error set when the arguments are wrong or libusb cannot list devices.
    HDEVINFO SetupDiGetClassDevsW(const GUID *classGuid, DWORD flags);

    // Does not block. Returns the member's data; ERROR_NO_MORE_ITEMS past the last member.
    BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD memberIndex, PSP_DEVINFO_DATA deviceInfo);

    // Does not block. Each member has one interface of the set's class; without device data the
    // index runs over the whole set. ERROR_NO_MORE_ITEMS past the last one or for another class.
    BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA deviceInfo, const GUID *classGuid,
                                     DWORD memberIndex, PSP_DEVICE_INTERFACE_DATA interfaceData);

    // Does not block. Without a block large enough fails with ERROR_INSUFFICIENT_BUFFER and, when
    // asked, the size needed; otherwise writes the NUL-terminated UTF-16 device path.
    BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA interfaceData,
                                          PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD detailSize,
                                          PDWORD requiredSize, PSP_DEVINFO_DATA deviceInfo);

    // Does not block. Frees the set's device list and ends its session; open files keep theirs.
    BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);

  private:
    InfoSet *FindSet(HDEVINFO set);

    LibusbProbe::DeviceClassifier &classifier_;
    HandleTable<std::unique_ptr<InfoSet>> sets_;
};
