#include "bus_schedule.h"

#include <algorithm>

namespace Simulated {

namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;

// A reservation that starts this little after the bus fell free counts as back to back with the
// last one: it was due then, and the host's wait for it overshot.
constexpr nanoseconds kLateByLittle = std::chrono::milliseconds(5);

} // namespace

BusSchedule::BusSchedule(SimulatedDeviceSettings::Speed speed,
                         SimulatedDeviceSettings::Timing timing)
    : timed_(timing != SimulatedDeviceSettings::Timing::None) {
    switch (speed) {
    case SimulatedDeviceSettings::Speed::Low:
        maxPacket_ = 8;
        speedCode_ = LowSpeed;
        perPacket_ = microseconds(101);
        turnaround_ = microseconds(1000);
        return;
    case SimulatedDeviceSettings::Speed::Full:
        maxPacket_ = 64;
        speedCode_ = FullSpeed;
        perPacket_ = nanoseconds(1000000 / 19);
        turnaround_ = microseconds(1000);
        return;
    case SimulatedDeviceSettings::Speed::Super:
        // USB 3.2 Gen 1 (link_speed.h): 1052 bytes of symbols per packet of 1024, at 500e6 bytes
        // a second less the 2 in 356 that SKP takes. DEVICE_SPEED says "high or higher".
        maxPacket_ = 1024;
        speedCode_ = HighSpeed;
        perPacket_ = nanoseconds(1052LL * 356 * 1000000000 / (500000000LL * 354));
        // No (micro)frame to wait for: the host controller's own service of a new transfer.
        turnaround_ = microseconds(20);
        return;
    case SimulatedDeviceSettings::Speed::High:
        break;
    }
    maxPacket_ = 512;
    speedCode_ = HighSpeed;
    perPacket_ = nanoseconds(125000 / 13);
    turnaround_ = microseconds(125);
}

TimePoint BusSchedule::Occupy(BusDirection direction, TimePoint ready, TimePoint submittedAt,
                              ULONG packets) {
    if (!timed_) {
        return ready;
    }
    TimePoint &busFreeAt = freeAt_[Super() && direction == BusDirection::In ? 1 : 0];
    TimePoint start;
    if (submittedAt >= busFreeAt) {
        // On the dual-simplex link the last reservation before this one may be the other
        // direction's: the command that a reply answers.
        TimePoint lastEnd = busFreeAt;
        for (const TimePoint other : freeAt_) {
            if (other <= ready) {
                lastEnd = std::max(lastEnd, other);
            }
        }
        const bool lateByLittle = ready - lastEnd < kLateByLittle;
        start = (lateByLittle ? lastEnd : ready) + turnaround_;
    } else {
        start = std::max(ready, busFreeAt);
    }
    busFreeAt = start + perPacket_ * packets;
    return busFreeAt;
}

} // namespace Simulated
