// The simulated bus's timing: USB 2.0 bulk scheduling of one device's transfers. At most 13 full
// packets per 125 us microframe at high speed, 19 per 1 ms frame at full speed; low speed has no
// bulk at all, so it is modelled as 8-byte packets at the wire rate. SuperSpeed (USB 3.2 Gen 1)
// has no frames for bulk: 1024-byte packets back to back at the link's rate, and its link is dual
// simplex, so IN and OUT each have a schedule of their own there. A transfer that finds
// the host's schedule empty also waits one (micro)frame for its turn, which is what limits a
// synchronous command/reply exchange; transfers queued behind others follow them back to back.
//
// The schedule is told the time and never reads a clock: every time point is one of
// steady_clock's, passed in by the caller (the backend reads the real clock, the tests make their
// own). Nothing here blocks, and nothing has threads; one caller at a time.
#pragma once

#include "device_model.h"

#include <algorithm>
#include <chrono>

namespace Simulated {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

enum class BusDirection { Out, In };

class BusSchedule {
  public:
    // The bus of a device at `speed`. With Timing::None it takes no time: every transfer is
    // through as soon as it is ready.
    BusSchedule(SimulatedDeviceSettings::Speed speed, SimulatedDeviceSettings::Timing timing);

    // The bulk pipes' wMaxPacketSize: 8, 64, 512 or 1024 bytes.
    USHORT MaxPacketSize() const { return maxPacket_; }
    // What the DEVICE_SPEED query answers: LowSpeed, FullSpeed or HighSpeed (also at SuperSpeed).
    bool Super() const { return maxPacket_ == 1024; }
    UCHAR SpeedCode() const { return speedCode_; }
    // How long one full packet holds the bus, and the wait for its turn on an empty schedule.
    std::chrono::nanoseconds PacketTime() const { return perPacket_; }
    std::chrono::nanoseconds Turnaround() const { return turnaround_; }

    // Packets of an OUT transfer of `length` bytes: one at least, a short last one included.
    ULONG WritePackets(ULONG length) const {
        return std::max<ULONG>(1, (length + maxPacket_ - 1) / maxPacket_);
    }
    // Packets of an IN transfer that delivers `delivered` bytes: the full ones, and the short
    // packet or zero-length packet that ends it.
    ULONG ReadPackets(ULONG delivered) const { return delivered / maxPacket_ + 1; }

    // Reserves the bus (at SuperSpeed: `direction`'s half of the link) for `packets` from `ready`
    // on (when the data is there) for a transfer submitted at `submittedAt` (no later than
    // `ready`), and returns when they are through. A transfer submitted while the bus was still
    // busy follows at once; one that found the schedule empty waits a turnaround first, measured
    // from the running bus deadline when it is late by little (under 5 ms), so that the overshoot
    // of the host's waits does not add up over a synchronous run. Without timing, returns `ready`
    // and leaves the bus as it was.
    TimePoint Occupy(BusDirection direction, TimePoint ready, TimePoint submittedAt, ULONG packets);

    // When the bus is through with everything reserved so far (the clock's epoch at first).
    TimePoint FreeAt() const { return std::max(freeAt_[0], freeAt_[1]); }

  private:
    bool timed_;
    USHORT maxPacket_;
    UCHAR speedCode_;
    std::chrono::nanoseconds perPacket_;
    std::chrono::nanoseconds turnaround_;
    // Below USB 3 both directions share the first.
    TimePoint freeAt_[2]{};
};

} // namespace Simulated
