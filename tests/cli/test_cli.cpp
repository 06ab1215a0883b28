// brenvik-cli as scripts use it: a process on the simulated device without bus timing, judged by
// its exit status and what it prints; and the arithmetic of its figures, which no run can pin.
#include "statistics.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>
#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <vector>

namespace {

// QProcess wants an application object; gtest_main makes none.
class QtApplication : public testing::Environment {
  public:
    void SetUp() override { application_ = new QCoreApplication(argc_, argv_); }
    void TearDown() override { delete application_; }

  private:
    int argc_ = 1;
    char name_[9] = "test_cli";
    char *argv_[2] = {name_, nullptr};
    QCoreApplication *application_ = nullptr;
};
testing::Environment *const qtApplication = testing::AddGlobalTestEnvironment(new QtApplication);

constexpr int kExitComplete = 0;
constexpr int kExitTransferFailed = 1;
constexpr int kExitNoDevice = 2;
constexpr int kExitUsage = 64;
constexpr uint64_t kCommandBytes = 64;
const std::vector<int> kSweep = {512, 1024, 2048, 4096, 8192, 10240};

struct CliRun {
    int exitCode = -1;
    QString out;
    QString err;
};

using Variables = std::map<QString, QString>;

CliRun RunCli(const QStringList &arguments, const Variables &variables = {}) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QString &name : environment.keys()) {
        if (name.startsWith("BRENVIK_")) {
            environment.remove(name);
        }
    }
    environment.insert("BRENVIK_USB_BACKEND", "simulated");
    environment.insert("BRENVIK_SIM_TIMING", "none");
    for (const auto &variable : variables) {
        environment.insert(variable.first, variable.second);
    }
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(BRENVIK_CLI_PATH, arguments);
    CliRun run;
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    run.exitCode = process.exitCode();
    // Windows' C runtime writes text streams with CR LF.
    run.out = QString::fromUtf8(process.readAllStandardOutput()).replace("\r\n", "\n");
    run.err = QString::fromUtf8(process.readAllStandardError()).replace("\r\n", "\n");
    return run;
}

// Without empty lines; Qt 5.12 and 5.15 spell the split flag for it differently.
QStringList Lines(const QString &text) {
    QStringList lines = text.split('\n');
    lines.removeAll(QString());
    return lines;
}

// One run as csv and json both report it.
struct RunFigures {
    int size = 0;
    int repeat = 0;
    uint64_t exchangesDone = 0;
    uint64_t bytesSent = 0;
    uint64_t bytesReceived = 0;
    double elapsedSeconds = 0;
    double rate = 0;
    std::optional<std::vector<double>> latency; // mean, p50, p99, max
    bool failed = false;
};

struct SummaryFigures {
    int size = 0;
    int runs = 0;
    double min = 0;
    double median = 0;
    double max = 0;
};

struct Report {
    std::vector<RunFigures> runs;
    std::vector<SummaryFigures> summary;
};

const QStringList kRunColumns = {"size",           "repeat",          "exchanges_done",
                                 "bytes_sent",     "bytes_received",  "elapsed_s",
                                 "rate_mb_s",      "latency_mean_us", "latency_p50_us",
                                 "latency_p99_us", "latency_max_us",  "failed"};
const QStringList kSummaryColumns = {"size", "runs", "rate_min_mb_s", "rate_median_mb_s",
                                     "rate_max_mb_s"};

Report FromCsv(const QString &text) {
    Report report;
    const QStringList tables = text.split("\n\n");
    EXPECT_LE(tables.size(), 2) << text.toStdString();
    QStringList runLines = Lines(tables.value(0));
    EXPECT_EQ(runLines.value(0), kRunColumns.join(','));
    for (const QString &line : runLines.mid(1)) {
        const QStringList cells = line.split(',');
        EXPECT_EQ(cells.size(), kRunColumns.size()) << line.toStdString();
        if (cells.size() != kRunColumns.size()) {
            continue;
        }
        RunFigures run{cells[0].toInt(),       cells[1].toInt(),       cells[2].toULongLong(),
                       cells[3].toULongLong(), cells[4].toULongLong(), cells[5].toDouble(),
                       cells[6].toDouble(),    std::nullopt,           cells[11] == "1"};
        if (!cells[7].isEmpty()) {
            run.latency = std::vector<double>{cells[7].toDouble(), cells[8].toDouble(),
                                              cells[9].toDouble(), cells[10].toDouble()};
        }
        report.runs.push_back(run);
    }
    if (tables.size() == 2) {
        const QStringList summaryLines = Lines(tables[1]);
        EXPECT_EQ(summaryLines.value(0), kSummaryColumns.join(','));
        for (const QString &line : summaryLines.mid(1)) {
            const QStringList cells = line.split(',');
            report.summary.push_back({cells.value(0).toInt(), cells.value(1).toInt(),
                                      cells.value(2).toDouble(), cells.value(3).toDouble(),
                                      cells.value(4).toDouble()});
        }
    }
    return report;
}

Report FromJson(const QString &text) {
    Report report;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << text.toStdString();
    const QJsonObject root = document.object();
    EXPECT_TRUE(root.value("exchanges_per_run").isDouble());
    EXPECT_TRUE(root.value("summary").isArray());
    for (const QJsonValue &value : root.value("runs").toArray()) {
        const QJsonObject object = value.toObject();
        QStringList keys = kRunColumns;
        keys << "failure_message";
        keys.sort();
        EXPECT_EQ(object.keys(), keys);
        RunFigures run{object["size"].toInt(),
                       object["repeat"].toInt(),
                       uint64_t(object["exchanges_done"].toDouble()),
                       uint64_t(object["bytes_sent"].toDouble()),
                       uint64_t(object["bytes_received"].toDouble()),
                       object["elapsed_s"].toDouble(),
                       object["rate_mb_s"].toDouble(),
                       std::nullopt,
                       object["failed"].toBool()};
        EXPECT_EQ(object["failure_message"].isString(), run.failed);
        if (!object["latency_mean_us"].isNull()) {
            run.latency = std::vector<double>{
                object["latency_mean_us"].toDouble(), object["latency_p50_us"].toDouble(),
                object["latency_p99_us"].toDouble(), object["latency_max_us"].toDouble()};
        }
        report.runs.push_back(run);
    }
    for (const QJsonValue &value : root.value("summary").toArray()) {
        const QJsonObject object = value.toObject();
        report.summary.push_back(
            {object["size"].toInt(), object["runs"].toInt(), object["rate_min_mb_s"].toDouble(),
             object["rate_median_mb_s"].toDouble(), object["rate_max_mb_s"].toDouble()});
    }
    return report;
}

// The figures of a complete run follow from its size and exchange count alone.
void ExpectCompleteRun(const RunFigures &run, int size, int repeat, uint64_t exchanges) {
    SCOPED_TRACE(testing::Message() << "size " << size << ", repeat " << repeat);
    EXPECT_EQ(run.size, size);
    EXPECT_EQ(run.repeat, repeat);
    EXPECT_FALSE(run.failed);
    EXPECT_EQ(run.exchangesDone, exchanges);
    EXPECT_EQ(run.bytesSent, exchanges * kCommandBytes);
    EXPECT_EQ(run.bytesReceived, exchanges * uint64_t(size));
    EXPECT_GT(run.elapsedSeconds, 0);
    EXPECT_GT(run.rate, 0);
    ASSERT_TRUE(run.latency.has_value());
    const std::vector<double> &latency = *run.latency;
    EXPECT_LE(latency[1], latency[2]);
    EXPECT_LE(latency[2], latency[3]);
    EXPECT_LE(latency[0], latency[3]);
}

struct FormatCase {
    const char *format;
    Report (*read)(const QString &);
};

void PrintTo(const FormatCase &format, std::ostream *out) {
    *out << format.format;
}

class CliFormatTest : public testing::TestWithParam<FormatCase> {};

TEST_P(CliFormatTest, SweepReportsEachSizeWithFiguresThatAddUp) {
    const CliRun run = RunCli({"--sweep", "--format", GetParam().format});
    ASSERT_EQ(run.exitCode, kExitComplete) << run.err.toStdString();
    const Report report = GetParam().read(run.out);
    ASSERT_EQ(report.runs.size(), kSweep.size());
    for (size_t index = 0; index < kSweep.size(); ++index) {
        ExpectCompleteRun(report.runs[index], kSweep[index], 1, 1000);
    }
    // Standard output is the results' alone: the USB layer's lines and messages go elsewhere.
    EXPECT_FALSE(run.out.contains("Endpoint index")) << run.out.toStdString();
    EXPECT_TRUE(run.err.contains("Endpoint index"));
    // Progress is for terminals only.
    EXPECT_FALSE(run.err.contains("/1000 exchanges")) << run.err.toStdString();
}

TEST_P(CliFormatTest, RepeatRunsEachSizeAndSummarizesItsRates) {
    const CliRun run = RunCli({"--size", "256,65280", "--size", "1024", "--repeat", "3",
                               "--exchanges", "50", "--format", GetParam().format});
    ASSERT_EQ(run.exitCode, kExitComplete) << run.err.toStdString();
    const Report report = GetParam().read(run.out);
    const std::vector<int> sizes = {256, 65280, 1024};
    ASSERT_EQ(report.runs.size(), 9u);
    for (size_t index = 0; index < report.runs.size(); ++index) {
        ExpectCompleteRun(report.runs[index], sizes[index / 3], int(index % 3) + 1, 50);
    }
    ASSERT_EQ(report.summary.size(), sizes.size());
    for (size_t index = 0; index < sizes.size(); ++index) {
        const SummaryFigures &summary = report.summary[index];
        std::vector<double> rates;
        for (size_t repeat = 0; repeat < 3; ++repeat) {
            rates.push_back(report.runs[index * 3 + repeat].rate);
        }
        std::sort(rates.begin(), rates.end());
        EXPECT_EQ(summary.size, sizes[index]);
        EXPECT_EQ(summary.runs, 3);
        EXPECT_DOUBLE_EQ(summary.min, rates[0]);
        EXPECT_DOUBLE_EQ(summary.median, rates[1]);
        EXPECT_DOUBLE_EQ(summary.max, rates[2]);
    }
}

TEST_P(CliFormatTest, UnpluggedDeviceEndsTheMeasurementWithItsPartialFigures) {
    const CliRun run = RunCli({"--sweep", "--repeat", "2", "--format", GetParam().format},
                              {{"BRENVIK_SIM_FAULT", "unplug:10"}});
    EXPECT_EQ(run.exitCode, kExitTransferFailed);
    const Report report = GetParam().read(run.out);
    ASSERT_EQ(report.runs.size(), 1u) << run.out.toStdString();
    const RunFigures &failed = report.runs[0];
    EXPECT_TRUE(failed.failed);
    EXPECT_EQ(failed.size, 512);
    EXPECT_EQ(failed.exchangesDone, 10u);
    EXPECT_EQ(failed.bytesReceived, 10u * 512);
    ASSERT_TRUE(failed.latency.has_value());
    // A summary counts completed runs only.
    EXPECT_TRUE(report.summary.empty());
    EXPECT_TRUE(run.err.contains("transfer failed after 10 exchanges")) << run.err.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Formats, CliFormatTest,
                         testing::Values(FormatCase{"csv", FromCsv}, FormatCase{"json", FromJson}),
                         [](const testing::TestParamInfo<FormatCase> &info) {
                             return std::string(info.param.format);
                         });

TEST(CliText, PrintsTheWindowLineThenTheRunsFigures) {
    const CliRun run = RunCli({"--size", "1024", "--repeat", "2", "--exchanges", "100"});
    ASSERT_EQ(run.exitCode, kExitComplete) << run.err.toStdString();
    const QStringList lines = run.out.split('\n');
    ASSERT_EQ(lines.size(), 6) << run.out.toStdString(); // two runs, a summary, the last break
    for (int repeat = 1; repeat <= 2; ++repeat) {
        const QString resultLine = lines[(repeat - 1) * 2];
        EXPECT_TRUE(resultLine.startsWith("send: 6400,recived: 102400,speed: "));
        EXPECT_TRUE(resultLine.endsWith(" MB/s ")) << resultLine.toStdString();
        EXPECT_TRUE(lines[(repeat - 1) * 2 + 1].startsWith(
            QString("size 1024, repeat %1: 100 exchanges in ").arg(repeat)));
        EXPECT_TRUE(lines[(repeat - 1) * 2 + 1].contains(" latency us mean "));
    }
    EXPECT_TRUE(lines[4].startsWith("size 1024, 2 runs: rate MB/s min ")) << lines[4].toStdString();
    EXPECT_TRUE(lines[5].isEmpty());
}

TEST(CliText, FailedRunSaysSoAfterItsFigures) {
    const CliRun run = RunCli({"--exchanges", "100"}, {{"BRENVIK_SIM_FAULT", "stall:3"}});
    EXPECT_EQ(run.exitCode, kExitTransferFailed);
    const QStringList lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 2) << run.out.toStdString();
    EXPECT_TRUE(lines[0].startsWith("send: 256,recived: 1536,speed: ")) << lines[0].toStdString();
    EXPECT_TRUE(lines[1].startsWith("size 512, repeat 1: 3 exchanges in "));
    EXPECT_TRUE(lines[1].contains(", failed: ")) << lines[1].toStdString();
}

struct RefusalCase {
    const char *name;
    QStringList arguments;
    const char *named; // what the message must name
    Variables variables;
};

void PrintTo(const RefusalCase &refusal, std::ostream *out) {
    *out << refusal.name;
}

class CliRefusalTest : public testing::TestWithParam<RefusalCase> {};

TEST_P(CliRefusalTest, IsAUsageErrorAndRunsNothing) {
    const CliRun run = RunCli(GetParam().arguments, GetParam().variables);
    EXPECT_EQ(run.exitCode, kExitUsage);
    EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
    EXPECT_TRUE(run.err.contains(GetParam().named)) << run.err.toStdString();
    // The discovery logs every path it scans; none was scanned.
    EXPECT_FALSE(run.err.contains("Device path")) << run.err.toStdString();
}

const char kSizeRule[] = "a positive multiple of 256 up to 65280";

INSTANTIATE_TEST_SUITE_P(
    Values, CliRefusalTest,
    testing::Values(
        RefusalCase{"SizeNotAMultiple", {"--size", "300"}, "\"300\": a size must be", {}},
        RefusalCase{"SizeZero", {"--size", "0"}, kSizeRule, {}},
        RefusalCase{"SizeAboveByteOne", {"--size", "65536"}, "\"65536\"", {}},
        RefusalCase{"SizeNotANumber", {"--size", "abc"}, "\"abc\"", {}},
        RefusalCase{"SizeNegative", {"--size", "-256"}, "\"-256\"", {}},
        RefusalCase{"SizeEmptyListItem", {"--size", "512,,1024"}, "\"\"", {}},
        RefusalCase{"SizeWithSweep", {"--size", "512", "--sweep"}, "exclude each other", {}},
        RefusalCase{"ExchangesZero", {"--exchanges", "0"}, "--exchanges \"0\"", {}},
        RefusalCase{"RepeatSigned", {"--repeat", "+2"}, "--repeat \"+2\"", {}},
        RefusalCase{"TimeoutZero", {"--timeout", "0"}, "--timeout \"0\"", {}},
        RefusalCase{"FormatUnknown", {"--format", "xml"}, "\"xml\"", {}},
        RefusalCase{"DeviceEmpty", {"--device", ""}, "--device", {}},
        RefusalCase{"OptionUnknown", {"--fast"}, "fast", {}},
        RefusalCase{"BackendUnknown", {"--backend", "usbip"}, "\"usbip\"", {}},
        RefusalCase{"BackendVariableUnknown",
                    {},
                    "BRENVIK_USB_BACKEND",
                    {{"BRENVIK_USB_BACKEND", "usbip"}}},
        RefusalCase{"SimulatedDevicesVariableBad",
                    {},
                    "BRENVIK_SIM_DEVICES",
                    {{"BRENVIK_SIM_DEVICES", "many"}}}),
    [](const testing::TestParamInfo<RefusalCase> &info) { return std::string(info.param.name); });

TEST(CliDevices, ListShowsEachDeviceWithItsSpeedAndPipes) {
    const CliRun run =
        RunCli({"--list"}, {{"BRENVIK_SIM_DEVICES", "2"}, {"BRENVIK_SIM_SPEED", "full"}});
    ASSERT_EQ(run.exitCode, kExitComplete) << run.err.toStdString();
    const QStringList lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 2) << run.out.toStdString();
    for (int index = 0; index < 2; ++index) {
        const QStringList fields = lines[index].split('\t');
        ASSERT_EQ(fields.size(), 5) << lines[index].toStdString();
        EXPECT_EQ(fields[0], QString::number(index));
        EXPECT_TRUE(fields[1].contains(QString("#%1#{").arg(index))) << fields[1].toStdString();
        EXPECT_EQ(fields.mid(2), QStringList({"full", "0x81", "0x01"}));
    }
}

TEST(CliDevices, ListAsJsonHasOneObjectPerDevice) {
    const CliRun run = RunCli({"--list", "--format", "json"}, {{"BRENVIK_SIM_DEVICES", "3"}});
    ASSERT_EQ(run.exitCode, kExitComplete);
    const QJsonArray devices = QJsonDocument::fromJson(run.out.toUtf8())["devices"].toArray();
    ASSERT_EQ(devices.size(), 3) << run.out.toStdString();
    EXPECT_EQ(devices[2]["index"].toInt(), 2);
    EXPECT_EQ(devices[2]["speed"].toString(), "high");
}

TEST(CliDevices, ListOfNoDevicesIsEmpty) {
    const CliRun run = RunCli({"--list"}, {{"BRENVIK_SIM_DEVICES", "0"}});
    EXPECT_EQ(run.exitCode, kExitComplete);
    EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
}

TEST(CliDevices, NoDeviceExitsWithTwoAndRunsNothing) {
    const CliRun run = RunCli({"--sweep", "--format", "json"}, {{"BRENVIK_SIM_DEVICES", "0"}});
    EXPECT_EQ(run.exitCode, kExitNoDevice);
    EXPECT_TRUE(FromJson(run.out).runs.empty());
    EXPECT_TRUE(run.err.contains("no device could be opened")) << run.err.toStdString();
}

QString ListedPath(int index) {
    const CliRun list = RunCli({"--list"}, {{"BRENVIK_SIM_DEVICES", "2"}});
    return Lines(list.out).value(index).split('\t').value(1);
}

TEST(CliDevices, DeviceIsSelectedByIndexOrByPathInAnyCase) {
    const QString second = ListedPath(1);
    ASSERT_FALSE(second.isEmpty());
    struct Case {
        QString device;
        int exitCode;
    };
    const Case cases[] = {{"0", kExitComplete},
                          {"1", kExitComplete},
                          {"2", kExitNoDevice},
                          {second, kExitComplete},
                          {second.toUpper(), kExitComplete},
                          {second + "x", kExitNoDevice}};
    for (const Case &selection : cases) {
        const CliRun run = RunCli({"--device", selection.device, "--exchanges", "10"},
                                  {{"BRENVIK_SIM_DEVICES", "2"}});
        EXPECT_EQ(run.exitCode, selection.exitCode) << selection.device.toStdString() << "\n"
                                                    << run.err.toStdString();
    }
}

TEST(CliTimeout, BoundsEachTransfer) {
    // The device stops answering after 5 exchanges; at the default of 1000 ms the read alone
    // would take a second.
    const CliRun run =
        RunCli({"--timeout", "1", "--format", "json"}, {{"BRENVIK_SIM_FAULT", "silent:5"}});
    EXPECT_EQ(run.exitCode, kExitTransferFailed);
    const Report report = FromJson(run.out);
    ASSERT_EQ(report.runs.size(), 1u);
    EXPECT_EQ(report.runs[0].exchangesDone, 5u);
    EXPECT_LT(report.runs[0].elapsedSeconds, 1.0);
}

TEST(CliUsage, HelpAndVersionGoToStandardOutput) {
    const CliRun help = RunCli({"--help"});
    EXPECT_EQ(help.exitCode, kExitComplete);
    EXPECT_TRUE(help.out.contains("--sweep"));
    EXPECT_TRUE(help.out.contains(kRunColumns.join(',').left(40))) << help.out.toStdString();
    const CliRun version = RunCli({"--version"});
    EXPECT_EQ(version.exitCode, kExitComplete);
    EXPECT_TRUE(version.out.startsWith("brenvik-cli ")) << version.out.toStdString();
}

std::vector<std::chrono::nanoseconds> Microseconds(std::initializer_list<int> values) {
    std::vector<std::chrono::nanoseconds> durations;
    for (int value : values) {
        durations.push_back(std::chrono::microseconds(value));
    }
    return durations;
}

TEST(CliLatency, PercentilesAreByNearestRank) {
    std::vector<std::chrono::nanoseconds> hundred;
    for (int value = 100; value >= 1; --value) {
        hundred.push_back(std::chrono::microseconds(value));
    }
    struct Case {
        std::vector<std::chrono::nanoseconds> durations;
        double mean, p50, p99, max;
    };
    const Case cases[] = {
        {Microseconds({7}), 7, 7, 7, 7},
        {Microseconds({4, 2}), 3, 2, 4, 4},
        {Microseconds({5, 1, 3}), 3, 3, 5, 5},
        {hundred, 50.5, 50, 99, 100},
    };
    for (Case item : cases) {
        const LatencyFigures figures =
            SummarizeLatency(item.durations.data(), item.durations.size());
        SCOPED_TRACE(testing::Message() << item.durations.size() << " durations");
        EXPECT_TRUE(figures.present);
        EXPECT_DOUBLE_EQ(figures.meanUs, item.mean);
        EXPECT_DOUBLE_EQ(figures.p50Us, item.p50);
        EXPECT_DOUBLE_EQ(figures.p99Us, item.p99);
        EXPECT_DOUBLE_EQ(figures.maxUs, item.max);
    }
    EXPECT_FALSE(SummarizeLatency(nullptr, 0).present);
}

TEST(CliLatency, OnlyTheExchangesDoneCount) {
    // Entries past the count are what an earlier, longer run left in the array.
    std::vector<std::chrono::nanoseconds> durations = Microseconds({2, 4, 1000, 1000});
    const LatencyFigures figures = SummarizeLatency(durations.data(), 2);
    EXPECT_DOUBLE_EQ(figures.maxUs, 4);
    EXPECT_DOUBLE_EQ(figures.meanUs, 3);
}

RunRecord Record(int size, double rate, bool failed = false) {
    RunRecord record;
    record.size = size;
    record.result.megabytesPerSecond = rate;
    record.result.failed = failed;
    return record;
}

TEST(CliRates, SummaryPerSizeOverCompletedRunsInTheOrderRun) {
    const std::vector<RateSummary> summaries =
        SummarizeRates({Record(1024, 8), Record(512, 3), Record(1024, 2), Record(512, 1),
                        Record(1024, 4), Record(1024, 6), Record(512, 100, true)});
    ASSERT_EQ(summaries.size(), 2u);
    EXPECT_EQ(summaries[0].size, 1024);
    EXPECT_EQ(summaries[0].runs, 4u);
    EXPECT_DOUBLE_EQ(summaries[0].minMegabytesPerSecond, 2);
    EXPECT_DOUBLE_EQ(summaries[0].medianMegabytesPerSecond, 5); // mean of the middle two
    EXPECT_DOUBLE_EQ(summaries[0].maxMegabytesPerSecond, 8);
    EXPECT_EQ(summaries[1].size, 512);
    EXPECT_EQ(summaries[1].runs, 2u);
    EXPECT_DOUBLE_EQ(summaries[1].maxMegabytesPerSecond, 3);
    EXPECT_TRUE(SummarizeRates({Record(512, 1, true)}).empty());
}

} // namespace
