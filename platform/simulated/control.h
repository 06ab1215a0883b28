// The simulated device's default endpoint: the standard requests it answers and the descriptors it
// sends, which say what the backend reports (VID 1209, PID 0001, one vendor-class interface with
// bulk IN 0x81 and bulk OUT 0x01 of the speed's packet size).
//
// Told the time and never reads a clock; nothing here blocks, and nothing has threads: the
// backend calls it from the thread that makes the platform call.
#pragma once

#include "bus_schedule.h"
#include "device.h"

#include <optional>
#include <vector>

namespace Simulated {

constexpr UCHAR kManufacturerString = 1;
constexpr UCHAR kProductString = 2;
constexpr UCHAR kSerialNumberString = 3;

// The device descriptor, 18 bytes: USB 2.0 (3.2 at SuperSpeed), the class left to the interface,
// endpoint 0 of 8 bytes at low speed, 512 at SuperSpeed and 64 otherwise, VID 1209, PID 0001,
// release 1.00, the three strings below, one configuration.
std::vector<UCHAR> DeviceDescriptor(const BusSchedule &bus);

// The device is a high-speed one on the full- and high-speed buses, which describes its other
// speed in a device qualifier (10 bytes); at low speed it has none, and at SuperSpeed it refuses
// the request, as USB 3.2 has it.
std::optional<std::vector<UCHAR>> DeviceQualifierDescriptor(const BusSchedule &bus);

// SuperSpeed bursts of this many packets (the companion's bMaxBurst + 1).
constexpr UCHAR kSuperSpeedBurst = 4;

// At SuperSpeed only (bcdUSB 3.20): the BOS with a USB 2.0 extension and a SuperSpeed USB
// capability, 22 bytes.
std::optional<std::vector<UCHAR>> BosDescriptor(const BusSchedule &bus);

// String 0 lists the one language, US English (0x0409); strings 1 to 3 (manufacturer, product,
// serial number) exist in that language only.
std::optional<std::vector<UCHAR>> StringDescriptor(UCHAR index, USHORT languageId);

// The configuration descriptor with its interface and endpoints, 32 bytes: configuration 1,
// bus-powered at 100 mA; interface 0 of the vendor class with two endpoints, bulk IN 0x81 then
// bulk OUT 0x01, each of the bus's packet size; at SuperSpeed each followed by its companion
// (bursts of kSuperSpeedBurst), 44 bytes.
std::vector<UCHAR> ConfigurationDescriptor(const BusSchedule &bus);

// The Microsoft OS 1.0 descriptors of a device whose settings have them: string 0xEE ("MSFT100",
// this vendor code) and the two feature descriptors, read with a vendor request of that code
// (bmRequestType 0xC0, wIndex 4: the extended compat ID; 0xC1 or 0xC0 with wValue 0, wIndex 5:
// interface 0's extended properties).
constexpr UCHAR kMicrosoftOsVendorCode = 0xCD;
std::optional<std::vector<UCHAR>> MicrosoftOsString(const Device &device);
std::optional<std::vector<UCHAR>> MicrosoftOsFeature(const Device &device,
                                                     const WINUSB_SETUP_PACKET &setup);

// How a control request ends: ERROR_SUCCESS, or ERROR_GEN_FAILURE when the device stalls it; and
// how many bytes of its data stage moved.
struct ControlEnd {
    DWORD error;
    ULONG moved;
};

// The device's answer at `now` to the request `setup`, whose data stage of setup.Length bytes is
// `data`. It answers these standard requests and stalls every other one (each class request, each
// vendor request but those below, any other recipient, descriptor or index, and a request in the
// wrong direction):
//   GET_STATUS of the device, of interface 0 and of endpoint 0: 0; of endpoint 0x81 or 0x01: bit 0
//     set while it is halted
//   CLEAR_FEATURE and SET_FEATURE ENDPOINT_HALT on endpoint 0x81 or 0x01, with no data stage
//   GET_DESCRIPTOR of the device descriptor, configuration descriptor 0, the strings (0xEE with
//     Microsoft OS descriptors), the device qualifier (full and high speed) and the BOS
//     (SuperSpeed)
// and, on a device of Protocol::Brenvik, the vendor requests of version 2 (vendor_requests.h);
// with Microsoft OS descriptors, their feature descriptors.
// An answer longer than the data stage is cut to it, as USB does.
ControlEnd AnswerControl(Device &device, const BusSchedule &bus, const WINUSB_SETUP_PACKET &setup,
                         PUCHAR data, TimePoint now);

} // namespace Simulated
