// The simulated device's transfer queue with the time passed in: when queued transfers end, and
// how, without waiting for any of it.
#include "transfer_queue.h"

#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace {

using Simulated::BusSchedule;
using Simulated::Device;
using Simulated::TimePoint;
using Simulated::TransferQueue;
using Fault = SimulatedDeviceSettings::Fault;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

const TimePoint t0 = TimePoint{} + std::chrono::hours(1);
constexpr nanoseconds kHighPacket(125000 / 13);
constexpr nanoseconds kHighTurnaround = microseconds(125);
const auto kOwner = reinterpret_cast<WINUSB_INTERFACE_HANDLE>(uintptr_t(0x5150));

// A device at high speed with bus timing, its bus and its queue.
struct Bench {
    explicit Bench(Fault fault = Fault::None, unsigned long after = 0, unsigned long delayMs = 0)
        : device(Settings(fault, after, delayMs)),
          bus(SimulatedDeviceSettings::Speed::High, SimulatedDeviceSettings::Timing::Bus),
          queue(device, bus) {}
    static SimulatedDeviceSettings Settings(Fault fault, unsigned long after,
                                            unsigned long delayMs) {
        SimulatedDeviceSettings settings;
        settings.fault = fault;
        settings.faultAfterExchanges = after;
        settings.faultDelayMs = delayMs;
        return settings;
    }
    Device device;
    BusSchedule bus;
    TransferQueue queue;
};

// One queued exchange's records: a 512-byte reply asked for.
struct Exchange {
    UCHAR command[64] = {0, 2};
    std::vector<UCHAR> reply = std::vector<UCHAR>(81920);
    OVERLAPPED write{};
    OVERLAPPED read{};

    void Submit(TransferQueue &queue, TimePoint now, ULONG timeoutMs = 1000) {
        queue.Write(kOwner, command, 64, TransferQueue::Deadline(now, timeoutMs), &write, now);
        SubmitRead(queue, now, timeoutMs);
    }
    void SubmitRead(TransferQueue &queue, TimePoint now, ULONG timeoutMs = 1000) {
        queue.Read(kOwner, reply.data(), ULONG(reply.size()),
                   TransferQueue::Deadline(now, timeoutMs), &read, now);
    }
    uint32_t FirstWord() const {
        return uint32_t(reply[0]) | uint32_t(reply[1]) << 8 | uint32_t(reply[2]) << 16 |
               uint32_t(reply[3]) << 24;
    }
};

bool Pending(const OVERLAPPED &overlapped) {
    return overlapped.Internal == STATUS_PENDING;
}

TEST(SimulatedQueueTest, QueuedExchangesFollowEachOtherOnTheBusAndEndInOrder) {
    Bench bench;
    Exchange exchanges[3];
    for (Exchange &exchange : exchanges) {
        exchange.Submit(bench.queue, t0);
    }
    // The first command waits a turnaround; everything behind it follows back to back.
    const TimePoint firstWrite = t0 + kHighTurnaround + kHighPacket;
    std::vector<TimePoint> ends;
    for (Exchange &exchange : exchanges) {
        ends.push_back(bench.queue.EndOf(*bench.queue.Find(&exchange.write)));
        ends.push_back(bench.queue.EndOf(*bench.queue.Find(&exchange.read)));
    }
    EXPECT_EQ(ends[0], firstWrite);
    for (size_t index = 1; index < ends.size(); ++index) {
        const int packets = index % 2 == 1 ? 2 : 1; // 512 bytes and a zero-length packet
        EXPECT_EQ(ends[index], ends[index - 1] + packets * kHighPacket) << index;
    }

    // Nothing ends before its time; then each in its turn, with what it moved.
    EXPECT_FALSE(bench.queue.Advance(firstWrite - nanoseconds(1)));
    EXPECT_TRUE(Pending(exchanges[0].write));
    bench.queue.Advance(ends[1]);
    EXPECT_EQ(DWORD(exchanges[0].write.Internal), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(exchanges[0].write.InternalHigh, ULONG_PTR(64));
    EXPECT_EQ(DWORD(exchanges[0].read.Internal), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(exchanges[0].read.InternalHigh, ULONG_PTR(512));
    EXPECT_TRUE(Pending(exchanges[1].write));
    EXPECT_EQ(bench.queue.Find(&exchanges[0].read), nullptr);
    bench.queue.Advance(ends.back());
    for (const Exchange &exchange : exchanges) {
        EXPECT_EQ(exchange.read.InternalHigh, ULONG_PTR(512));
    }
    EXPECT_EQ(exchanges[2].reply[0], 0u);
    EXPECT_EQ(exchanges[2].reply[1], 4u); // word 1024: the stream runs across the replies
}

TEST(SimulatedQueueTest, AReadThatGetsNoReplyEndsAtItsTimeOut) {
    Bench bench(Fault::Silent, 0);
    Exchange exchange;
    exchange.Submit(bench.queue, t0, 20);
    const TimePoint deadline = t0 + milliseconds(20);
    EXPECT_EQ(bench.queue.EndOf(*bench.queue.Find(&exchange.read)), deadline);
    bench.queue.Advance(deadline - nanoseconds(1));
    EXPECT_EQ(DWORD(exchange.write.Internal), DWORD(ERROR_SUCCESS)); // the command went out
    EXPECT_TRUE(Pending(exchange.read));
    bench.queue.Advance(deadline);
    EXPECT_EQ(DWORD(exchange.read.Internal), DWORD(ERROR_SEM_TIMEOUT));
    EXPECT_EQ(exchange.read.InternalHigh, ULONG_PTR(0));

    // Without a time-out it waits for ever, until it is ended.
    EXPECT_EQ(TransferQueue::Deadline(t0, 0), TimePoint::max());
    exchange.Submit(bench.queue, t0, 0);
    EXPECT_EQ(bench.queue.EndOf(*bench.queue.Find(&exchange.read)), TimePoint::max());
    bench.queue.Advance(t0 + std::chrono::hours(24));
    EXPECT_TRUE(Pending(exchange.read));
    bench.queue.EndTransfersOf(kOwner, true, ERROR_OPERATION_ABORTED);
    EXPECT_EQ(DWORD(exchange.read.Internal), DWORD(ERROR_OPERATION_ABORTED));
}

// A host that aborts its reads gets nothing for those whose replies had not gone through; the
// device owes those replies still, and the next read gets the oldest of them.
TEST(SimulatedQueueTest, ReadsAbortedBeforeTheirRepliesCameLeaveThemOwed) {
    Bench bench;
    Exchange exchanges[3];
    for (Exchange &exchange : exchanges) {
        exchange.Submit(bench.queue, t0);
    }
    const TimePoint firstRead = bench.queue.EndOf(*bench.queue.Find(&exchanges[0].read));
    bench.queue.Advance(firstRead);
    EXPECT_EQ(exchanges[0].read.InternalHigh, ULONG_PTR(512));
    bench.queue.EndTransfersOf(kOwner, true, ERROR_OPERATION_ABORTED);
    for (const Exchange *aborted : {&exchanges[1], &exchanges[2]}) {
        EXPECT_EQ(DWORD(aborted->read.Internal), DWORD(ERROR_OPERATION_ABORTED));
        EXPECT_EQ(aborted->read.InternalHigh, ULONG_PTR(0));
    }
    const TimePoint later = firstRead + milliseconds(1);
    for (uint32_t owed = 1; owed <= 2; ++owed) {
        Exchange next;
        next.SubmitRead(bench.queue, later);
        bench.queue.Advance(bench.queue.EndOf(*bench.queue.Find(&next.read)));
        EXPECT_EQ(DWORD(next.read.Internal), DWORD(ERROR_SUCCESS));
        EXPECT_EQ(next.read.InternalHigh, ULONG_PTR(512));
        EXPECT_EQ(next.FirstWord(), owed * 512);
    }
}

// A reply later than a read's time-out stays owed; the read behind gets it once it is there,
// whether the time is told in steps or all at once.
TEST(SimulatedQueueTest, AReadThatTimesOutBeforeALateReplyLeavesItToTheReadBehind) {
    for (bool stepwise : {true, false}) {
        SCOPED_TRACE(stepwise ? "stepwise" : "at once");
        Bench bench(Fault::Late, 0, 30);
        Exchange first;
        Exchange behind;
        first.Submit(bench.queue, t0, 20);
        const TimePoint behindSubmitted = t0 + milliseconds(5);
        behind.SubmitRead(bench.queue, behindSubmitted);
        const TimePoint timeout = t0 + milliseconds(20);
        EXPECT_EQ(bench.queue.EndOf(*bench.queue.Find(&first.read)), timeout);
        EXPECT_EQ(bench.queue.EndOf(*bench.queue.Find(&behind.read)),
                  TransferQueue::Deadline(behindSubmitted, 1000));
        const TimePoint lateReply = t0 + kHighTurnaround + kHighPacket + milliseconds(30);
        const TimePoint behindEnds = lateReply + kHighTurnaround + 2 * kHighPacket;
        if (stepwise) {
            bench.queue.Advance(timeout);
            EXPECT_EQ(DWORD(first.read.Internal), DWORD(ERROR_SEM_TIMEOUT));
            EXPECT_EQ(bench.queue.EndOf(*bench.queue.Find(&behind.read)), behindEnds);
        }
        bench.queue.Advance(behindEnds);
        EXPECT_EQ(DWORD(first.read.Internal), DWORD(ERROR_SEM_TIMEOUT));
        EXPECT_EQ(DWORD(behind.read.Internal), DWORD(ERROR_SUCCESS));
        EXPECT_EQ(behind.read.InternalHigh, ULONG_PTR(512));
        EXPECT_EQ(behind.FirstWord(), 0u);
    }
}

TEST(SimulatedQueueTest, TheDeviceLeavingTheBusEndsEveryTransferLeftAtThatTime) {
    Bench bench(Fault::Unplug, 1);
    Exchange exchanges[3];
    for (Exchange &exchange : exchanges) {
        exchange.Submit(bench.queue, t0);
    }
    ASSERT_TRUE(bench.device.LeavesBusAt());
    const TimePoint leaves = *bench.device.LeavesBusAt();
    EXPECT_EQ(leaves, t0 + kHighTurnaround + 3 * kHighPacket); // the first reply's end
    EXPECT_EQ(bench.queue.EndOf(*bench.queue.Find(&exchanges[2].read)), leaves);

    EXPECT_FALSE(bench.queue.Advance(leaves - nanoseconds(1)));
    EXPECT_TRUE(bench.queue.Advance(leaves + milliseconds(3)));
    EXPECT_EQ(DWORD(exchanges[0].read.Internal), DWORD(ERROR_SUCCESS));
    for (const Exchange *exchange : {&exchanges[1], &exchanges[2]}) {
        EXPECT_EQ(DWORD(exchange->write.Internal), DWORD(ERROR_DEVICE_NOT_CONNECTED));
        EXPECT_EQ(DWORD(exchange->read.Internal), DWORD(ERROR_DEVICE_NOT_CONNECTED));
        EXPECT_EQ(exchange->read.InternalHigh, ULONG_PTR(0));
    }
    EXPECT_EQ(bench.device.Attachment(), 1u);
}

TEST(SimulatedQueueTest, EndingTransfersOfOneInterfaceAndPipeLeavesTheOthersAndSetsTheirEvents) {
    Bench bench;
    const auto other = reinterpret_cast<WINUSB_INTERFACE_HANDLE>(uintptr_t(0x5160));
    std::vector<UCHAR> buffer(512);
    OVERLAPPED mine{};
    OVERLAPPED theirs{};
    mine.hEvent = PlatformEvents::Create(true, true);
    ASSERT_NE(mine.hEvent, nullptr);
    const TimePoint deadline = TimePoint::max();
    bench.queue.Read(kOwner, buffer.data(), 512, deadline, &mine, t0);
    EXPECT_EQ(PlatformEvents::Wait(mine.hEvent, 0), DWORD(WAIT_TIMEOUT)); // reset as it is queued
    bench.queue.Read(other, buffer.data(), 512, deadline, &theirs, t0);
    EXPECT_EQ(bench.queue.FindByEvent(mine.hEvent), bench.queue.Find(&mine));

    bench.queue.EndTransfersOf(kOwner, false, ERROR_OPERATION_ABORTED); // the OUT pipe: none
    EXPECT_TRUE(Pending(mine));
    bench.queue.EndTransfersOf(kOwner, std::nullopt, ERROR_OPERATION_ABORTED);
    EXPECT_EQ(DWORD(mine.Internal), DWORD(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(PlatformEvents::Wait(mine.hEvent, 0), DWORD(WAIT_OBJECT_0));
    EXPECT_EQ(bench.queue.FindByEvent(mine.hEvent), nullptr);
    EXPECT_TRUE(Pending(theirs));
    bench.queue.EndTransfersOf(nullptr, std::nullopt, ERROR_OPERATION_ABORTED);
    EXPECT_EQ(DWORD(theirs.Internal), DWORD(ERROR_OPERATION_ABORTED));
    EXPECT_TRUE(PlatformEvents::Close(mine.hEvent));
}

// A synchronous call's transfer keeps its own record, readable after it has ended.
TEST(SimulatedQueueTest, ATransferWithoutAnOverlappedHasItsOwnRecord) {
    Bench bench;
    UCHAR command[64] = {0, 2};
    const TransferQueue::Transfer &write =
        bench.queue.Write(kOwner, command, 64, TimePoint::max(), nullptr, t0);
    EXPECT_EQ(write.overlapped, &write.own);
    EXPECT_TRUE(Pending(write.own));
    bench.queue.Advance(bench.queue.EndOf(write));
    EXPECT_EQ(DWORD(write.own.Internal), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(write.own.InternalHigh, ULONG_PTR(64));
}

} // namespace
