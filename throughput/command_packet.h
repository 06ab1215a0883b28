#pragma once

#include "windows_api.h"

// The command, host to device: byte 1 asks for a reply of replySizeUnits x 256 bytes.
struct CommandPacket {
    UCHAR reserved0;
    UCHAR replySizeUnits;
    UCHAR reserved[62];
};
static_assert(sizeof(CommandPacket) == 64, "the device reads commands of exactly 64 bytes");

// The low 8 bits of replySize / 256, truncated toward zero; all other bytes 0.
CommandPacket BuildCommandPacket(int replySize);
