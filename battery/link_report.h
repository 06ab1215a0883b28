// What the link report says of the open device: the speed it runs at and the fastest its
// descriptors claim, its endpoints, the bulk limit and its Microsoft OS string. Read with
// GET_DESCRIPTOR only, so a device of any protocol may be asked. Blocks on those requests, on the
// caller's thread.
#pragma once

#include "descriptor_walk.h"
#include "device_state.h"

#include <optional>
#include <string>
#include <vector>

struct LinkReport {
    UCHAR negotiated = 0; // link_speed.h's code
    UCHAR capable = 0;    // the fastest the descriptors claim; negotiated when they claim no more
    std::string capableFrom; // the descriptor that claims it, empty when it is negotiated's
    std::string warning;     // when capable is faster than negotiated
    USHORT bcdUsb = 0;
    std::vector<WalkedEndpoint> endpoints; // of interface 0, alternate setting 0
    USHORT bulkPacketSize = 0;             // of the bulk IN pipe
    double bulkLimitBytesPerSecond = 0;    // 0 when the speed has none for that packet size
    std::string bulkLimitBasis;
    std::optional<UCHAR> microsoftOsVendorCode; // from string 0xEE
    std::vector<std::string> problems;          // descriptors that could not be read
};

LinkReport InspectLink(const UsbDeviceState &state);

// "can run at high speed, connected at full speed: a full-speed hub or port on the way?" and the
// like; empty when capable is not faster.
std::string SpeedMismatchWarning(UCHAR negotiated, UCHAR capable);
