#include "link_speed.h"

#include <cstdio>

namespace {

constexpr USHORT kSuperSpeedBulkPacket = 1024;

std::string Text(const char *format, double a, double b) {
    char text[160];
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}

} // namespace

UCHAR InferLinkSpeed(UCHAR deviceSpeed, USHORT inPacketSize, USHORT outPacketSize) {
    if (deviceSpeed == HighSpeed &&
        (inPacketSize == kSuperSpeedBulkPacket || outPacketSize == kSuperSpeedBulkPacket)) {
        return kSuperSpeed;
    }
    return deviceSpeed;
}

const char *LinkSpeedName(UCHAR linkSpeed) {
    return linkSpeed == kSuperSpeed ? "super" : SpeedName(linkSpeed);
}

double BulkLimitBytesPerSecond(UCHAR linkSpeed, USHORT maxPacketSize, std::string *basis) {
    std::string reckoned;
    double limit = 0;
    switch (linkSpeed) {
    case FullSpeed:
        if (maxPacketSize == 8 || maxPacketSize == 16 || maxPacketSize == 32 ||
            maxPacketSize == 64) {
            const int perFrame = 1500 / (maxPacketSize + 13);
            limit = double(perFrame) * maxPacketSize * 1000;
            reckoned = Text("%.0f packets of %.0f bytes per 1 ms frame", perFrame, maxPacketSize);
        }
        break;
    case HighSpeed:
        if (maxPacketSize == 512) {
            const int perMicroframe = 7500 / (maxPacketSize + 55);
            limit = double(perMicroframe) * maxPacketSize * 8000;
            reckoned = Text("%.0f packets of %.0f bytes per 125 us microframe", perMicroframe,
                            maxPacketSize);
        }
        break;
    case kSuperSpeed:
        if (maxPacketSize == kSuperSpeedBulkPacket) {
            limit = 500e6 * 354.0 / 356.0 * 1024.0 / 1052.0;
            reckoned = Text("USB 3.2 Gen 1: 500e6 symbol bytes/s, less SKP (2 in %.0f) and "
                            "28 bytes of framing per packet of %.0f",
                            356, maxPacketSize);
        }
        break;
    default:
        break;
    }
    if (basis != nullptr) {
        *basis = reckoned;
    }
    return limit;
}
