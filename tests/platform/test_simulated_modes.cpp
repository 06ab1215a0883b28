// The simulated device's version 2 modes with the time passed in: what each mode moves, how long
// the one half-duplex bus takes for it, the counters, and the faults of the new paths.
#include "control.h"
#include "device_protocol.h"
#include "transfer_queue.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

using namespace DeviceProtocol;
using Simulated::BusSchedule;
using Simulated::Device;
using Simulated::TimePoint;
using Simulated::TransferQueue;
using Fault = SimulatedDeviceSettings::Fault;
using Protocol = SimulatedDeviceSettings::Protocol;
using std::chrono::nanoseconds;

const TimePoint t0 = TimePoint{} + std::chrono::hours(1);
constexpr nanoseconds kHighPacket(125000 / 13);
constexpr nanoseconds kHighTurnaround = std::chrono::microseconds(125);
const auto kOwner = reinterpret_cast<WINUSB_INTERFACE_HANDLE>(uintptr_t(0x5150));

struct Bench {
    explicit Bench(Protocol protocol, Fault fault = Fault::None, unsigned long after = 0)
        : device(Settings(protocol, fault, after)),
          bus(SimulatedDeviceSettings::Speed::High, SimulatedDeviceSettings::Timing::Bus),
          queue(device, bus) {}
    static SimulatedDeviceSettings Settings(Protocol protocol, Fault fault, unsigned long after) {
        SimulatedDeviceSettings settings;
        settings.protocol = protocol;
        settings.fault = fault;
        settings.faultAfterExchanges = after;
        return settings;
    }
    Simulated::ControlEnd Vendor(UCHAR request, bool in, std::vector<UCHAR> &data) {
        const WINUSB_SETUP_PACKET setup{in ? kVendorInToInterface : kVendorOutToInterface, request,
                                        0, 0, USHORT(data.size())};
        return Simulated::AnswerControl(device, bus, setup, data.data(), t0);
    }
    bool SetMode(Mode mode, uint32_t length, bool zeroLengthPacket = false) {
        std::vector<UCHAR> record(kModeLength);
        EncodeModeRequest({mode, zeroLengthPacket, length}, record.data());
        return Vendor(kRequestMode, false, record).error == ERROR_SUCCESS;
    }
    Status Counters() {
        std::vector<UCHAR> record(kStatusLength);
        EXPECT_EQ(Vendor(kRequestStatus, true, record).error, DWORD(ERROR_SUCCESS));
        Status status;
        EXPECT_TRUE(DecodeStatus(record.data(), record.size(), &status));
        return status;
    }
    Device device;
    BusSchedule bus;
    TransferQueue queue;
};

std::vector<UCHAR> Stream(size_t length, uint32_t offset) {
    std::vector<UCHAR> bytes(length);
    FillStream(bytes.data(), length, offset);
    return bytes;
}

// STORE keeps its data stage, replacing the last; READ-BACK gives back at most what it asks for;
// beyond the largest store both stall, and a classic device stalls them all.
TEST(SimulatedModesTest, StoreIsReadBackWithinItsLargestLength) {
    Bench brenvik(Protocol::Brenvik);
    for (const size_t length : {size_t(0), size_t(63), size_t(65), size_t(kLargestStore)}) {
        std::vector<UCHAR> stored = Stream(length, uint32_t(length));
        ASSERT_EQ(brenvik.Vendor(kRequestStore, false, stored).error, DWORD(ERROR_SUCCESS));
        std::vector<UCHAR> back(kLargestStore, 0xEE);
        const Simulated::ControlEnd end = brenvik.Vendor(kRequestReadBack, true, back);
        ASSERT_EQ(end.error, DWORD(ERROR_SUCCESS));
        back.resize(end.moved);
        EXPECT_EQ(back, stored) << length;
    }
    std::vector<UCHAR> twoBytes(2);
    EXPECT_EQ(brenvik.Vendor(kRequestReadBack, true, twoBytes).moved, 2u);
    std::vector<UCHAR> tooLong(kLargestStore + 1);
    EXPECT_EQ(brenvik.Vendor(kRequestStore, false, tooLong).error, DWORD(ERROR_GEN_FAILURE));
    EXPECT_EQ(brenvik.Vendor(kRequestReadBack, true, tooLong).error, DWORD(ERROR_GEN_FAILURE));

    Bench classic(Protocol::Classic);
    EXPECT_EQ(classic.Vendor(kRequestStore, false, twoBytes).error, DWORD(ERROR_GEN_FAILURE));
    EXPECT_EQ(classic.Vendor(kRequestReadBack, true, twoBytes).error, DWORD(ERROR_GEN_FAILURE));
}

TEST(SimulatedModesTest, OnlyADeviceOfVersion2AnswersItsRequests) {
    Bench classic(Protocol::Classic);
    std::vector<UCHAR> info(kInfoLength);
    EXPECT_EQ(classic.Vendor(kRequestInfo, true, info).error, DWORD(ERROR_GEN_FAILURE));
    EXPECT_FALSE(classic.SetMode(Mode::Out, 0));

    Bench brenvik(Protocol::Brenvik);
    ASSERT_EQ(brenvik.Vendor(kRequestInfo, true, info).error, DWORD(ERROR_SUCCESS));
    Info read;
    ASSERT_TRUE(DecodeInfo(info.data(), info.size(), &read));
    EXPECT_EQ(read.modes, 0x1F);
    EXPECT_GE(read.largestTransfer, kLargestReplyAtLeast);
    // A source needs a length; nothing may be longer than the largest transfer.
    EXPECT_FALSE(brenvik.SetMode(Mode::In, 0));
    EXPECT_FALSE(brenvik.SetMode(Mode::Loopback, kLargestReplyAtLeast + 1));
    std::vector<UCHAR> none;
    EXPECT_EQ(brenvik.Vendor(kRequestInfo, false, none).error, DWORD(ERROR_GEN_FAILURE));
    EXPECT_EQ(brenvik.Vendor(kRequestReset, false, none).error, DWORD(ERROR_SUCCESS));
}

// Eight transfers queued from t0 keep the bus busy: each mode's last one ends after all its
// packets, in and out the same way, loopback's both directions through the same microframes.
TEST(SimulatedModesTest, EachModeMovesItsDataInItsBusTime) {
    const struct {
        Mode mode;
        ULONG length;
        bool zeroLengthPacket;
        ULONG packetsEach; // both directions
    } cases[] = {
        {Mode::In, 65280, false, 128},       {Mode::Out, 65280, false, 128},
        {Mode::Loopback, 65280, false, 256}, {Mode::Loopback, 1024, true, 2 + 3},
        {Mode::Reply, 512, false, 1 + 1},    {Mode::Reply, 512, true, 1 + 2},
        {Mode::Reply, 513, true, 1 + 2},     {Mode::In, 1, false, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(ModeName(c.mode)) + " " + std::to_string(c.length) +
                     (c.zeroLengthPacket ? " zlp" : ""));
        Bench bench(Protocol::Brenvik);
        ASSERT_TRUE(bench.SetMode(c.mode, c.mode == Mode::In ? c.length : 0, c.zeroLengthPacket));
        constexpr int kDepth = 8;
        const bool writes = c.mode != Mode::In;
        const bool reads = c.mode != Mode::Out;
        const ULONG readLength = (c.length / 512 + 1) * 512;
        std::vector<std::vector<UCHAR>> sent(kDepth), received(kDepth);
        std::vector<OVERLAPPED> writeRecords(kDepth), readRecords(kDepth);
        for (int index = 0; index < kDepth; ++index) {
            if (writes) {
                sent[index] = Stream(c.length, uint32_t(index * c.length));
                if (c.mode == Mode::Reply) {
                    sent[index].assign(kCommandLength, 0);
                    EncodeReplyCommand({c.length, c.zeroLengthPacket}, sent[index].data());
                }
                bench.queue.Write(kOwner, sent[index].data(), ULONG(sent[index].size()),
                                  TimePoint::max(), &writeRecords[index], t0);
            }
            if (reads) {
                received[index].resize(readLength);
                bench.queue.Read(kOwner, received[index].data(), readLength, TimePoint::max(),
                                 &readRecords[index], t0);
            }
        }
        TimePoint last = t0;
        for (int index = 0; index < kDepth; ++index) {
            for (OVERLAPPED *record : {&writeRecords[index], &readRecords[index]}) {
                if (const TransferQueue::Transfer *transfer = bench.queue.Find(record)) {
                    last = std::max(last, bench.queue.EndOf(*transfer));
                }
            }
        }
        EXPECT_EQ(last, t0 + kHighTurnaround + kHighPacket * (kDepth * c.packetsEach));
        bench.queue.Advance(last);
        for (int index = 0; index < kDepth; ++index) {
            if (!reads) {
                continue;
            }
            ASSERT_EQ(readRecords[index].Internal, ULONG_PTR(ERROR_SUCCESS));
            ASSERT_EQ(readRecords[index].InternalHigh, ULONG_PTR(c.length));
            received[index].resize(c.length);
            EXPECT_EQ(received[index], Stream(c.length, uint32_t(index * c.length)));
        }
        const Status status = bench.Counters();
        EXPECT_EQ(status.mode, c.mode);
        EXPECT_EQ(status.bytesSourced, reads ? kDepth * uint64_t(c.length) : 0);
        EXPECT_EQ(status.bytesSunk,
                  writes && c.mode != Mode::Reply ? kDepth * uint64_t(c.length) : 0);
        EXPECT_EQ(status.badWords, 0u);
    }
}

TEST(SimulatedModesTest, TheFaultsOfTheNewPathsHitTheTransferAfterN) {
    constexpr ULONG kLength = 4096;
    {
        Bench bench(Protocol::Brenvik, Fault::SinkBad, 2);
        ASSERT_TRUE(bench.SetMode(Mode::Out, 0));
        for (uint32_t index = 0; index < 4; ++index) {
            std::vector<UCHAR> data = Stream(kLength, index * kLength);
            OVERLAPPED record{};
            bench.queue.Write(kOwner, data.data(), kLength, TimePoint::max(), &record, t0);
            bench.queue.Advance(TimePoint::max() - std::chrono::hours(1));
        }
        const Status status = bench.Counters();
        EXPECT_EQ(status.bytesSunk, 4 * kLength);
        EXPECT_EQ(status.badWords, 1u);
        EXPECT_EQ(status.firstBadOffset, 2 * kLength + kLength / 2);
    }
    {
        Bench bench(Protocol::Brenvik, Fault::LoopbackDrop, 1);
        ASSERT_TRUE(bench.SetMode(Mode::Loopback, 0));
        for (uint32_t index = 0; index < 2; ++index) {
            std::vector<UCHAR> data = Stream(kLength, index * kLength);
            std::vector<UCHAR> echo(kLength + 512);
            OVERLAPPED written{};
            OVERLAPPED read{};
            bench.queue.Write(kOwner, data.data(), kLength, TimePoint::max(), &written, t0);
            bench.queue.Read(kOwner, echo.data(), ULONG(echo.size()), TimePoint::max(), &read, t0);
            bench.queue.Advance(TimePoint::max() - std::chrono::hours(1));
            echo.resize(read.InternalHigh);
            if (index == 1) {
                data.erase(data.begin() + kLength / 2);
            }
            EXPECT_EQ(echo, data) << "transfer " << index;
        }
    }
}

// A reset, and a new enumeration, bring the classic device back: a host that knows nothing of
// version 2 finds the 64-byte commands answered from the stream's start.
TEST(SimulatedModesTest, AResetDropsWhatIsOwedAndReturnsToClassic) {
    Bench bench(Protocol::Brenvik);
    ASSERT_TRUE(bench.SetMode(Mode::Loopback, 0));
    std::vector<UCHAR> data = Stream(1024, 0);
    OVERLAPPED written{};
    bench.queue.Write(kOwner, data.data(), 1024, TimePoint::max(), &written, t0);
    std::vector<UCHAR> none;
    ASSERT_EQ(bench.Vendor(kRequestReset, false, none).error, DWORD(ERROR_SUCCESS));
    UCHAR command[64] = {0, 2};
    std::vector<UCHAR> reply(81920);
    OVERLAPPED read{};
    bench.queue.Write(kOwner, command, 64, TimePoint::max(), &written, t0);
    bench.queue.Read(kOwner, reply.data(), ULONG(reply.size()), TimePoint::max(), &read, t0);
    bench.queue.Advance(TimePoint::max() - std::chrono::hours(1));
    ASSERT_EQ(read.InternalHigh, ULONG_PTR(512));
    reply.resize(512);
    EXPECT_EQ(reply, Stream(512, 0));
    EXPECT_EQ(bench.Counters().mode, Mode::Classic);
}

} // namespace
