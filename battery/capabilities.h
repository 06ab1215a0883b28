// What a device speaks beyond chapter 9 and the classic reference protocol (64-byte command,
// reply of byte 1 x 256 bytes), as the battery receives it. A device that speaks only the classic
// protocol is never sent anything else: the cases that need more are not-run.
#pragma once

struct ProtocolCapabilities {
    // Version 2 of the reference protocol, which its discovery request finds: control write and
    // read-back, sink transfers and replies of any length. Stays false until the front end makes
    // that request.
    bool protocolVersion2 = false;
};

// The not-run reason of a case that needs more than the classic protocol.
inline const char *ClassicOnlyReason() {
    return "the device speaks only the classic protocol";
}
