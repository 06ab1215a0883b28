// The probe of a scan: whether a device's Microsoft OS descriptors place it in an interface class,
// and on which of its interfaces. A device is probed once per process, as Windows reads its
// descriptors once per device and remembers them.
#pragma once

#include "msos_descriptors.h"
#include "support.h"

#include <chrono>
#include <cstdint>
#include <libusb.h>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace LibusbProbe {

// Per control request: USB 2.0 allows a device 500 ms for the data stage of a request, and the
// host needs some slack on top.
inline constexpr unsigned kControlTimeoutMs = 600;
// The whole probe of one device, however many requests its descriptors take.
inline constexpr unsigned kProbeBoundMs = 1500;

struct ControlRequest {
    uint8_t requestType;
    uint8_t request;
    uint16_t value;
    uint16_t index;
    uint16_t length;
};

struct ControlReply {
    int result = 0; // a libusb_error, or the number of bytes received
    std::vector<uint8_t> bytes;
};

// Where the probe's control reads go: the device, or a test's script.
class ControlChannel {
  public:
    virtual ~ControlChannel() = default;
    // Blocks until the device answers or the request's time-out passes.
    virtual ControlReply Read(const ControlRequest &request) = 0;
};

// Reads the Microsoft OS descriptors as Windows does: when bcdUSB is 2.01 or later, the MS OS 2.0
// set that the BOS names; otherwise, or when the BOS names none or the set cannot be read, MS OS
// 1.0 (string 0xEE, the extended compat ID, then the extended properties of each WINUSB
// interface). A feature descriptor that comes back with another wIndex than asked is no answer,
// and the next form of the request is tried. Lengths are asked for as the descriptors claim them
// (at most what wLength holds), and whatever came back is parsed.
//
// Returns each GUID named, with the interface it is for; `firstInterface` stands where nothing
// names an interface.
std::vector<MsOsDescriptors::InterfaceGuid>
ReadInterfaceGuids(ControlChannel &channel, uint16_t bcdUsb, uint8_t firstInterface);

// How long the next control request of a probe may take, so that the whole probe of a device
// stays within kProbeBoundMs.
class ProbeBudget {
  public:
    using Clock = std::chrono::steady_clock;

    explicit ProbeBudget(Clock::time_point start)
        : deadline_(start + std::chrono::milliseconds(kProbeBoundMs)) {}

    // At most kControlTimeoutMs; 0 once the bound has passed.
    unsigned TimeoutMs(Clock::time_point now) const;

  private:
    Clock::time_point deadline_;
};

// What tells one device from another that takes its place on the same port.
struct DeviceIdentity {
    LibusbSupport::UsbLocation location;
    uint8_t address = 0; // a new one each time a device enumerates
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint16_t bcdDevice = 0;
    std::string
        serial; // as the kernel read it at enumeration; empty where it cannot be had cheaply

    bool operator<(const DeviceIdentity &other) const;
};

enum class Verdict { InClass, NotInClass, NoAccess };

struct Membership {
    Verdict verdict = Verdict::NotInClass;
    uint8_t interfaceNumber = 0; // the interface that carries the class, when in it
};

// Decides which present devices belong to an interface class, for the scans and the opens of one
// backend, and keeps what each device's descriptors said for the life of the process.
class DeviceClassifier {
  public:
    explicit DeviceClassifier(std::vector<LibusbSupport::UsbId> listedIds)
        : listedIds_(std::move(listedIds)) {}

    // Blocks for at most kProbeBoundMs when this device has not been probed yet (it is opened
    // without claiming anything); otherwise does not block. Devices that BRENVIK_USB_IDS names
    // belong to Brenvik's class on their first interface without a probe. A device that cannot
    // be opened for lack of permission is NoAccess, and is tried again next time.
    Membership Classify(libusb_device *device, const libusb_device_descriptor &descriptor,
                        std::string_view guidText);

  private:
    std::vector<LibusbSupport::UsbId> listedIds_;
    std::map<DeviceIdentity, std::vector<MsOsDescriptors::InterfaceGuid>> findings_;
};

} // namespace LibusbProbe
