// RAW_IO on the IN pipe where the runs' reads keep its rules, on the fake: set, and each reason
// for leaving it off.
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

} // namespace
