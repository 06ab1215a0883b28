// descriptors: the device's own account of itself, read with GET_DESCRIPTOR only.
#include "cases.h"
#include "descriptor_walk.h"
#include "msos_descriptors.h"
#include "usb_requests.h"

#include <algorithm>
#include <cstdio>

using namespace UsbRequest;

namespace {

constexpr USHORT kUsb201 = 0x0201;
constexpr USHORT kUsb200 = 0x0200;
constexpr USHORT kLargestRead = 4096;

USHORT Word(const std::vector<UCHAR> &d, size_t at) {
    return USHORT(d[at] | d[at + 1] << 8);
}

bool MaxPacketSize0Legal(UCHAR speed, UCHAR size, USHORT bcdUsb) {
    if (bcdUsb >= 0x0300) {
        return size == 9; // 2^9 = 512, the only one at SuperSpeed
    }
    switch (speed) {
    case LowSpeed:
        return size == 8;
    case HighSpeed:
        return size == 64;
    default:
        return size == 8 || size == 16 || size == 32 || size == 64;
    }
}

// A descriptor read first for its header, then at the length it declares (a BOS and a
// configuration say it in bytes 2 and 3).
bool ReadWhole(CaseContext &context, UCHAR type, std::vector<UCHAR> *whole) {
    std::vector<UCHAR> head;
    if (!context.Descriptor(type, 0, 0, type == kBosDescriptor ? 5 : 9, &head) || head.size() < 4) {
        return false;
    }
    return context.Descriptor(type, 0, 0, Word(head, 2), whole);
}

void CheckStrings(CaseContext &context, CaseOutcome &outcome, const std::vector<UCHAR> &indexes) {
    bool any = false;
    for (UCHAR index : indexes) {
        any = any || index != 0;
    }
    if (!any) {
        outcome.notes.push_back("no string descriptors");
        return;
    }
    std::vector<UCHAR> languages;
    if (!context.Descriptor(kStringDescriptor, 0, 0, 255, &languages) || languages.size() < 4 ||
        languages[1] != kStringDescriptor || languages[0] != languages.size() ||
        languages[0] % 2 != 0) {
        Fail(outcome, "string descriptor 0 (the languages) could not be read or is malformed",
             "the strings the device descriptor names, and string 0 with at least one language");
        return;
    }
    const USHORT language = Word(languages, 2);
    for (UCHAR index : indexes) {
        if (index == 0) {
            continue;
        }
        std::vector<UCHAR> string;
        const bool read = context.Descriptor(kStringDescriptor, index, language, 255, &string);
        if (!read || string.size() < 2 || string[0] != string.size() || string[0] % 2 != 0 ||
            string[1] != kStringDescriptor) {
            Fail(outcome,
                 "string " + std::to_string(index) + " in language " + HexText(language, 4) +
                     (read ? " is malformed" : " could not be read"),
                 "each string the descriptors name, readable in the first language");
            return;
        }
    }
}

// An MS OS 1.0 feature descriptor as Windows reads it: its header, then the length the header
// claims (up to a page: WinUSB moves no more in one control transfer). Empty when the request
// failed or brought no header of this wIndex; *answered says whether the device answered at all.
std::vector<UCHAR> ReadFeature(CaseContext &context, UCHAR recipient, UCHAR vendorCode,
                               USHORT value, USHORT index, USHORT headerLength, bool *answered) {
    std::vector<UCHAR> head;
    *answered = context.VendorBytes(recipient, vendorCode, value, index, headerLength, &head);
    const auto header = MsOsDescriptors::ParseOs10FeatureHeader(head.data(), head.size());
    if (!*answered || !header || header->index != index) {
        return {};
    }
    if (header->length <= head.size()) {
        return head;
    }
    std::vector<UCHAR> whole;
    const USHORT length = USHORT(std::min<uint32_t>(header->length, kLargestRead));
    if (!context.VendorBytes(recipient, vendorCode, value, index, length, &whole)) {
        return {};
    }
    return whole;
}

// What Windows reads at first plug once string 0xEE names a vendor code: the extended compat ID
// (to the device, wIndex 4), which must give the interface brenvik claims the WINUSB driver, and
// that interface's extended properties (to the interface, wIndex 5, the number in wValue), which
// a device may leave out (an INF can name the GUID) but must not give another GUID than the class
// brenvik found the device by. Only a device that named the code is sent these.
void CheckMicrosoftOsFeatures(CaseContext &context, CaseOutcome &outcome, UCHAR vendorCode) {
    using namespace MsOsDescriptors;
    UCHAR interface = 0;
    if (!context.InterfaceNumber(&interface)) {
        Fail(outcome, "the claimed interface's number could not be read",
             "WinUsb_QueryInterfaceSettings of alternate setting 0");
        return;
    }
    const std::string which = "interface " + std::to_string(interface);
    const std::string request = "vendor request " + HexText(vendorCode, 2) + ", wIndex ";
    bool answered = false;
    const std::vector<UCHAR> compat =
        ReadFeature(context, kRecipientDevice, vendorCode, 0, kOs10ExtendedCompatIdIndex,
                    USHORT(kOs10CompatIdHeaderLength), &answered);
    if (compat.empty()) {
        Fail(outcome,
             "string 0xEE names vendor code " + HexText(vendorCode, 2) +
                 " and the extended compat ID (" + request + "4) " +
                 (answered ? "is no feature descriptor of wIndex 4" : "failed"),
             "an extended compat ID descriptor giving " + which + " the compatible ID \"WINUSB\"");
        return;
    }
    std::string seenId = "no function";
    for (const Os10Function &function : ParseOs10CompatIds(compat.data(), compat.size())) {
        if (function.firstInterface == interface) {
            seenId = "compatible ID \"" + function.compatibleId + "\"";
            break;
        }
    }
    if (seenId != "compatible ID \"WINUSB\"") {
        Fail(outcome, "the extended compat ID gives " + which + " " + seenId,
             "compatible ID \"WINUSB\" for " + which + ", the interface brenvik claims");
        return;
    }
    const std::vector<UCHAR> properties =
        ReadFeature(context, kRecipientInterface, vendorCode, interface,
                    kOs10ExtendedPropertiesIndex, USHORT(kOs10FeatureHeaderLength), &answered);
    if (!answered) {
        outcome.notes.push_back(which + ": compatible ID WINUSB, no extended properties (" +
                                request + "5 stalled)");
        return;
    }
    const std::string expected = GuidText(context.State().interfaceGuid);
    const std::string expectedText =
        "DeviceInterfaceGUID(s) " + expected + ", the class brenvik found the device by";
    if (properties.empty()) {
        Fail(outcome,
             "the extended properties of " + which + " (" + request +
                 "5) are no feature descriptor of wIndex 5",
             expectedText);
        return;
    }
    const std::vector<std::string> guids =
        ParseOs10ExtendedPropertyGuids(properties.data(), properties.size());
    for (const std::string &guid : guids) {
        if (GuidTextEquals(guid, expected)) {
            outcome.notes.push_back(which + ": compatible ID WINUSB, DeviceInterfaceGUID " + guid);
            return;
        }
    }
    std::string named;
    for (const std::string &guid : guids) {
        named += (named.empty() ? "" : ", ") + guid;
    }
    Fail(outcome,
         "the extended properties of " + which + " name " +
             (named.empty() ? std::string("no DeviceInterfaceGUID(s)") : named),
         expectedText);
}

void CheckMicrosoftOsString(CaseContext &context, CaseOutcome &outcome) {
    std::vector<UCHAR> os;
    if (!context.Descriptor(kStringDescriptor, kMicrosoftOsStringIndex, 0, 18, &os)) {
        outcome.notes.push_back("no Microsoft OS string descriptor (0xEE)");
        return;
    }
    static const char kSignature[] = "MSFT100";
    bool signed_ = os.size() == 18 && os[0] == 18 && os[1] == kStringDescriptor;
    for (int index = 0; signed_ && index < 7; ++index) {
        signed_ = os[2 + 2 * index] == UCHAR(kSignature[index]) && os[3 + 2 * index] == 0;
    }
    if (!signed_) {
        Fail(outcome, "string 0xEE is there but is not an 18-byte \"MSFT100\" signature",
             "a Microsoft OS 1.0 string descriptor: 18 bytes, \"MSFT100\", the vendor code");
        return;
    }
    const UCHAR vendorCode = os[16];
    outcome.notes.push_back("Microsoft OS 1.0 descriptors, vendor code " + HexText(vendorCode, 2));
    CheckMicrosoftOsFeatures(context, outcome, vendorCode);
}

} // namespace

std::string HexText(unsigned value, int digits) {
    char text[12];
    std::snprintf(text, sizeof text, "0x%0*x", digits, value);
    return text;
}

std::string EndpointName(UCHAR endpoint) {
    return HexText(endpoint, 2);
}

void CheckDescriptors(CaseContext &context, CaseOutcome &outcome) {
    std::vector<UCHAR> device;
    if (!context.Descriptor(kDeviceDescriptor, 0, 0, 18, &device) || device.size() != 18 ||
        device[0] != 18 || device[1] != kDeviceDescriptor) {
        Fail(outcome,
             "the device descriptor could not be read whole (" + std::to_string(device.size()) +
                 " bytes)",
             "18 bytes, bLength 18, bDescriptorType 1");
        return;
    }
    const USHORT bcdUsb = Word(device, 2);
    const UCHAR speed = context.Speed();
    if (!MaxPacketSize0Legal(speed, device[7], bcdUsb)) {
        Fail(outcome, "bMaxPacketSize0 " + std::to_string(device[7]),
             "8 at low speed, 8, 16, 32 or 64 at full speed, 64 at high speed, 9 at SuperSpeed");
    }
    if (device[17] == 0) {
        Fail(outcome, "bNumConfigurations 0", "at least one configuration");
    }

    std::vector<UCHAR> configuration;
    WalkedConfiguration walked;
    std::string problem;
    if (!ReadWhole(context, kConfigurationDescriptor, &configuration)) {
        Fail(outcome, "the configuration descriptor could not be read", "configuration 0 whole");
        return;
    }
    if (!WalkConfiguration(configuration, &walked, &problem)) {
        Fail(outcome, problem, "lengths and counts that agree with what is described");
        return;
    }
    std::vector<UCHAR> strings = {device[14], device[15], device[16], walked.stringIndex};
    for (const WalkedInterface &interface : walked.interfaces) {
        strings.push_back(interface.stringIndex);
        for (const WalkedEndpoint &endpoint : interface.endpoints) {
            if (endpoint.IsBulk() && !BulkPacketSizeLegal(speed, endpoint.maxPacketSize)) {
                Fail(outcome,
                     "bulk endpoint " + EndpointName(endpoint.address) + " has packets of " +
                         std::to_string(endpoint.maxPacketSize) + " bytes",
                     LegalBulkPacketSizes(speed));
            }
        }
    }

    if (bcdUsb >= kUsb200) {
        std::vector<UCHAR> qualifier;
        const bool answered = context.Descriptor(kDeviceQualifierDescriptor, 0, 0, 10, &qualifier);
        // At SuperSpeed USB 3.2 has the device refuse it.
        if (speed == HighSpeed && !answered) {
            Fail(outcome, "no device qualifier (GET_DESCRIPTOR of type 6 stalled)",
                 "a device qualifier on a device that runs at high speed");
        } else if (answered && (qualifier.size() != 10 || qualifier[0] != 10 ||
                                qualifier[1] != kDeviceQualifierDescriptor)) {
            Fail(outcome, "a device qualifier of " + std::to_string(qualifier.size()) + " bytes",
                 "10 bytes, bLength 10, bDescriptorType 6");
        } else if (answered && speed == FullSpeed) {
            outcome.notes.push_back("a device qualifier: the device can also run at high speed");
        }
    }
    if (bcdUsb >= kUsb201) {
        std::vector<UCHAR> bos;
        if (!ReadWhole(context, kBosDescriptor, &bos) || bos.size() < 5 || bos[0] != 5 ||
            bos[1] != kBosDescriptor || Word(bos, 2) != bos.size()) {
            Fail(outcome, "bcdUSB " + HexText(bcdUsb, 4) + " and no whole BOS descriptor",
                 "a BOS descriptor whose wTotalLength is what the device sends, as bcdUSB 2.01 "
                 "and later require");
        } else {
            unsigned capabilities = 0;
            size_t at = 5;
            while (at + 3 <= bos.size() && bos[at] >= 3 && at + bos[at] <= bos.size()) {
                capabilities += bos[at + 1] == kDeviceCapabilityDescriptor ? 1 : 0;
                at += bos[at];
            }
            if (at != bos.size() || capabilities != bos[4]) {
                Fail(outcome,
                     "the BOS declares " + std::to_string(bos[4]) + " capabilities and holds " +
                         std::to_string(capabilities),
                     "bNumDeviceCaps device capability descriptors filling wTotalLength");
            }
        }
    }
    CheckStrings(context, outcome, strings);
    CheckMicrosoftOsString(context, outcome);
}
