#include "command_packet.h"
#include "fixtures.h"
#include "open_sequence.h"
#include "throughput_run.h"

#include <cmath>
#include <limits>

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Hands out its readings in order and repeats the last one.
class ScriptedClock final : public MonotonicClock {
  public:
    explicit ScriptedClock(std::vector<nanoseconds> readings) : readings_(std::move(readings)) {}
    nanoseconds Now() const override {
        nanoseconds reading = readings_[std::min(next_, readings_.size() - 1)];
        ++next_;
        return reading;
    }

  private:
    std::vector<nanoseconds> readings_;
    mutable size_t next_ = 0;
};

TEST(CommandPacket, ByteOneIsTheLowByteOfSizeOver256) {
    const struct {
        int size;
        UCHAR units;
    } cases[] = {{512, 2},    {1024, 4}, {2048, 8},  {4096, 16},  {8192, 32},
                 {10240, 40}, {600, 2},  {65536, 0}, {-512, 254}, {0, 0}};
    for (const auto &c : cases) {
        CommandPacket packet = BuildCommandPacket(c.size);
        const auto *bytes = reinterpret_cast<const UCHAR *>(&packet);
        EXPECT_EQ(bytes[1], c.units) << c.size;
        for (int index = 0; index < 64; ++index) {
            if (index != 1) {
                EXPECT_EQ(bytes[index], 0) << c.size << " byte " << index;
            }
        }
    }
}

class RunTest : public FakeBackendTest {
  protected:
    void OpenDevice() {
        fake().devices = FakeDevices(1);
        StdoutCapture out;
        ASSERT_EQ(OpenDeviceSequence(state, [](const QString &) {}), 1);
        log.clear();
        fake().calls.clear();
    }
    RunResult Run(int size, std::vector<nanoseconds> readings) {
        RunSettings settings;
        settings.replySize = size;
        ScriptedClock clock(std::move(readings));
        return RunExchanges(state, settings, clock, [this](const QString &text) { view += text; });
    }
    QString view;
};

TEST_F(RunTest, CompleteRunsGiveTheResultLineOfTheWorkedExamples) {
    const struct {
        int size;
        milliseconds elapsed;
        const char *line;
    } cases[] = {
        {1024, milliseconds(250), "send: 64000,recived: 1024000,speed: 3.90625 MB/s \n"},
        {10240, milliseconds(700), "send: 64000,recived: 10240000,speed: 13.9509 MB/s \n"},
        {512, milliseconds(0), "send: 64000,recived: 512000,speed: inf MB/s \n"},
    };
    for (const auto &c : cases) {
        OpenDevice();
        view.clear();
        RunResult result = Run(c.size, {milliseconds(5), milliseconds(5) + c.elapsed});
        EXPECT_EQ(view, c.line);
        EXPECT_EQ(log.messages(), QStringList{QString::number(c.size)});
        EXPECT_EQ(fake().CallCount("WinUsb_WritePipe"), 1000u);
        EXPECT_EQ(fake().CallCount("WinUsb_ReadPipe"), 1000u);
        EXPECT_EQ(fake().lastCommandByte1, c.size / 256);
        EXPECT_FALSE(result.failed);
        EXPECT_EQ(result.exchangesDone, 1000u);
        ReleaseDevice(state);
    }
}

TEST_F(RunTest, NothingReceivedInNoTimeIsNotANumber) {
    OpenDevice();
    fake().replyLength = 0;
    Run(512, {milliseconds(1)});
    EXPECT_EQ(view, "send: 64000,recived: 0,speed: nan MB/s \n");
}

TEST_F(RunTest, FirstFailedWriteEndsTheRunWithItsPartialLine) {
    OpenDevice();
    fake().failWriteNumber = 500;
    RunResult result = Run(1024, {milliseconds(0), milliseconds(125)});
    EXPECT_EQ(view, QString::fromUtf8("获取WriteToBulkEndpoint句柄错误\r\n") +
                        "send: 32000,recived: 512000,speed: 3.90625 MB/s \n");
    EXPECT_EQ(log.messages(),
              (QStringList{"1024", QString::fromUtf8("获取WriteToBulkEndpoint句柄错误")}));
    EXPECT_EQ(fake().CallCount("WinUsb_WritePipe"), 501u);
    EXPECT_EQ(fake().CallCount("WinUsb_ReadPipe"), 500u);
    EXPECT_TRUE(result.failed);
    EXPECT_EQ(result.failureError, fake().transferError);
    EXPECT_EQ(result.exchangesDone, 500u);
    // Released, latch included, so the next click opens again.
    EXPECT_EQ(state.winUsbHandle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(state.deviceHandle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(state.deviceInfoSet, nullptr);
    EXPECT_EQ(fake().OpenFiles() + fake().OpenInterfaces() + fake().LiveSets(), 0u);
}

TEST_F(RunTest, FailedReadCountsWhatItReportedAndEndsTheRun) {
    OpenDevice();
    fake().failReadNumber = 10;
    fake().bytesOnFailedRead = 100;
    Run(512, {milliseconds(0), milliseconds(1)});
    EXPECT_EQ(view,
              QString::fromUtf8("获取ReadFromBulkEndpoint句柄错误\r\n") +
                  FormatResultLine(11 * 64, 10 * 512 + 100, (10 * 512 + 100) / 0.001 / 1048576));
    EXPECT_EQ(fake().CallCount("WinUsb_WritePipe"), 11u);
}

TEST_F(RunTest, ExchangeDurationsAreRecordedWithoutChangingTheResult) {
    OpenDevice();
    std::vector<nanoseconds> readings;
    for (int reading = 0; reading <= 4; ++reading) {
        readings.push_back(milliseconds(reading * reading));
    }
    std::vector<nanoseconds> durations(4);
    RunSettings settings;
    settings.replySize = 512;
    settings.exchanges = 3;
    settings.exchangeDurations = durations.data();
    ScriptedClock clock(readings);
    RunResult result = RunExchanges(state, settings, clock, [](const QString &) {});
    EXPECT_EQ(durations[0], milliseconds(1));
    EXPECT_EQ(durations[1], milliseconds(3));
    EXPECT_EQ(durations[2], milliseconds(5));
    EXPECT_EQ(result.bytesReceived, 3u * 512);
    EXPECT_DOUBLE_EQ(result.elapsedSeconds, 0.016);
}

TEST(ResultLine, RateIsFormattedAsQStringArgOfADouble) {
    EXPECT_EQ(FormatResultLine(64000, 1000, 1234567.0),
              "send: 64000,recived: 1000,speed: 1.23457e+06 MB/s \n");
    EXPECT_EQ(FormatResultLine(64000, 1000, 0.00001),
              "send: 64000,recived: 1000,speed: 1e-05 MB/s \n");
    EXPECT_TRUE(std::isinf(RateInMegabytesPerSecond(1, 0)));
    EXPECT_TRUE(std::isnan(RateInMegabytesPerSecond(0, 0)));
}

} // namespace
