// The drain of the replies a device still owes, on the fake, whose reads find a reply only while
// one is owed: where it stops, and that an open drains before anything else reaches the device.
#include "fixtures.h"
#include "open_sequence.h"
#include "owed_replies.h"

namespace {

class OwedRepliesTest : public FakeBackendTest {
  protected:
    void Open() {
        fake().devices = FakeDevices(1);
        StdoutCapture out;
        ASSERT_EQ(OpenDeviceSequence(state, DiscardView, usbLog), 1);
        fake().calls.clear();
        fake().abortedPipes.clear();
    }
};

TEST_F(OwedRepliesTest, ReadsUntilOneFindsNothingFailsOrTheCountIsReached) {
    const struct {
        const char *name;
        int owed;
        int failingRead; // -1: none
        uint32_t reads;
        uint32_t drained;
        int owedAfter;
        bool aborted; // the last read found nothing and was ended
    } cases[] = {
        {"nothing owed", 0, -1, 9, 0, 0, true},
        {"three owed", 3, -1, 9, 3, 0, true},
        {"as many owed as reads", 9, -1, 9, 9, 0, false},
        {"more owed than reads", 100, -1, 65, 65, 35, false},
        {"a read fails", 5, 1, 9, 1, 3, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Open();
        fake().owedReplies = c.owed;
        fake().failReadNumber = c.failingRead < 0 ? -1 : fake().reads + c.failingRead;
        fake().transferError = ERROR_DEVICE_NOT_CONNECTED;
        EXPECT_EQ(DrainOwedReplies(state, {c.reads, std::chrono::seconds(10)}), c.drained);
        EXPECT_EQ(fake().owedReplies, c.owedAfter);
        EXPECT_EQ(fake().abortedPipes, c.aborted ? std::vector<UCHAR>{0x81} : std::vector<UCHAR>{});
        EXPECT_EQ(fake().PendingTransfers(), 0u);
        // Nothing written: a drain sends the device no command.
        EXPECT_EQ(fake().CallCount("WinUsb_WritePipe"), 0u);
        ReleaseDevice(state);
    }
}

TEST_F(OwedRepliesTest, NoReadOnceTheTimeIsUp) {
    Open();
    fake().owedReplies = 2;
    EXPECT_EQ(DrainOwedReplies(state, {3, std::chrono::milliseconds(0)}), 0u);
    EXPECT_EQ(fake().CallCount("WinUsb_ReadPipe"), 0u);
    ReleaseDevice(state);
}

// What an earlier run left owed is read before the open ends, each read waited for no longer than
// the short wait of the device's speed, and the window's log, printed lines and view are those
// of an open with nothing owed.
TEST_F(OwedRepliesTest, AnOpenDrainsWhatAnEarlierRunLeftOwed) {
    fake().devices = FakeDevices(1);
    const auto open = [this](int owed, QStringList *messages, std::string *printed, QString *view) {
        fake().owedReplies = owed;
        fake().transferWaits.clear();
        log.clear();
        StdoutCapture out;
        ASSERT_EQ(OpenDeviceSequence(state, CollectInto(*view), usbLog), 1);
        *printed = out.text();
        *messages = log.messages();
    };
    QStringList cleanMessages, messages;
    std::string cleanPrinted, printed;
    QString cleanView, view;
    open(0, &cleanMessages, &cleanPrinted, &cleanView);
    ReleaseDevice(state);
    fake().calls.clear();
    const int readsBefore = fake().reads;
    open(5, &messages, &printed, &view);
    EXPECT_EQ(fake().owedReplies, 0);
    EXPECT_EQ(fake().reads - readsBefore, 5);
    EXPECT_EQ(fake().transferWaits, std::vector<DWORD>(6, DWORD(DrainReadWait(HighSpeed).count())));
    EXPECT_EQ(messages, cleanMessages);
    EXPECT_EQ(printed, cleanPrinted);
    EXPECT_EQ(view, cleanView);
    // The drain comes once the pipes are bounded and before the presence query ends the open.
    const std::vector<std::string> calls = fake().CallsWithoutTransfers();
    const auto abort = std::find(calls.begin(), calls.end(), "WinUsb_AbortPipe");
    ASSERT_NE(abort, calls.end());
    EXPECT_EQ(*(abort - 1), "WinUsb_SetPipePolicy");
    EXPECT_EQ(*(abort + 1), "SetupDiGetClassDevsW");
    ReleaseDevice(state);
}

} // namespace
