#pragma once

#include "windows_api.h"

// Byte 1 of the command holds size / 256, so these are the sizes a device can be asked for.
constexpr int kSizeUnit = 256;
constexpr int kLargestSize = 255 * kSizeUnit;

// The command, host to device: byte 1 asks for a reply of replySizeUnits x kSizeUnit bytes.
struct CommandPacket {
    UCHAR reserved0;
    UCHAR replySizeUnits;
    UCHAR reserved[62];
};
static_assert(sizeof(CommandPacket) == 64, "the device reads commands of exactly 64 bytes");

// The low 8 bits of replySize / kSizeUnit, truncated toward zero; all other bytes 0.
CommandPacket BuildCommandPacket(int replySize);
