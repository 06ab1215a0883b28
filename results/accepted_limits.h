// What the command line accepts, which saved results are held to as well: a saved file says
// nothing that brenvik-cli could not have measured.
#pragma once

#include "command_packet.h"
#include "device_protocol.h"

#include <cstdint>

namespace Limits {

// A classic device is asked for sizes of the command packet's byte 1; a device of protocol
// version 2 for any length up to its largest transfer, which --size bounds.
constexpr int kSizeUnit = ::kSizeUnit;
constexpr int kLargestSize = ::kLargestSize;
constexpr int64_t kLargestTransfer = DeviceProtocol::kLargestReplyAtLeast;
// A run counted in exchanges; a longer one is measured by its duration (--duration).
constexpr uint64_t kMostExchanges = 100000000;
// What a run's 32-bit counter holds: a run measured by its duration may do that many.
constexpr uint64_t kMostExchangesDone = 4294967295;
// The buckets a timed run can have: 744 h in buckets of 100 ms.
constexpr uint64_t kMostBuckets = 744ull * 3600 * 10;
constexpr uint64_t kMostRepeats = 1000000;
// The most a saved result may weigh; a larger file is refused before it is read.
constexpr int64_t kMostSavedBytes = 64 * 1024 * 1024;

constexpr bool IsMeasurableSize(int64_t size) {
    return size >= 1 && size <= kLargestTransfer;
}

} // namespace Limits
