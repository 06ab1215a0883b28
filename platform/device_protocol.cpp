#include "device_protocol.h"

#include <algorithm>
#include <iterator>

namespace DeviceProtocol {

namespace {

void Put16(uint8_t *at, uint16_t value) {
    at[0] = uint8_t(value);
    at[1] = uint8_t(value >> 8);
}

// Spelt out rather than a loop: GCC merges these into one store, and FillStream runs it for
// every word of every OUT transfer.
void Put32(uint8_t *at, uint32_t value) {
    at[0] = uint8_t(value);
    at[1] = uint8_t(value >> 8);
    at[2] = uint8_t(value >> 16);
    at[3] = uint8_t(value >> 24);
}

void Put64(uint8_t *at, uint64_t value) {
    Put32(at, uint32_t(value));
    Put32(at + 4, uint32_t(value >> 32));
}

uint16_t Get16(const uint8_t *at) {
    return uint16_t(at[0] | at[1] << 8);
}

uint32_t Get32(const uint8_t *at) {
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

uint64_t Get64(const uint8_t *at) {
    return uint64_t(Get32(at)) | uint64_t(Get32(at + 4)) << 32;
}

bool IsMode(uint8_t value) {
    return value < kModeCount;
}

bool AllZero(const uint8_t *from, const uint8_t *to) {
    return std::all_of(from, to, [](uint8_t byte) { return byte == 0; });
}

constexpr uint8_t kZeroLengthPacketFlag = 0x01;

} // namespace

void FillStream(uint8_t *buffer, size_t length, uint32_t offset) {
    if (offset % 4 == 0 && length % 4 == 0) {
        // Little-endian words whatever the host's order, each one store (Put32).
        for (size_t index = 0; index < length; index += 4) {
            Put32(buffer + index, uint32_t(offset + index));
        }
        return;
    }
    for (size_t index = 0; index < length; ++index) {
        const uint32_t position = uint32_t(offset + index);
        buffer[index] = uint8_t((position & ~uint32_t(3)) >> (8 * (position & 3)));
    }
}

void EncodeInfo(const Info &info, uint8_t *record) {
    std::fill(record, record + kInfoLength, 0);
    std::copy(std::begin(kInfoMagic), std::end(kInfoMagic), record);
    record[4] = info.version;
    record[5] = uint8_t(kInfoLength);
    Put16(record + 6, info.modes);
    Put32(record + 8, info.largestTransfer);
    Put16(record + 12, info.queueDepth);
    Put16(record + 14, info.patterns);
    Put32(record + 16, info.requests);
}

bool DecodeInfo(const uint8_t *record, size_t length, Info *info) {
    if (length < kInfoFirstLength ||
        !std::equal(std::begin(kInfoMagic), std::end(kInfoMagic), record) || record[4] < kVersion ||
        record[5] < kInfoFirstLength) {
        return false;
    }
    info->version = record[4];
    info->modes = Get16(record + 6);
    info->largestTransfer = Get32(record + 8);
    info->queueDepth = Get16(record + 12);
    info->patterns = Get16(record + 14);
    info->requests = length >= kInfoLength && record[5] >= kInfoLength ? Get32(record + 16) : 0;
    return true;
}

void EncodeModeRequest(const ModeRequest &request, uint8_t *record) {
    std::fill(record, record + kModeLength, 0);
    record[0] = uint8_t(request.mode);
    record[1] = request.zeroLengthPacket ? kZeroLengthPacketFlag : 0;
    Put32(record + 4, request.transferLength);
}

bool DecodeModeRequest(const uint8_t *record, size_t length, ModeRequest *request) {
    if (length < kModeLength || !IsMode(record[0]) || (record[1] & ~kZeroLengthPacketFlag) != 0 ||
        !AllZero(record + 2, record + 4)) {
        return false;
    }
    request->mode = Mode(record[0]);
    request->zeroLengthPacket = (record[1] & kZeroLengthPacketFlag) != 0;
    request->transferLength = Get32(record + 4);
    return true;
}

void EncodeStatus(const Status &status, uint8_t *record) {
    std::fill(record, record + kStatusLength, 0);
    record[0] = kVersion;
    record[1] = uint8_t(kStatusLength);
    record[2] = uint8_t(status.mode);
    Put64(record + 8, status.bytesSourced);
    Put64(record + 16, status.bytesSunk);
    Put64(record + 24, status.firstBadOffset);
    Put64(record + 32, status.badWords);
    Put64(record + 40, status.overruns);
}

bool DecodeStatus(const uint8_t *record, size_t length, Status *status) {
    if (length < kStatusLength || record[0] < kVersion || record[1] < kStatusLength ||
        !IsMode(record[2])) {
        return false;
    }
    status->mode = Mode(record[2]);
    status->bytesSourced = Get64(record + 8);
    status->bytesSunk = Get64(record + 16);
    status->firstBadOffset = Get64(record + 24);
    status->badWords = Get64(record + 32);
    status->overruns = Get64(record + 40);
    return true;
}

void EncodeReplyCommand(const ReplyCommand &command, uint8_t *bytes) {
    std::fill(bytes, bytes + kCommandLength, 0);
    Put32(bytes, command.length);
    bytes[4] = command.zeroLengthPacket ? kZeroLengthPacketFlag : 0;
}

bool DecodeReplyCommand(const uint8_t *bytes, size_t length, ReplyCommand *command) {
    if (length != kCommandLength || (bytes[4] & ~kZeroLengthPacketFlag) != 0 ||
        !AllZero(bytes + 5, bytes + kCommandLength)) {
        return false;
    }
    command->length = Get32(bytes);
    command->zeroLengthPacket = (bytes[4] & kZeroLengthPacketFlag) != 0;
    return true;
}

const char *ModeName(Mode mode) {
    switch (mode) {
    case Mode::Classic:
        return "classic";
    case Mode::Reply:
        return "reply";
    case Mode::In:
        return "in";
    case Mode::Out:
        return "out";
    case Mode::Loopback:
        return "loopback";
    }
    return nullptr;
}

} // namespace DeviceProtocol
