// A configuration descriptor taken apart as chapter 9 lays it out: the configuration, then each
// interface followed by its endpoints (and, at SuperSpeed, each endpoint's companion), other
// descriptors (class, vendor) in between. Pure; does not block.
#pragma once

#include "windows_api.h"

#include <string>
#include <vector>

struct WalkedEndpoint {
    UCHAR address = 0;
    UCHAR attributes = 0; // bits 1..0: 0 control, 1 isochronous, 2 bulk, 3 interrupt
    USHORT maxPacketSize = 0;
    UCHAR interval = 0;
    UCHAR burst = 0; // the SuperSpeed companion's bMaxBurst: packets per burst - 1
    bool companion = false;
    bool IsBulk() const { return (attributes & 0x03) == 0x02; }
};

struct WalkedInterface {
    UCHAR number = 0;
    UCHAR alternate = 0;
    UCHAR declaredEndpoints = 0; // bNumEndpoints
    UCHAR interfaceClass = 0;
    UCHAR stringIndex = 0;
    std::vector<WalkedEndpoint> endpoints;
};

struct WalkedConfiguration {
    USHORT totalLength = 0;
    UCHAR declaredInterfaces = 0; // bNumInterfaces
    UCHAR stringIndex = 0;
    std::vector<WalkedInterface> interfaces;
};

// False with *problem naming the first descriptor whose length or type breaks the layout, or the
// count that does not match what was found.
bool WalkConfiguration(const std::vector<UCHAR> &descriptor, WalkedConfiguration *walked,
                       std::string *problem);

// The bulk packet sizes chapter 9 allows at `speed` (a DEVICE_SPEED code): 8, 16, 32 or 64 at full
// speed, 512 at high speed, 1024 at SuperSpeed; none at low speed, which has no bulk endpoints.
bool BulkPacketSizeLegal(UCHAR speed, USHORT maxPacketSize);
std::string LegalBulkPacketSizes(UCHAR speed);
