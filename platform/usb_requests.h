// USB 2.0's (and 3.2's) standard control requests as far as the platform layer and its callers name
// them: the fields of bmRequestType, the requests, the feature selector and the descriptor types.
#pragma once

#include <cstdint>

namespace UsbRequest {

// bmRequestType: bit 7 the direction, bits 6..5 the type, bits 4..0 the recipient.
constexpr uint8_t kDeviceToHost = 0x80;
constexpr uint8_t kTypeMask = 0x60;
constexpr uint8_t kTypeStandard = 0x00;
constexpr uint8_t kTypeVendor = 0x40;
constexpr uint8_t kRecipientMask = 0x1F;
constexpr uint8_t kRecipientDevice = 0x00;
constexpr uint8_t kRecipientInterface = 0x01;
constexpr uint8_t kRecipientEndpoint = 0x02;

// bRequest
constexpr uint8_t kGetStatus = 0x00;
constexpr uint8_t kClearFeature = 0x01;
constexpr uint8_t kSetFeature = 0x03;
constexpr uint8_t kGetDescriptor = 0x06;

// wValue of CLEAR_FEATURE and SET_FEATURE sent to an endpoint.
constexpr uint16_t kEndpointHalt = 0x0000;
// Bit 0 of an endpoint's GET_STATUS word.
constexpr uint16_t kEndpointHalted = 0x0001;

// GET_DESCRIPTOR's wValue holds the type in its high byte and the index in its low one.
constexpr uint8_t kDeviceDescriptor = 0x01;
constexpr uint8_t kConfigurationDescriptor = 0x02;
constexpr uint8_t kInterfaceDescriptor = 0x04;
constexpr uint8_t kEndpointDescriptor = 0x05;
constexpr uint8_t kStringDescriptor = 0x03;
constexpr uint8_t kDeviceQualifierDescriptor = 0x06;
constexpr uint8_t kBosDescriptor = 0x0F;
constexpr uint8_t kDeviceCapabilityDescriptor = 0x10;
constexpr uint8_t kSuperSpeedEndpointCompanion = 0x30;
// String descriptor 0xEE: Microsoft OS 1.0's "MSFT100" signature and vendor code.
constexpr uint8_t kMicrosoftOsStringIndex = 0xEE;

// CLEAR_FEATURE(ENDPOINT_HALT) to an endpoint: the backends route it to their own call for it,
// which resets the host's data toggle of the pipe along with the device's.
constexpr bool IsClearEndpointHalt(uint8_t requestType, uint8_t request, uint16_t value,
                                   uint16_t length) {
    return requestType == (kTypeStandard | kRecipientEndpoint) && request == kClearFeature &&
           value == kEndpointHalt && length == 0;
}

} // namespace UsbRequest
