#include "descriptor_walk.h"

#include "link_speed.h"
#include "usb_requests.h"

using namespace UsbRequest;

namespace {

bool Refuse(std::string *problem, const std::string &text) {
    *problem = text;
    return false;
}

} // namespace

bool WalkConfiguration(const std::vector<UCHAR> &d, WalkedConfiguration *walked,
                       std::string *problem) {
    *walked = WalkedConfiguration();
    if (d.size() < 9 || d[0] != 9 || d[1] != kConfigurationDescriptor) {
        return Refuse(problem, "the configuration descriptor does not start with its 9 bytes");
    }
    walked->totalLength = USHORT(d[2] | d[3] << 8);
    walked->declaredInterfaces = d[4];
    walked->stringIndex = d[6];
    if (walked->totalLength != d.size()) {
        return Refuse(problem, "wTotalLength says " + std::to_string(walked->totalLength) +
                                   " bytes, the device sent " + std::to_string(d.size()));
    }
    size_t at = d[0];
    while (at < d.size()) {
        const UCHAR length = d[at];
        if (length < 2 || at + length > d.size()) {
            return Refuse(problem, "the descriptor at byte " + std::to_string(at) +
                                       " has bLength " + std::to_string(length) +
                                       ", which does not fit in wTotalLength");
        }
        const UCHAR type = d[at + 1];
        if (type == kInterfaceDescriptor) {
            if (length < 9) {
                return Refuse(problem, "an interface descriptor of " + std::to_string(length) +
                                           " bytes (9 are needed)");
            }
            WalkedInterface interface;
            interface.number = d[at + 2];
            interface.alternate = d[at + 3];
            interface.declaredEndpoints = d[at + 4];
            interface.interfaceClass = d[at + 5];
            interface.stringIndex = d[at + 8];
            walked->interfaces.push_back(interface);
        } else if (type == kEndpointDescriptor) {
            if (length < 7 || walked->interfaces.empty()) {
                return Refuse(
                    problem, "an endpoint descriptor at byte " + std::to_string(at) +
                                 (length < 7 ? " of fewer than 7 bytes" : " before any interface"));
            }
            WalkedEndpoint endpoint;
            endpoint.address = d[at + 2];
            endpoint.attributes = d[at + 3];
            endpoint.maxPacketSize = USHORT((d[at + 4] | d[at + 5] << 8) & 0x07FF);
            endpoint.interval = d[at + 6];
            walked->interfaces.back().endpoints.push_back(endpoint);
        } else if (type == kSuperSpeedEndpointCompanion && !walked->interfaces.empty() &&
                   !walked->interfaces.back().endpoints.empty() && length >= 6) {
            WalkedEndpoint &endpoint = walked->interfaces.back().endpoints.back();
            endpoint.companion = true;
            endpoint.burst = d[at + 2];
        }
        at += length;
    }
    unsigned firstSettings = 0;
    for (const WalkedInterface &interface : walked->interfaces) {
        firstSettings += interface.alternate == 0 ? 1 : 0;
        if (interface.endpoints.size() != interface.declaredEndpoints) {
            return Refuse(problem, "interface " + std::to_string(interface.number) + " alternate " +
                                       std::to_string(interface.alternate) + " declares " +
                                       std::to_string(interface.declaredEndpoints) +
                                       " endpoints and has " +
                                       std::to_string(interface.endpoints.size()));
        }
    }
    if (firstSettings != walked->declaredInterfaces) {
        return Refuse(problem, "bNumInterfaces says " + std::to_string(walked->declaredInterfaces) +
                                   ", " + std::to_string(firstSettings) +
                                   " interfaces are described");
    }
    return true;
}

bool BulkPacketSizeLegal(UCHAR speed, USHORT maxPacketSize) {
    switch (speed) {
    case FullSpeed:
        return maxPacketSize == 8 || maxPacketSize == 16 || maxPacketSize == 32 ||
               maxPacketSize == 64;
    case HighSpeed:
        return maxPacketSize == 512;
    case kSuperSpeed:
        return maxPacketSize == 1024;
    default:
        return false;
    }
}

std::string LegalBulkPacketSizes(UCHAR speed) {
    switch (speed) {
    case FullSpeed:
        return "8, 16, 32 or 64 bytes at full speed";
    case HighSpeed:
        return "512 bytes at high speed";
    case kSuperSpeed:
        return "1024 bytes at SuperSpeed";
    default:
        return "none: low speed has no bulk endpoints";
    }
}
