// The simulated device's default endpoint: the standard requests it answers and the descriptors it
// sends, which say what the backend reports (VID 1209, PID 0001, one vendor-class interface with
// bulk IN 0x81 and bulk OUT 0x01 of the speed's packet size).
//
// Told the time and never reads a clock; nothing here blocks, and nothing has threads: the
// backend calls it from the thread that makes the platform call.
#pragma once

#include "bus_schedule.h"
#include "device.h"

#include <vector>

namespace Simulated {

// The device descriptor, 18 bytes: USB 2.0, the class left to the interface, endpoint 0 of 8
// bytes at low speed and 64 otherwise, VID 1209, PID 0001, release 1.00, no strings, one
// configuration.
std::vector<UCHAR> DeviceDescriptor(const BusSchedule &bus);

// The configuration descriptor with its interface and endpoints, 32 bytes: configuration 1,
// bus-powered at 100 mA; interface 0 of the vendor class with two endpoints, bulk IN 0x81 then
// bulk OUT 0x01, each of the bus's packet size.
std::vector<UCHAR> ConfigurationDescriptor(const BusSchedule &bus);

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
//   GET_DESCRIPTOR of the device descriptor and of configuration descriptor 0
// and, on a device of Protocol::Brenvik, the vendor requests of version 2 (vendor_requests.h).
// An answer longer than the data stage is cut to it, as USB does.
ControlEnd AnswerControl(Device &device, const BusSchedule &bus, const WINUSB_SETUP_PACKET &setup,
                         PUCHAR data, TimePoint now);

} // namespace Simulated
