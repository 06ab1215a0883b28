// The speed of the link as far as the host can tell, and the bulk rate it allows. WinUSB's
// DEVICE_SPEED has no value for SuperSpeed: its 0x03 is "high speed or higher", and the libusb
// and simulated backends follow it. Only SuperSpeed has 1024-byte bulk packets, so a device at
// "high speed or higher" with them is taken to run at SuperSpeed. Pure; nothing here blocks.
#pragma once

#include "windows_api.h"

#include <string>

// Not a DEVICE_SPEED code: the USB layer's own, for what it infers.
constexpr UCHAR kSuperSpeed = 0x04;

// `deviceSpeed` as DEVICE_SPEED reports it, or kSuperSpeed when it is HighSpeed and a bulk pipe
// has 1024-byte packets.
UCHAR InferLinkSpeed(UCHAR deviceSpeed, USHORT inPacketSize, USHORT outPacketSize);

// "low", "full", "high", "super"; null for other codes.
const char *LinkSpeedName(UCHAR linkSpeed);

// The most bulk payload per second one endpoint can move at `linkSpeed` with packets of
// `maxPacketSize` bytes on an otherwise idle bus; 0 at low speed (no bulk) or for a packet size
// the speed does not allow. *basis, when not null, says how it is reckoned.
//   full and high speed: USB 2.0's bulk transactions per (micro)frame (its tables 5-9 and 5-10):
//     the frame's 1500 bytes (full) or the microframe's 7500 (high) over the packet plus 13 (full)
//     or 55 (high) bytes of protocol overhead, whole transactions only: 19 of 64 bytes per 1 ms,
//     13 of 512 bytes per 125 us.
//   SuperSpeed (USB 3.2 Gen 1): 5 Gb/s with 8b/10b coding is 500 x 10^6 bytes of symbols per
//     second; SKP ordered sets take 2 symbols in every 356; each data packet of 1024 bytes
//     takes its header (framing 4, header 12, CRC-16 2, link control word 2: 20 bytes) and its
//     payload's framing (CRC-32 4, end framing 4): 1052 bytes for 1024. Acknowledgements flow
//     the other way on the dual-simplex link and cost nothing here.
double BulkLimitBytesPerSecond(UCHAR linkSpeed, USHORT maxPacketSize, std::string *basis = nullptr);
