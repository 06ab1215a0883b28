// The simulated bus's timing with the time passed in: nothing here sleeps or reads a clock.
#include "bus_schedule.h"

#include <gtest/gtest.h>

namespace {

using Simulated::BusDirection;
using Simulated::BusSchedule;
using Simulated::TimePoint;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using Speed = SimulatedDeviceSettings::Speed;
using Timing = SimulatedDeviceSettings::Timing;

// Any time well past the clock's epoch, as steady_clock's readings are.
const TimePoint t0 = TimePoint{} + std::chrono::hours(1);
constexpr nanoseconds kHighPacket(125000 / 13);
constexpr nanoseconds kHighTurnaround = microseconds(125);

TEST(SimulatedBusTest, EachSpeedHasItsPacketSizeAndTiming) {
    const struct {
        Speed speed;
        USHORT maxPacket;
        UCHAR code;
        nanoseconds perPacket;
        nanoseconds turnaround;
    } speeds[] = {
        {Speed::Low, 8, LowSpeed, microseconds(101), milliseconds(1)},
        {Speed::Full, 64, FullSpeed, nanoseconds(1000000 / 19), milliseconds(1)},
        {Speed::High, 512, HighSpeed, kHighPacket, kHighTurnaround},
        // DEVICE_SPEED has nothing above high; 1052 symbol bytes per packet at 5 Gb/s less SKP.
        {Speed::Super, 1024, HighSpeed, nanoseconds(2115), microseconds(20)},
    };
    for (const auto &s : speeds) {
        SCOPED_TRACE(int(s.code));
        const BusSchedule bus(s.speed, Timing::Bus);
        EXPECT_EQ(bus.MaxPacketSize(), s.maxPacket);
        EXPECT_EQ(bus.SpeedCode(), s.code);
        EXPECT_EQ(bus.PacketTime(), s.perPacket);
        EXPECT_EQ(bus.Turnaround(), s.turnaround);
    }
}

TEST(SimulatedBusTest, WritesAreWholePacketsAndReadsEndWithAShortOrZeroLengthPacket) {
    const BusSchedule high(Speed::High, Timing::Bus);
    const struct {
        ULONG bytes;
        ULONG writePackets;
        ULONG readPackets;
    } cases[] = {{0, 1, 1},   {1, 1, 1},   {64, 1, 1},      {511, 1, 1},
                 {512, 1, 2}, {513, 2, 2}, {10240, 20, 21}, {65280, 128, 128}};
    for (const auto &c : cases) {
        EXPECT_EQ(high.WritePackets(c.bytes), c.writePackets) << c.bytes << " bytes";
        EXPECT_EQ(high.ReadPackets(c.bytes), c.readPackets) << c.bytes << " bytes";
    }
    const BusSchedule full(Speed::Full, Timing::Bus);
    EXPECT_EQ(full.WritePackets(64), 1u);
    EXPECT_EQ(full.ReadPackets(64), 2u);
    EXPECT_EQ(full.ReadPackets(512), 9u);
}

TEST(SimulatedBusTest, ATransferOnAnEmptyScheduleWaitsATurnaround) {
    BusSchedule bus(Speed::High, Timing::Bus);
    EXPECT_EQ(bus.FreeAt(), TimePoint{});
    const TimePoint end = bus.Occupy(BusDirection::Out, t0, t0, 1);
    EXPECT_EQ(end, t0 + kHighTurnaround + kHighPacket);
    EXPECT_EQ(bus.FreeAt(), end);
    // Long after the bus fell free: a turnaround from the transfer's own start.
    const TimePoint later = end + milliseconds(20);
    EXPECT_EQ(bus.Occupy(BusDirection::Out, later, later, 3),
              later + kHighTurnaround + 3 * kHighPacket);
}

TEST(SimulatedBusTest, TransfersSubmittedWhileTheBusIsBusyFollowBackToBack) {
    BusSchedule bus(Speed::High, Timing::Bus);
    const TimePoint first = bus.Occupy(BusDirection::Out, t0, t0, 1);
    // Submitted before the first is through: no turnaround.
    const TimePoint second = bus.Occupy(BusDirection::Out, first, t0, 2);
    EXPECT_EQ(second, first + 2 * kHighPacket);
    // Submitted while busy, its data ready only after the bus fell free: it starts then.
    const TimePoint ready = second + microseconds(40);
    EXPECT_EQ(bus.Occupy(BusDirection::Out, ready, t0, 1), ready + kHighPacket);
}

// A host whose wait overshot by less than 5 ms gets the turnaround counted from when the bus fell
// free, so that the overshoot does not add up over a synchronous run; from 5 ms on, the bus had
// really been idle.
TEST(SimulatedBusTest, AHostLateByLittleIsScheduledFromTheBusDeadline) {
    const struct {
        nanoseconds late;
        bool fromDeadline;
    } cases[] = {{nanoseconds(0), true},
                 {microseconds(30), true},
                 {microseconds(4999), true},
                 {milliseconds(5), false},
                 {milliseconds(12), false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.late.count() << " ns late");
        BusSchedule bus(Speed::High, Timing::Bus);
        const TimePoint free = bus.Occupy(BusDirection::Out, t0, t0, 1);
        const TimePoint now = free + c.late;
        const TimePoint start = (c.fromDeadline ? free : now) + kHighTurnaround;
        EXPECT_EQ(bus.Occupy(BusDirection::Out, now, now, 2), start + 2 * kHighPacket);
    }
}

// The host's waits overshoot by up to 60 us, differently each time; the bus keeps the modelled
// pace: two turnarounds and three packets (one command, 512 bytes and a zero-length packet) per
// exchange, 278.845 us at high speed.
TEST(SimulatedBusTest, ASynchronousRunKeepsTheModelledPaceWhateverTheHostsOvershoot) {
    BusSchedule bus(Speed::High, Timing::Bus);
    TimePoint now = t0;
    TimePoint end{};
    const int exchanges = 1000;
    for (int exchange = 0; exchange < exchanges; ++exchange) {
        const auto overshoot = [exchange](int step) {
            return nanoseconds(((exchange * 7919 + step * 104729) % 60) * 1000);
        };
        const TimePoint written = bus.Occupy(BusDirection::Out, now, now, bus.WritePackets(64));
        now = std::max(now, written) + overshoot(0);
        // The reply is there from the command's end on.
        end = bus.Occupy(BusDirection::In, std::max(now, written), now, bus.ReadPackets(512));
        now = std::max(now, end) + overshoot(1);
    }
    const nanoseconds perExchange = 2 * kHighTurnaround + 3 * kHighPacket;
    EXPECT_EQ(perExchange, nanoseconds(278845));
    EXPECT_EQ(end, t0 + exchanges * perExchange);
}

// Below USB 3 one schedule serves both directions; the SuperSpeed link is dual simplex, so an IN
// transfer runs beside an OUT one, and a steady loopback stream moves at the full rate both ways.
TEST(SimulatedBusTest, OnlySuperSpeedRunsBothDirectionsAtOnce) {
    const struct {
        Speed speed;
        bool dualSimplex;
    } cases[] = {
        {Speed::Low, false}, {Speed::Full, false}, {Speed::High, false}, {Speed::Super, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.speed));
        BusSchedule bus(c.speed, Timing::Bus);
        const nanoseconds packet = bus.PacketTime();
        const nanoseconds turn = bus.Turnaround();
        const TimePoint written = bus.Occupy(BusDirection::Out, t0, t0, 8);
        EXPECT_EQ(written, t0 + turn + 8 * packet);
        const TimePoint read = bus.Occupy(BusDirection::In, t0, t0, 8);
        EXPECT_EQ(read, c.dualSimplex ? written : written + 8 * packet);
        EXPECT_EQ(bus.FreeAt(), read);

        // A loopback stream: each direction's next transfer queued while its last is on the bus.
        TimePoint outEnd = written;
        TimePoint inEnd = read;
        const int transfers = 100;
        for (int transfer = 0; transfer < transfers; ++transfer) {
            outEnd = bus.Occupy(BusDirection::Out, outEnd, outEnd - packet, 64);
            inEnd = bus.Occupy(BusDirection::In, inEnd, inEnd - packet, 64);
        }
        const nanoseconds stream = transfers * 64 * packet;
        EXPECT_EQ(inEnd - read, c.dualSimplex ? stream : 2 * stream);
    }
}

// On the dual-simplex link a reply's turn still comes after the command it answers, not after the
// last reply, however little the host was late.
TEST(SimulatedBusTest, ASuperSpeedReplyWaitsItsTurnAfterTheCommand) {
    BusSchedule bus(Speed::Super, Timing::Bus);
    const TimePoint firstReply = bus.Occupy(BusDirection::In, t0, t0, 1);
    const TimePoint command = firstReply + microseconds(100);
    const TimePoint written = bus.Occupy(BusDirection::Out, command, command, 1);
    const TimePoint late = written + microseconds(3);
    EXPECT_EQ(bus.Occupy(BusDirection::In, late, late, 2),
              written + bus.Turnaround() + 2 * bus.PacketTime());
}

TEST(SimulatedBusTest, WithoutTimingATransferIsThroughAsSoonAsItIsReady) {
    BusSchedule bus(Speed::Full, Timing::None);
    EXPECT_EQ(bus.Occupy(BusDirection::Out, t0, t0, 100), t0);
    const TimePoint ready = t0 + microseconds(7);
    EXPECT_EQ(bus.Occupy(BusDirection::Out, ready, t0, 1), ready);
    EXPECT_EQ(bus.FreeAt(), TimePoint{});
}

} // namespace
