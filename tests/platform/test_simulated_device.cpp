// The simulated device on its own, with the time passed in: which fault fires at which exchange
// (the one place that decides it), and what the device does when it fires.
#include "device.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

using Simulated::BusSchedule;
using Simulated::Device;
using Simulated::ExchangeStage;
using Simulated::FaultFiring;
using Simulated::TimePoint;
using Fault = SimulatedDeviceSettings::Fault;
using std::chrono::microseconds;

const TimePoint t0 = TimePoint{} + std::chrono::hours(1);

const char *StageName(ExchangeStage stage) {
    switch (stage) {
    case ExchangeStage::Begins:
        return "begins";
    case ExchangeStage::CommandTaken:
        return "command taken";
    case ExchangeStage::ReplyStarts:
        return "reply starts";
    case ExchangeStage::TransferTaken:
        return "transfer taken";
    case ExchangeStage::ReadBack:
        return "read-back";
    }
    return "?";
}

SimulatedDeviceSettings WithFault(Fault fault, unsigned long after, unsigned long delayMs = 0) {
    SimulatedDeviceSettings settings;
    settings.fault = fault;
    settings.faultAfterExchanges = after;
    settings.faultDelayMs = delayMs;
    return settings;
}

TEST(SimulatedFaultTest, EachFaultFiresOnceAtItsStageOfTheExchangeAfterItsCount) {
    const auto B = ExchangeStage::Begins;
    const auto C = ExchangeStage::CommandTaken;
    const auto R = ExchangeStage::ReplyStarts;
    const struct {
        Fault fault;
        unsigned long after;
        bool fired;
        ExchangeStage stage;
        unsigned long exchange;
        Fault fires;
    } cases[] = {
        // No fault never fires.
        {Fault::None, 0, false, B, 0, Fault::None},
        {Fault::None, 0, false, C, 0, Fault::None},
        {Fault::None, 0, false, R, 5, Fault::None},
        // Unplug: as exchange N begins, that is once N replies have gone out.
        {Fault::Unplug, 3, false, B, 2, Fault::None},
        {Fault::Unplug, 3, false, B, 3, Fault::Unplug},
        {Fault::Unplug, 3, false, B, 4, Fault::Unplug},
        {Fault::Unplug, 3, false, C, 3, Fault::None},
        {Fault::Unplug, 3, false, R, 3, Fault::None},
        {Fault::Unplug, 3, true, B, 3, Fault::None},
        {Fault::Unplug, 0, false, B, 0, Fault::Unplug},
        // Silent, Short, Corrupt: once exchange N's command is taken.
        {Fault::Silent, 3, false, C, 2, Fault::None},
        {Fault::Silent, 3, false, C, 3, Fault::Silent},
        {Fault::Silent, 3, false, B, 3, Fault::None},
        {Fault::Silent, 3, false, R, 3, Fault::None},
        {Fault::Silent, 3, true, C, 3, Fault::None},
        {Fault::Short, 0, false, C, 0, Fault::Short},
        {Fault::Short, 5, false, C, 4, Fault::None},
        {Fault::Short, 5, false, C, 5, Fault::Short},
        {Fault::Short, 5, true, C, 6, Fault::None},
        {Fault::Corrupt, 5, false, C, 5, Fault::Corrupt},
        {Fault::Corrupt, 5, false, R, 5, Fault::None},
        {Fault::Corrupt, 5, false, B, 5, Fault::None},
        // Late: once exchange N's command is taken.
        {Fault::Late, 3, false, C, 2, Fault::None},
        {Fault::Late, 3, false, C, 3, Fault::Late},
        {Fault::Late, 3, false, R, 3, Fault::None},
        {Fault::Late, 3, true, C, 4, Fault::None},
        // Stall: as exchange N's reply is about to go out.
        {Fault::Stall, 1, false, R, 0, Fault::None},
        {Fault::Stall, 1, false, R, 1, Fault::Stall},
        {Fault::Stall, 1, false, C, 1, Fault::None},
        {Fault::Stall, 1, false, B, 1, Fault::None},
        {Fault::Stall, 1, true, R, 1, Fault::None},
        // The largest count the variable takes.
        {Fault::Stall, 1000000000UL, false, R, 999999999UL, Fault::None},
        {Fault::Stall, 1000000000UL, false, R, 1000000000UL, Fault::Stall},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(FaultFiring(WithFault(c.fault, c.after), c.fired, c.stage, c.exchange), c.fires)
            << "fault " << int(c.fault) << " after " << c.after << (c.fired ? ", fired," : ",")
            << " at exchange " << c.exchange << ", " << StageName(c.stage);
    }
}

// One exchange on the device without bus timing: the command, then one read of up to 81920 bytes.
struct Exchange {
    std::optional<Device::ReadEnd> end;
    std::vector<UCHAR> reply = std::vector<UCHAR>(81920);
};

void TakeCommand(Device &device, UCHAR size256, TimePoint at = t0) {
    const UCHAR command[64] = {0, size256};
    device.TakeCommand(command, sizeof command, at);
}

// One read of up to 81920 bytes.
Exchange Read(Device &device, BusSchedule &bus, TimePoint at = t0,
              TimePoint deadline = TimePoint::max()) {
    Exchange exchange;
    exchange.end =
        device.AnswerRead(at, deadline, exchange.reply.data(), ULONG(exchange.reply.size()), bus);
    return exchange;
}

Exchange DoExchange(Device &device, BusSchedule &bus, UCHAR size256, TimePoint at = t0) {
    TakeCommand(device, size256, at);
    return Read(device, bus, at);
}

uint32_t WordAt(const std::vector<UCHAR> &bytes, size_t index) {
    return uint32_t(bytes[index]) | uint32_t(bytes[index + 1]) << 8 |
           uint32_t(bytes[index + 2]) << 16 | uint32_t(bytes[index + 3]) << 24;
}

TEST(SimulatedDeviceModelTest, AShortOrCorruptReplyIsTheOneAfterTheCountAndOnlyThatOne) {
    for (Fault fault : {Fault::Short, Fault::Corrupt}) {
        SCOPED_TRACE(int(fault));
        const SimulatedDeviceSettings settings = WithFault(fault, 2);
        Device device(settings);
        BusSchedule bus(settings.speed, SimulatedDeviceSettings::Timing::None);
        uint32_t offset = 0;
        for (unsigned long exchange = 0; exchange < 5; ++exchange) {
            const Exchange done = DoExchange(device, bus, 4);
            ASSERT_TRUE(done.end);
            EXPECT_EQ(done.end->error, DWORD(ERROR_SUCCESS));
            EXPECT_EQ(done.end->at, t0);
            const bool hit = exchange == 2;
            EXPECT_EQ(done.end->moved, hit && fault == Fault::Short ? 768u : 1024u) << exchange;
            // The corrupt word is the one in the middle of the reply.
            EXPECT_EQ(WordAt(done.reply, 512) == offset + 512, !(hit && fault == Fault::Corrupt))
                << exchange;
            EXPECT_EQ(WordAt(done.reply, 0), offset);
            offset += done.end->moved;
        }
    }
}

TEST(SimulatedDeviceModelTest, ASilentDeviceOwesRepliesItNeverSendsUntilItIsOpenedAgain) {
    const SimulatedDeviceSettings settings = WithFault(Fault::Silent, 1);
    Device device(settings);
    BusSchedule bus(settings.speed, SimulatedDeviceSettings::Timing::None);
    EXPECT_TRUE(DoExchange(device, bus, 2).end);
    EXPECT_FALSE(DoExchange(device, bus, 2).end);
    EXPECT_FALSE(DoExchange(device, bus, 2).end);
    device.Open();
    const Exchange again = DoExchange(device, bus, 2);
    ASSERT_TRUE(again.end);
    EXPECT_EQ(again.end->moved, 512u);
    EXPECT_EQ(WordAt(again.reply, 0), 512u); // the stream runs on
}

TEST(SimulatedDeviceModelTest, ALateReplyHoldsBackTheRepliesBehindItAndOutlastsAShortTimeOut) {
    const SimulatedDeviceSettings settings = WithFault(Fault::Late, 1, 50);
    Device device(settings);
    BusSchedule bus(settings.speed, SimulatedDeviceSettings::Timing::None);
    ASSERT_EQ(DoExchange(device, bus, 2).end->at, t0);
    TakeCommand(device, 2);
    TakeCommand(device, 4);
    const TimePoint late = t0 + std::chrono::milliseconds(50);
    // A read whose time-out comes first takes nothing; the reply waits for the next read.
    EXPECT_FALSE(Read(device, bus, t0, late).end);
    const Exchange lateOne = Read(device, bus, t0, late + microseconds(1));
    ASSERT_TRUE(lateOne.end);
    EXPECT_EQ(lateOne.end->at, late);
    EXPECT_EQ(lateOne.end->moved, 512u);
    EXPECT_EQ(WordAt(lateOne.reply, 0), 512u);
    // The reply behind it was there at once, and goes out after it, also without bus timing.
    const Exchange behind = Read(device, bus, t0);
    ASSERT_TRUE(behind.end);
    EXPECT_EQ(behind.end->at, late);
    EXPECT_EQ(behind.end->moved, 1024u);
    EXPECT_EQ(WordAt(behind.reply, 0), 1024u);
    EXPECT_EQ(DoExchange(device, bus, 2, late).end->at, late); // once per process
}

TEST(SimulatedDeviceModelTest, AnOpenLeavesTheRepliesOwedAndLeavingTheBusDropsThem) {
    const SimulatedDeviceSettings settings = WithFault(Fault::Unplug, 1);
    Device device(settings);
    BusSchedule bus(settings.speed, SimulatedDeviceSettings::Timing::None);
    for (UCHAR size256 : {16, 2, 2}) {
        TakeCommand(device, size256);
    }
    device.Open();
    const Exchange old = Read(device, bus);
    ASSERT_TRUE(old.end);
    EXPECT_EQ(old.end->moved, 4096u);
    EXPECT_EQ(WordAt(old.reply, 0), 0u);
    ASSERT_TRUE(device.LeavesBusAt());
    ASSERT_TRUE(device.LeaveBusIfDue(*device.LeavesBusAt()));
    EXPECT_FALSE(Read(device, bus).end);
    // A read of the attachment before gives nothing back to this one.
    device.GiveBack(old.end->taken);
    EXPECT_FALSE(Read(device, bus).end);
}

// A read given back, as when the host aborts it before its reply went through, leaves the device
// as it was: the same read again gets the same bytes and sets off the same fault.
TEST(SimulatedDeviceModelTest, AReadGivenBackIsAnsweredAgainTheSameWay) {
    for (Fault fault : {Fault::None, Fault::Short, Fault::Corrupt, Fault::Stall, Fault::Unplug}) {
        SCOPED_TRACE(int(fault));
        // Each fires at the second exchange's reply.
        const SimulatedDeviceSettings settings = WithFault(fault, fault == Fault::Unplug ? 2 : 1);
        Device device(settings);
        BusSchedule bus(settings.speed, SimulatedDeviceSettings::Timing::None);
        ASSERT_TRUE(DoExchange(device, bus, 2).end);
        TakeCommand(device, 4);
        const Exchange first = Read(device, bus);
        ASSERT_TRUE(first.end);
        EXPECT_EQ(device.InStalled(), fault == Fault::Stall);
        EXPECT_EQ(device.LeavesBusAt().has_value(), fault == Fault::Unplug);

        device.GiveBack(first.end->taken);
        EXPECT_FALSE(device.InStalled());
        EXPECT_FALSE(device.LeavesBusAt());
        const Exchange again = Read(device, bus);
        ASSERT_TRUE(again.end);
        EXPECT_EQ(again.end->error, first.end->error);
        EXPECT_EQ(again.end->moved, first.end->moved);
        EXPECT_EQ(again.reply, first.reply);
        EXPECT_EQ(device.InStalled(), fault == Fault::Stall);
        EXPECT_EQ(device.LeavesBusAt().has_value(), fault == Fault::Unplug);
    }
}

TEST(SimulatedDeviceModelTest, ReadsGivenBackLatestFirstReturnAReplyTakenInParts) {
    const SimulatedDeviceSettings settings;
    Device device(settings);
    BusSchedule bus(settings.speed, SimulatedDeviceSettings::Timing::None);
    ASSERT_TRUE(DoExchange(device, bus, 1).end);
    TakeCommand(device, 4);
    std::vector<UCHAR> part(512);
    const auto first = device.AnswerRead(t0, TimePoint::max(), part.data(), 512, bus);
    const auto second = device.AnswerRead(t0, TimePoint::max(), part.data(), 512, bus);
    ASSERT_TRUE(first && second);
    device.GiveBack(second->taken);
    device.GiveBack(first->taken);
    const Exchange whole = Read(device, bus);
    ASSERT_TRUE(whole.end);
    EXPECT_EQ(whole.end->moved, 1024u);
    EXPECT_EQ(WordAt(whole.reply, 0), 256u);
}

TEST(SimulatedDeviceModelTest, AStallFailsEveryReadFromItsTimeOnUntilTheStallIsCleared) {
    const SimulatedDeviceSettings settings = WithFault(Fault::Stall, 1);
    Device device(settings);
    BusSchedule bus(settings.speed, settings.timing);
    ASSERT_TRUE(DoExchange(device, bus, 2).end);
    EXPECT_FALSE(device.InStalled());

    const TimePoint stallAt = t0 + std::chrono::milliseconds(1);
    const Exchange stalled = DoExchange(device, bus, 2, stallAt);
    ASSERT_TRUE(stalled.end);
    EXPECT_EQ(stalled.end->error, DWORD(ERROR_GEN_FAILURE));
    EXPECT_EQ(stalled.end->moved, 0u);
    EXPECT_EQ(stalled.end->at, stallAt);
    EXPECT_TRUE(device.InStalled());

    // A read submitted before the stall ends at the stall; opening again is no replug.
    std::vector<UCHAR> buffer(512);
    const auto early = device.AnswerRead(t0, TimePoint::max(), buffer.data(), 512, bus);
    ASSERT_TRUE(early);
    EXPECT_EQ(early->error, DWORD(ERROR_GEN_FAILURE));
    EXPECT_EQ(early->at, stallAt);
    device.Open();
    EXPECT_EQ(DoExchange(device, bus, 2, stallAt + microseconds(5)).end->at,
              stallAt + microseconds(5));
    EXPECT_TRUE(device.InStalled());

    device.ClearStall();
    const TimePoint cleared = stallAt + std::chrono::milliseconds(1);
    const Exchange after = DoExchange(device, bus, 2, cleared);
    ASSERT_TRUE(after.end);
    EXPECT_EQ(after.end->error, DWORD(ERROR_SUCCESS));
    EXPECT_EQ(after.end->moved, 512u);
    EXPECT_EQ(after.end->at, bus.FreeAt()); // its time on the bus again
}

TEST(SimulatedDeviceModelTest, UnplugLeavesTheBusAsItsLastReplyEndsAndComesBackAfresh) {
    const SimulatedDeviceSettings settings = WithFault(Fault::Unplug, 2);
    Device device(settings);
    BusSchedule bus(settings.speed, settings.timing);
    device.TransferStarts(t0);
    EXPECT_FALSE(device.LeavesBusAt());
    DoExchange(device, bus, 2);
    EXPECT_FALSE(device.LeavesBusAt());
    const Exchange second = DoExchange(device, bus, 2);
    ASSERT_TRUE(second.end);
    ASSERT_TRUE(device.LeavesBusAt());
    EXPECT_EQ(*device.LeavesBusAt(), second.end->at);

    EXPECT_FALSE(device.LeaveBusIfDue(second.end->at - std::chrono::nanoseconds(1)));
    EXPECT_EQ(device.Attachment(), 0u);
    EXPECT_TRUE(device.LeaveBusIfDue(second.end->at));
    EXPECT_EQ(device.Attachment(), 1u);
    EXPECT_FALSE(device.LeavesBusAt());
    // Plugged in again: its stream from 0, and the fault has fired.
    const TimePoint later = second.end->at + std::chrono::milliseconds(1);
    device.TransferStarts(later);
    EXPECT_FALSE(device.LeavesBusAt());
    const Exchange fresh = DoExchange(device, bus, 2, later);
    EXPECT_EQ(WordAt(fresh.reply, 0), 0u);
}

TEST(SimulatedDeviceModelTest, UnplugAfterNoExchangeLeavesAtTheFirstTransfer) {
    Device device(WithFault(Fault::Unplug, 0));
    device.TransferStarts(t0);
    ASSERT_TRUE(device.LeavesBusAt());
    EXPECT_EQ(*device.LeavesBusAt(), t0);
}

TEST(SimulatedDeviceModelTest, TheStreamFromAnyOffsetIsTheAlignedStreamsBytes) {
    std::vector<UCHAR> aligned(64);
    Simulated::FillStream(aligned.data(), ULONG(aligned.size()), 0x1000);
    for (uint32_t from : {0u, 1u, 3u, 6u}) {
        for (ULONG length : {1u, 7u, 13u}) {
            std::vector<UCHAR> slice(length);
            Simulated::FillStream(slice.data(), length, 0x1000 + from);
            EXPECT_EQ(slice,
                      std::vector<UCHAR>(aligned.begin() + from, aligned.begin() + from + length))
                << "from " << from << ", " << length << " bytes";
        }
    }
}

} // namespace
