// RAW_IO on the IN pipe where the runs' reads keep its rules, on the fake: set, and each reason
// for leaving it off; for the classic runs' reads and for the mode runs'.
#include "fixtures.h"
#include "open_sequence.h"
#include "raw_io.h"

namespace {

class RawIoTest : public FakeBackendTest {};

TEST_F(RawIoTest, SetWhereTheReadsAllowItAndLeftOffWithTheReasonElsewhere) {
    const struct {
        const char *name;
        USHORT packetSize;
        ULONG maximumTransferSize;
        DWORD getPolicyError;
        DWORD setPolicyError;
        const char *whyNot; // null: set
    } cases[] = {
        {"high speed", 512, 0x1FEC00, 0, 0, nullptr},
        {"full speed, reads exactly the maximum", 64, 81920, 0, 0, nullptr},
        {"odd packets", 96, 0x1FEC00, 0, 0,
         "81920-byte reads are not a multiple of the IN pipe's 96-byte packets"},
        {"small maximum", 512, 65536, 0, 0,
         "81920-byte reads are above the IN pipe's MAXIMUM_TRANSFER_SIZE of 65536 bytes"},
        {"maximum unreadable", 512, 0x1FEC00, ERROR_INVALID_PARAMETER, 0,
         "the IN pipe's MAXIMUM_TRANSFER_SIZE could not be read (error 87)"},
        {"policy refused", 512, 0x1FEC00, 0, ERROR_INVALID_PARAMETER,
         "WinUsb_SetPipePolicy refused RAW_IO (error 87)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake() = FakeBackend();
        fake().devices = FakeDevices(1);
        fake().devices[0].pipes[0].maxPacketSize = c.packetSize;
        fake().maximumTransferSize = c.maximumTransferSize;
        StdoutCapture out;
        ASSERT_EQ(OpenDeviceSequence(state, DiscardView, usbLog), 1);
        fake().getPolicyError = c.getPolicyError;
        fake().setPolicyError = c.setPolicyError;
        const RawIoOutcome outcome = SetRawIoWhereAllowed(state);
        EXPECT_EQ(outcome.set, c.whyNot == nullptr);
        EXPECT_EQ(outcome.whyNot, c.whyNot ? c.whyNot : "");
        std::vector<std::pair<UCHAR, bool>> expected;
        if (c.whyNot == nullptr) {
            expected.emplace_back(0x81, true);
        }
        EXPECT_EQ(fake().rawIoPolicies, expected);
        ReleaseDevice(state);
    }
}

// A mode run's reads are its transfers rounded up to whole packets, one more packet for a
// zero-length packet that ends a full one; an out run reads nothing.
TEST_F(RawIoTest, TheModeRunsReadsAreTheOnesJudged) {
    using DeviceProtocol::Mode;
    const struct {
        const char *name;
        std::vector<ModeRun> runs;
        ULONG maximumTransferSize;
        const char *whyNot; // null: set
    } cases[] = {
        {"in at the maximum", {ModeRun{Mode::In, 65536}}, 65536, nullptr},
        {"loopback rounded up", {ModeRun{Mode::Loopback, 1000}}, 1024, nullptr},
        {"reply rounded above",
         {ModeRun{Mode::Reply, 65100}},
         65024,
         "65536-byte reads are above the IN pipe's MAXIMUM_TRANSFER_SIZE of 65024 bytes"},
        {"a zero-length packet's room",
         {ModeRun{Mode::In, 65536, true}},
         65536,
         "66048-byte reads are above the IN pipe's MAXIMUM_TRANSFER_SIZE of 65536 bytes"},
        {"a sweep up to 4 MiB",
         {ModeRun{Mode::In, 512}, ModeRun{Mode::In, 4194304}},
         0x1FEC00,
         "4194304-byte reads are above the IN pipe's MAXIMUM_TRANSFER_SIZE of 2092032 bytes"},
        {"out reads nothing", {ModeRun{Mode::Out, 4194304}}, 4096, nullptr},
        {"gadget zero in",
         {ModeRun{Mode::In, 4194304, false, true}},
         65536,
         "4194304-byte reads are above the IN pipe's MAXIMUM_TRANSFER_SIZE of 65536 bytes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake() = FakeBackend();
        fake().devices = FakeDevices(1);
        fake().maximumTransferSize = c.maximumTransferSize;
        {
            StdoutCapture out;
            ASSERT_EQ(OpenDeviceSequence(state, DiscardView, usbLog), 1);
        }
        const RawIoOutcome outcome = SetRawIoWhereAllowed(state, c.runs);
        EXPECT_EQ(outcome.whyNot, c.whyNot ? c.whyNot : "");
        EXPECT_EQ(fake().rawIoPolicies.size(), c.whyNot == nullptr ? 1u : 0u);
        ReleaseDevice(state);
    }
}

} // namespace
