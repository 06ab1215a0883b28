// Brenvik's device protocol, version 2, as bytes: the vendor requests to the device's interface,
// the records they carry and the 64-byte reply command of the `reply` mode. device/README.md
// specifies it for firmware writers. Pure functions: nothing here blocks or touches a device.
//
// A classic device knows none of this: it stalls the discovery request, which is all a host
// ever sends it until it has answered that request.
#pragma once

#include <cstddef>
#include <cstdint>

namespace DeviceProtocol {

constexpr uint8_t kVersion = 2;

// bRequest of the vendor requests, all to the interface (wIndex: its number). 0xB0 to 0xBF are
// this protocol's, so a device's Microsoft OS vendor code must lie outside them.
constexpr uint8_t kRequestInfo = 0xB0;   // IN, wLength kInfoLength: the Info record
constexpr uint8_t kRequestStatus = 0xB1; // IN, wLength kStatusLength: the Status record
constexpr uint8_t kRequestReset = 0xB2;  // OUT, no data: as kRequestMode with Mode::Classic
constexpr uint8_t kRequestMode = 0xB3;   // OUT, wLength kModeLength: the ModeRequest record
// Offered when Info::requests has kStoreReadBack: STORE keeps its data stage (wLength 0 to
// kLargestStore), replacing what it kept; READ-BACK returns min(wLength, kept) bytes of it.
constexpr uint8_t kRequestStore = 0xB4;    // OUT
constexpr uint8_t kRequestReadBack = 0xB5; // IN
constexpr uint16_t kLargestStore = 4096;
constexpr uint8_t kFirstRequest = 0xB0;
constexpr uint8_t kLastRequest = 0xBF;
constexpr uint8_t kVendorInToInterface = 0xC1;
constexpr uint8_t kVendorOutToInterface = 0x41;

enum class Mode : uint8_t { Classic = 0, Reply = 1, In = 2, Out = 3, Loopback = 4 };
constexpr uint8_t kModeCount = 5;

// Bit n of Info::modes: Mode n is supported; bit n of Info::patterns: Pattern n is known.
constexpr uint16_t ModeBit(Mode mode) {
    return uint16_t(1u << unsigned(mode));
}
enum class Pattern : uint8_t { OffsetWords = 0 };

// The reference data stream: little-endian 32-bit words that each hold their own byte offset in
// the stream; byte i of it is byte i % 4 of the word at i & ~3, so any length continues it.
void FillStream(uint8_t *buffer, size_t length, uint32_t offset);

constexpr uint32_t kLargestReplyAtLeast = 4u << 20;
constexpr uint8_t kInfoMagic[4] = {'B', 'R', 'N', 'V'};

struct Info {
    uint8_t version = kVersion;
    uint16_t modes = 0;
    uint32_t largestTransfer = 0; // bytes, one transfer of any mode
    uint16_t queueDepth = 0;      // transfers the device buffers in each direction
    uint16_t patterns = 0;
    uint32_t requests = 0; // kStoreReadBack...; 0 in a record of kInfoFirstLength bytes
};
constexpr uint32_t kStoreReadBack = 1u << 0;
// The record grew from kInfoFirstLength bytes (the devices before STORE) to kInfoLength; INFO
// asks for kInfoLength, and an older device sends what it has.
constexpr size_t kInfoFirstLength = 16;
constexpr size_t kInfoLength = 20;
void EncodeInfo(const Info &info, uint8_t *record);
// False for a record that is not one: shorter than kInfoFirstLength, without the magic, a version
// below 2 or a length byte below kInfoFirstLength. A later version's longer record is read for what
// it shares.
bool DecodeInfo(const uint8_t *record, size_t length, Info *info);

struct ModeRequest {
    Mode mode = Mode::Classic;
    bool zeroLengthPacket = false; // a transfer of a multiple of the packet size ends with a ZLP
    // in: each transfer the device sends; out and loopback: each the host sends.
    uint32_t transferLength = 0;
};
constexpr size_t kModeLength = 8;
void EncodeModeRequest(const ModeRequest &request, uint8_t *record);
// False for an unknown mode, flag bits or reserved bytes that are not 0, or a record too short.
bool DecodeModeRequest(const uint8_t *record, size_t length, ModeRequest *request);

// Counters since the mode was last set (or the device reset).
struct Status {
    Mode mode = Mode::Classic;
    uint64_t bytesSourced = 0;
    uint64_t bytesSunk = 0;
    uint64_t firstBadOffset = 0; // in the sunk stream; meaningful when badWords is not 0
    uint64_t badWords = 0;
    uint64_t overruns = 0; // transfers the device had no room for and dropped
};
constexpr size_t kStatusLength = 48;
void EncodeStatus(const Status &status, uint8_t *record);
bool DecodeStatus(const uint8_t *record, size_t length, Status *status);

// The 64-byte command of Mode::Reply: a reply of `length` bytes, 0 to Info::largestTransfer.
struct ReplyCommand {
    uint32_t length = 0;
    bool zeroLengthPacket = false;
};
constexpr size_t kCommandLength = 64;
void EncodeReplyCommand(const ReplyCommand &command, uint8_t *bytes);
bool DecodeReplyCommand(const uint8_t *bytes, size_t length, ReplyCommand *command);

// "classic", "reply", "in", "out", "loopback"; null for a byte that is no mode.
const char *ModeName(Mode mode);

} // namespace DeviceProtocol
