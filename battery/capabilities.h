// What a device speaks beyond chapter 9 and the classic reference protocol (64-byte command,
// reply of byte 1 x 256 bytes), as the battery receives it. A device that speaks only the classic
// protocol is never sent anything else: the cases that need more are not-run.
#pragma once

#include <cstdint>

struct ProtocolCapabilities {
    // Version 2 of the reference protocol, as its discovery request found it; the fields below
    // are its Info record's and mean nothing without it.
    bool protocolVersion2 = false;
    uint16_t modes = 0;           // DeviceProtocol::ModeBit of each mode
    uint32_t largestTransfer = 0; // bytes, one transfer of any mode
    uint16_t queueDepth = 0;
    uint32_t requests = 0; // DeviceProtocol::kStoreReadBack...
    // A gadget-zero device (--protocol zero): asked nothing vendor-specific but its own requests.
    bool gadgetZero = false;
};

// The not-run reason of a case that needs more than the classic protocol.
inline const char *ClassicOnlyReason() {
    return "the device speaks only the classic protocol";
}

inline const char *GadgetZeroReason() {
    return "gadget zero has no replies of a chosen length nor sink counters";
}
