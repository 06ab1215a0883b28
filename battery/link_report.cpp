#include "link_report.h"

#include "link_speed.h"
#include "standard_requests.h"
#include "usb_requests.h"
#include "winusb_device.h"

using namespace UsbRequest;

namespace {

constexpr UCHAR kSuperSpeedUsbCapability = 0x03;
constexpr UCHAR kSuperSpeedPlusCapability = 0x0A;

int Rank(UCHAR speed) {
    return speed == kSuperSpeed ? 4 : speed;
}

// Whether the BOS claims SuperSpeed (or SuperSpeedPlus); nullopt when there is no BOS.
std::optional<bool> BosClaimsSuperSpeed(WINUSB_INTERFACE_HANDLE handle) {
    std::vector<UCHAR> bos;
    if (!GetDescriptor(handle, kBosDescriptor, 0, 0, 5, &bos) || bos.size() < 5) {
        return std::nullopt;
    }
    if (!GetDescriptor(handle, kBosDescriptor, 0, 0, USHORT(bos[2] | bos[3] << 8), &bos)) {
        return std::nullopt;
    }
    for (size_t at = 5; at + 3 <= bos.size() && bos[at] >= 3; at += bos[at]) {
        if (bos[at + 1] == kDeviceCapabilityDescriptor &&
            (bos[at + 2] == kSuperSpeedUsbCapability || bos[at + 2] == kSuperSpeedPlusCapability)) {
            return true;
        }
    }
    return false;
}

} // namespace

std::string SpeedMismatchWarning(UCHAR negotiated, UCHAR capable) {
    if (Rank(capable) <= Rank(negotiated)) {
        return std::string();
    }
    const std::string can = capable == kSuperSpeed ? "SuperSpeed" : "high speed";
    const std::string at = negotiated == kSuperSpeed ? "SuperSpeed"
                           : LinkSpeedName(negotiated)
                               ? std::string(LinkSpeedName(negotiated)) + " speed"
                               : "speed " + std::to_string(negotiated);
    const std::string onTheWay = negotiated == HighSpeed ? "a USB 2 cable, hub or port on the way?"
                                                         : "a " + at.substr(0, at.find(' ')) +
                                                               "-speed hub or port on the way?";
    return "can run at " + can + ", connected at " + at + ": " + onTheWay;
}

LinkReport InspectLink(const UsbDeviceState &state) {
    LinkReport report;
    const WINUSB_INTERFACE_HANDLE handle = state.winUsbHandle;
    USHORT inPacket = 0;
    USHORT outPacket = 0;
    QueryPipeMaxPacketSize(handle, state.pipeId.pipeInId, &inPacket);
    QueryPipeMaxPacketSize(handle, state.pipeId.pipeOutId, &outPacket);
    report.negotiated = InferLinkSpeed(state.deviceSpeed, inPacket, outPacket);
    report.capable = report.negotiated;
    report.bulkPacketSize = inPacket;
    report.bulkLimitBytesPerSecond =
        BulkLimitBytesPerSecond(report.negotiated, inPacket, &report.bulkLimitBasis);

    std::vector<UCHAR> device;
    if (GetDescriptor(handle, kDeviceDescriptor, 0, 0, 18, &device) && device.size() == 18) {
        report.bcdUsb = USHORT(device[2] | device[3] << 8);
    } else {
        report.problems.push_back("the device descriptor could not be read");
    }
    std::vector<UCHAR> configuration;
    WalkedConfiguration walked;
    std::string problem;
    if (GetDescriptor(handle, kConfigurationDescriptor, 0, 0, 9, &configuration) &&
        configuration.size() == 9 &&
        GetDescriptor(handle, kConfigurationDescriptor, 0, 0,
                      USHORT(configuration[2] | configuration[3] << 8), &configuration) &&
        WalkConfiguration(configuration, &walked, &problem)) {
        for (const WalkedInterface &interface : walked.interfaces) {
            if (interface.number == 0 && interface.alternate == 0) {
                report.endpoints = interface.endpoints;
            }
        }
    } else {
        report.problems.push_back("the configuration descriptor could not be read whole" +
                                  (problem.empty() ? std::string() : ": " + problem));
    }

    if (report.bcdUsb >= 0x0201 && BosClaimsSuperSpeed(handle).value_or(false)) {
        report.capable = kSuperSpeed;
        report.capableFrom = "BOS SuperSpeed capability";
    } else if (report.bcdUsb >= 0x0200 && report.negotiated == FullSpeed) {
        std::vector<UCHAR> qualifier;
        if (GetDescriptor(handle, kDeviceQualifierDescriptor, 0, 0, 10, &qualifier) &&
            qualifier.size() == 10) {
            report.capable = HighSpeed;
            report.capableFrom = "device qualifier";
        }
    }
    if (report.capable == report.negotiated) {
        report.capableFrom.clear();
    }
    report.warning = SpeedMismatchWarning(report.negotiated, report.capable);

    std::vector<UCHAR> os;
    if (GetDescriptor(handle, kStringDescriptor, kMicrosoftOsStringIndex, 0, 18, &os) &&
        os.size() == 18 && os[1] == kStringDescriptor) {
        report.microsoftOsVendorCode = os[16];
    }
    return report;
}
