// brenvik-cli as scripts use it: a process on the simulated device without bus timing, judged by
// its exit status and what it prints.
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <cmath>
#include <csignal>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <vector>
#ifndef _WIN32
#include <signal.h>
#endif

#ifndef _WIN32
#include <sys/stat.h>
#endif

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
constexpr int kExitBelowBaseline = 3;
constexpr int kExitUsage = 64;
constexpr int kExitOutputFailed = 74;
constexpr uint64_t kCommandBytes = 64;
const std::vector<int> kSweep = {512, 1024, 2048, 4096, 8192, 10240};
const char kFirstSimulatedPath[] =
    "\\\\?\\sim#vid_1209&pid_0001#0#{12345678-abcd-1234-abcd-fedcba987654}";

struct CliRun {
    int exitCode = -1;
    QString out;
    QString err;
};

using Variables = std::map<QString, QString>;

// The simulated bus's own timing, so that the speeds differ as on real buses.
const Variables kBusTiming = {{"BRENVIK_SIM_TIMING", "bus"}};

// The simulated device without bus timing, unless `variables` say otherwise.
QProcessEnvironment CliEnvironment(const Variables &variables) {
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
    return environment;
}

CliRun RunCli(const QStringList &arguments, const Variables &variables = {},
              const QString &outputFile = QString()) {
    QProcess process;
    process.setProcessEnvironment(CliEnvironment(variables));
    if (!outputFile.isEmpty()) {
        process.setStandardOutputFile(outputFile);
    }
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
    int queue = 0;
    QString check;
    // Empty or absent unless the run failed.
    QString failureClass;
    std::optional<uint64_t> failureExchange;
    QString failureOperation;
    std::optional<uint64_t> failureError;
    QString failureErrorName;
    std::optional<double> failureWait;
    std::optional<std::vector<double>> interval; // mean, p50, p99, max
    double rateBytes = -1;                       // rate_bytes_s, full precision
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

const QStringList kRunColumns = {"size",
                                 "repeat",
                                 "exchanges_done",
                                 "bytes_sent",
                                 "bytes_received",
                                 "elapsed_s",
                                 "rate_mb_s",
                                 "latency_mean_us",
                                 "latency_p50_us",
                                 "latency_p99_us",
                                 "latency_max_us",
                                 "failed",
                                 "failure_class",
                                 "failure_exchange",
                                 "failure_operation",
                                 "failure_error",
                                 "failure_error_name"};
// After the metadata columns, so that the earlier columns keep their places.
const QStringList kLaterRunColumns = {"failure_wait_s", "interval_mean_us", "interval_p50_us",
                                      "interval_p99_us", "interval_max_us"};

std::optional<uint64_t> CountCell(const QString &cell) {
    return cell.isEmpty() ? std::nullopt : std::optional<uint64_t>(cell.toULongLong());
}

std::optional<uint64_t> CountField(const QJsonValue &value) {
    return value.isNull() ? std::nullopt : std::optional<uint64_t>(uint64_t(value.toDouble()));
}
const QStringList kSummaryColumns = {"size", "runs", "rate_min_mb_s", "rate_median_mb_s",
                                     "rate_max_mb_s"};
// Columns added since, after the metadata, so that the others keep their positions.
const QStringList kRunColumnsAdded = QStringList{"rate_bytes_s"} + kLaterRunColumns +
                                     QStringList{"longest_gap_start_s",
                                                 "longest_gap_s",
                                                 "gaps",
                                                 "cpu_user_s",
                                                 "cpu_system_s",
                                                 "cpu_user_s_per_mb",
                                                 "cpu_system_s_per_mb",
                                                 "cpu_user_us_per_exchange",
                                                 "cpu_system_us_per_exchange",
                                                 "failures_total",
                                                 "failures_per_class",
                                                 "longest_without_failure_s"};
const QStringList kSummaryColumnsAdded = {"rate_min_bytes_s", "rate_median_bytes_s",
                                          "rate_max_bytes_s"};

// One line of csv, with quoted cells as the writer quotes them.
QStringList CsvCells(const QString &line) {
    QStringList cells;
    QString cell;
    bool quoted = false;
    for (int index = 0; index < line.size(); ++index) {
        const QChar character = line[index];
        if (quoted && character == '"' && index + 1 < line.size() && line[index + 1] == '"') {
            cell += '"';
            ++index;
        } else if (character == '"') {
            quoted = !quoted;
        } else if (character == ',' && !quoted) {
            cells << cell;
            cell.clear();
        } else {
            cell += character;
        }
    }
    return cells << cell;
}

// The metadata columns follow the run columns, named by their json path.
const QStringList kMetadataColumns = {"tool.name",
                                      "tool.version",
                                      "started_at",
                                      "host.os",
                                      "host.kernel",
                                      "host.backend",
                                      "device.path",
                                      "device.vid_pid",
                                      "device.speed",
                                      "device.pipes.in.id",
                                      "device.pipes.in.max_packet_size",
                                      "device.pipes.out.id",
                                      "device.pipes.out.max_packet_size",
                                      "settings.sizes",
                                      "settings.exchanges",
                                      "settings.repeat",
                                      "settings.timeout_ms",
                                      "settings.queue",
                                      "settings.check",
                                      "settings.device",
                                      "settings.environment",
                                      "settings.raw_io",
                                      "settings.mode",
                                      "settings.protocol"};

// Rows of a csv table as column name to cell; the header must be `leading`, the metadata
// columns and `trailing`.
std::vector<std::map<QString, QString>> CsvRows(const QString &text, const QStringList &leading,
                                                const QStringList &trailing = {}) {
    // One table per stream: a blank line would start a second one.
    EXPECT_FALSE(text.contains("\n\n")) << text.toStdString();
    const QStringList lines = Lines(text);
    const QStringList header = CsvCells(lines.value(0));
    EXPECT_EQ(header, leading + kMetadataColumns + trailing);
    std::vector<std::map<QString, QString>> rows;
    for (const QString &line : lines.mid(1)) {
        const QStringList cells = CsvCells(line);
        EXPECT_EQ(cells.size(), header.size()) << line.toStdString();
        std::map<QString, QString> row;
        for (int index = 0; index < std::min(cells.size(), header.size()); ++index) {
            row[header[index]] = cells[index];
        }
        rows.push_back(row);
    }
    return rows;
}

Report FromCsv(const QString &text) {
    Report report;
    for (std::map<QString, QString> &cells : CsvRows(text, kRunColumns, kRunColumnsAdded)) {
        RunFigures run{cells["size"].toInt(),
                       cells["repeat"].toInt(),
                       cells["exchanges_done"].toULongLong(),
                       cells["bytes_sent"].toULongLong(),
                       cells["bytes_received"].toULongLong(),
                       cells["elapsed_s"].toDouble(),
                       cells["rate_mb_s"].toDouble(),
                       std::nullopt,
                       cells["failed"] == "1",
                       cells["settings.queue"].toInt(),
                       cells["settings.check"],
                       cells["failure_class"],
                       CountCell(cells["failure_exchange"]),
                       cells["failure_operation"],
                       CountCell(cells["failure_error"]),
                       cells["failure_error_name"],
                       std::nullopt,
                       std::nullopt};
        if (!cells["latency_mean_us"].isEmpty()) {
            run.latency = std::vector<double>{
                cells["latency_mean_us"].toDouble(), cells["latency_p50_us"].toDouble(),
                cells["latency_p99_us"].toDouble(), cells["latency_max_us"].toDouble()};
        }
        run.rateBytes = cells["rate_bytes_s"].toDouble();
        if (!cells["interval_mean_us"].isEmpty()) {
            run.interval = std::vector<double>{
                cells["interval_mean_us"].toDouble(), cells["interval_p50_us"].toDouble(),
                cells["interval_p99_us"].toDouble(), cells["interval_max_us"].toDouble()};
        }
        if (!cells["failure_wait_s"].isEmpty()) {
            run.failureWait = cells["failure_wait_s"].toDouble();
        }
        report.runs.push_back(run);
    }
    return report;
}

std::vector<SummaryFigures> SummaryFromCsv(const QString &text) {
    std::vector<SummaryFigures> summary;
    for (std::map<QString, QString> &cells : CsvRows(text, kSummaryColumns, kSummaryColumnsAdded)) {
        summary.push_back({cells["size"].toInt(), cells["runs"].toInt(),
                           cells["rate_min_mb_s"].toDouble(), cells["rate_median_mb_s"].toDouble(),
                           cells["rate_max_mb_s"].toDouble()});
    }
    return summary;
}

QString ReadText(const QString &file) {
    QFile input(file);
    EXPECT_TRUE(input.open(QIODevice::ReadOnly)) << file.toStdString();
    return QString::fromUtf8(input.readAll());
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
        QStringList keys = kRunColumns + kRunColumnsAdded;
        keys << "failure_message"
             << "timeline";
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
                       object["failed"].toBool(),
                       root["settings"]["queue"].toInt(),
                       root["settings"]["check"].toString(),
                       object["failure_class"].toString(),
                       CountField(object["failure_exchange"]),
                       object["failure_operation"].toString(),
                       CountField(object["failure_error"]),
                       object["failure_error_name"].toString(),
                       std::nullopt,
                       std::nullopt};
        EXPECT_EQ(object["failure_message"].isString(), run.failed);
        EXPECT_EQ(object["failure_class"].isString(), run.failed);
        EXPECT_EQ(object["failure_wait_s"].isDouble(), run.failed);
        if (!object["latency_mean_us"].isNull()) {
            run.latency = std::vector<double>{
                object["latency_mean_us"].toDouble(), object["latency_p50_us"].toDouble(),
                object["latency_p99_us"].toDouble(), object["latency_max_us"].toDouble()};
        }
        run.rateBytes = object["rate_bytes_s"].toDouble();
        if (!object["interval_mean_us"].isNull()) {
            run.interval = std::vector<double>{
                object["interval_mean_us"].toDouble(), object["interval_p50_us"].toDouble(),
                object["interval_p99_us"].toDouble(), object["interval_max_us"].toDouble()};
        }
        if (run.failed) {
            run.failureWait = object["failure_wait_s"].toDouble();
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
    // The rounded rate and the full-precision one agree to the rounding (text has only the first).
    if (run.rateBytes >= 0) {
        EXPECT_NEAR(run.rateBytes / 1048576, run.rate, 0.0005 + 1e-9 * run.rate);
    }
    EXPECT_FALSE(run.failureWait.has_value());
    for (const auto &figures : {run.latency, run.interval}) {
        ASSERT_TRUE(figures.has_value());
        const std::vector<double> &times = *figures;
        EXPECT_LE(times[1], times[2]);
        EXPECT_LE(times[2], times[3]);
        EXPECT_LE(times[0], times[3]);
    }
}

// "mean A p50 B p99 C max D" as the text line shows latencies and intervals; "none" has none.
std::optional<std::vector<double>> TextTimes(const QString &text) {
    const QRegularExpression pattern(R"(^mean (\S+) p50 (\S+) p99 (\S+) max (\S+)$)");
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    return std::vector<double>{match.captured(1).toDouble(), match.captured(2).toDouble(),
                               match.captured(3).toDouble(), match.captured(4).toDouble()};
}

// The device line, each run's two lines, the window's and its own, the summary lines and the
// advice.
Report FromText(const QString &text) {
    const QRegularExpression windowLine(R"(^send: (\d+),recived: (\d+),speed: (\S+) MB/s $)");
    const QRegularExpression runLine(
        R"(^size (\d+), repeat (\d+)(?:, queue \d+)?: (\d+) exchanges in (\S+) s, latency us )"
        R"((.+?), interval us (.+?)(?:, failed after waiting (\S+) s: ([a-z-]+) at exchange )"
        R"((\d+).*)?$)");
    const QRegularExpression summaryLine(
        R"(^size (\d+), (\d+) runs: rate MB/s min (\S+) median (\S+) max (\S+)$)");
    Report report;
    RunFigures run;
    for (const QString &line : Lines(text)) {
        const QRegularExpressionMatch window = windowLine.match(line);
        const QRegularExpressionMatch own = runLine.match(line);
        const QRegularExpressionMatch summary = summaryLine.match(line);
        if (line.startsWith("device ") || line.startsWith("advice: ")) {
            continue; // the device, named once before the runs, and the advice after them
        }
        if (line.contains(QRegularExpression("^size \\d+, repeat \\d+: host CPU s user "))) {
            continue; // what the host spent on the run before
        }
        if (window.hasMatch()) {
            run = RunFigures();
            run.bytesSent = window.captured(1).toULongLong();
            run.bytesReceived = window.captured(2).toULongLong();
            run.rate = window.captured(3).toDouble();
        } else if (own.hasMatch()) {
            run.size = own.captured(1).toInt();
            run.repeat = own.captured(2).toInt();
            run.exchangesDone = own.captured(3).toULongLong();
            run.elapsedSeconds = own.captured(4).toDouble();
            run.latency = TextTimes(own.captured(5));
            run.interval = TextTimes(own.captured(6));
            run.failed = !own.captured(7).isEmpty();
            if (run.failed) {
                run.failureWait = own.captured(7).toDouble();
                run.failureClass = own.captured(8);
                run.failureExchange = own.captured(9).toULongLong();
            }
            report.runs.push_back(run);
        } else {
            EXPECT_TRUE(summary.hasMatch()) << line.toStdString();
            report.summary.push_back({summary.captured(1).toInt(), summary.captured(2).toInt(),
                                      summary.captured(3).toDouble(),
                                      summary.captured(4).toDouble(),
                                      summary.captured(5).toDouble()});
        }
    }
    return report;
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
    // Standard output is the results' alone, and without --verbose standard error holds none of
    // the USB layer's lines and log either.
    for (const char *layerText : {"Endpoint index", "Device path", "Device speed", "找到设备"}) {
        EXPECT_FALSE(run.out.contains(layerText)) << run.out.toStdString();
        EXPECT_FALSE(run.err.contains(layerText)) << run.err.toStdString();
    }
    // Progress is for terminals only.
    EXPECT_FALSE(run.err.contains("/1000 exchanges")) << run.err.toStdString();
}

TEST_P(CliFormatTest, RepeatRunsEachSizeAndSummarizesItsRates) {
    QTemporaryDir directory;
    const QString summaryFile = directory.filePath("summary.csv");
    const CliRun run =
        RunCli({"--size", "256,65280", "--size", "1024", "--repeat", "3", "--exchanges", "50",
                "--format", GetParam().format, "--summary", summaryFile});
    ASSERT_EQ(run.exitCode, kExitComplete) << run.err.toStdString();
    Report report = GetParam().read(run.out);
    // The summary file has the same figures whatever the format; csv has them only there.
    const std::vector<SummaryFigures> fromFile = SummaryFromCsv(ReadText(summaryFile));
    if (report.summary.empty()) {
        report.summary = fromFile;
    }
    ASSERT_EQ(fromFile.size(), report.summary.size());
    for (size_t index = 0; index < fromFile.size(); ++index) {
        EXPECT_EQ(fromFile[index].size, report.summary[index].size);
        EXPECT_DOUBLE_EQ(fromFile[index].median, report.summary[index].median);
    }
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
    EXPECT_TRUE(run.err.contains("failed after 10 exchanges")) << run.err.toStdString();
}

TEST_P(CliFormatTest, QueuedRunsReportTheSameFiguresWithTheirSettings) {
    const CliRun run =
        RunCli({"--size", "512,65280", "--queue", "8", "--check", "pattern", "--repeat", "2",
                "--exchanges", "300", "--format", GetParam().format});
    ASSERT_EQ(run.exitCode, kExitComplete) << run.err.toStdString();
    const Report report = GetParam().read(run.out);
    ASSERT_EQ(report.runs.size(), 4u);
    for (size_t index = 0; index < report.runs.size(); ++index) {
        const RunFigures &figures = report.runs[index];
        ExpectCompleteRun(figures, index < 2 ? 512 : 65280, int(index % 2) + 1, 300);
        EXPECT_EQ(figures.queue, 8);
        EXPECT_EQ(figures.check, "pattern");
        EXPECT_TRUE(figures.failureClass.isEmpty());
        EXPECT_FALSE(figures.failureExchange.has_value());
    }
}

struct FailureFieldsCase {
    const char *fault;
    QStringList arguments;
    uint64_t exchangesDone;
    const char *failureClass;
    const char *operation;
    std::optional<uint64_t> error;
    const char *errorName;
};

// What each failure shows in its fields; the failing exchange is the one after those done.
TEST_P(CliFormatTest, FailureFieldsSayWhatHappened) {
    const FailureFieldsCase cases[] = {
        {"stall:3", {}, 3, "stall", "reply-read", 31, "ERROR_GEN_FAILURE"},
        {"stall:3", {"--queue", "4"}, 3, "stall", "reply-read", 31, "ERROR_GEN_FAILURE"},
        {"unplug:10", {}, 10, "device-gone", "command-write", 1167, "ERROR_DEVICE_NOT_CONNECTED"},
        // The command of exchange 11 is still in flight when the device goes.
        {"unplug:10",
         {"--queue", "8"},
         10,
         "device-gone",
         "command-write",
         1167,
         "ERROR_DEVICE_NOT_CONNECTED"},
        {"silent:5",
         {"--timeout", "1", "--queue", "2"},
         5,
         "timeout",
         "reply-read",
         121,
         "ERROR_SEM_TIMEOUT"},
        {"short:7", {"--queue", "3"}, 7, "short-reply", "reply-read", std::nullopt, ""},
        {"corrupt:2", {"--check", "pattern"}, 2, "data-mismatch", "reply-read", std::nullopt, ""},
    };
    for (const FailureFieldsCase &c : cases) {
        SCOPED_TRACE(testing::Message() << c.fault << " " << c.arguments.join(' ').toStdString());
        const CliRun run =
            RunCli(QStringList{"--exchanges", "50", "--format", GetParam().format} + c.arguments,
                   {{"BRENVIK_SIM_FAULT", c.fault}});
        EXPECT_EQ(run.exitCode, kExitTransferFailed);
        const Report report = GetParam().read(run.out);
        ASSERT_EQ(report.runs.size(), 1u) << run.out.toStdString();
        const RunFigures &failed = report.runs[0];
        EXPECT_TRUE(failed.failed);
        EXPECT_EQ(failed.exchangesDone, c.exchangesDone);
        EXPECT_EQ(failed.failureClass, c.failureClass);
        EXPECT_EQ(failed.failureExchange, c.exchangesDone + 1);
        EXPECT_EQ(failed.failureOperation, c.operation);
        EXPECT_EQ(failed.failureError, c.error);
        EXPECT_EQ(failed.failureErrorName, c.errorName);
    }
}

// The device ran at its pace until it went silent: the rate is that pace, and the read that
// waited for its time-out has its own figure.
TEST_P(CliFormatTest, AFailedRunsRateCoversItsCompletedExchangesAndItsWaitStandsApart) {
    const QStringList arguments = {"--size",    "4096", "--exchanges", "20",
                                   "--timeout", "300",  "--format",    GetParam().format};
    const CliRun healthy = RunCli(arguments, kBusTiming);
    ASSERT_EQ(healthy.exitCode, kExitComplete) << healthy.err.toStdString();
    Variables silent = kBusTiming;
    silent["BRENVIK_SIM_FAULT"] = "silent:5";
    const CliRun failed = RunCli(arguments, silent);
    EXPECT_EQ(failed.exitCode, kExitTransferFailed);
    const std::vector<RunFigures> healthyRuns = GetParam().read(healthy.out).runs;
    const std::vector<RunFigures> failedRuns = GetParam().read(failed.out).runs;
    ASSERT_EQ(healthyRuns.size(), 1u);
    ASSERT_EQ(failedRuns.size(), 1u);
    const RunFigures &run = failedRuns[0];
    EXPECT_EQ(run.exchangesDone, 5u);
    // Within 10 % on a quiet machine. The bounds leave room for a loaded one, while a rate or
    // an elapsed time that took the 300 ms wait in (a fiftieth of the healthy rate) still fails.
    EXPECT_GT(run.rate, healthyRuns[0].rate * 0.25);
    EXPECT_LT(run.elapsedSeconds, 0.15);
    ASSERT_TRUE(run.failureWait.has_value());
    EXPECT_GE(*run.failureWait, 0.299);
    EXPECT_LT(*run.failureWait, 0.9);
}

// Latency runs from an exchange's submission to its reply, in both loops; the interval from one
// reply to the next is what a queue shortens.
TEST_P(CliFormatTest, QueuedAndSynchronousLatenciesCompareAndIntervalsStandBesideThem) {
    const QStringList arguments = {"--size", "4096",     "--exchanges",
                                   "400",    "--format", GetParam().format};
    const CliRun synchronous = RunCli(arguments, kBusTiming);
    const CliRun queued = RunCli(arguments + QStringList{"--queue", "8"}, kBusTiming);
    ASSERT_EQ(synchronous.exitCode, kExitComplete) << synchronous.err.toStdString();
    ASSERT_EQ(queued.exitCode, kExitComplete) << queued.err.toStdString();
    const std::vector<RunFigures> one = GetParam().read(synchronous.out).runs;
    const std::vector<RunFigures> eight = GetParam().read(queued.out).runs;
    ASSERT_EQ(one.size(), 1u);
    ASSERT_EQ(eight.size(), 1u);
    ExpectCompleteRun(one[0], 4096, 1, 400);
    ExpectCompleteRun(eight[0], 4096, 1, 400);
    const std::vector<double> &latency = *one[0].latency;
    const std::vector<double> &queuedLatency = *eight[0].latency;
    const std::vector<double> &queuedInterval = *eight[0].interval;
    // One at a time, an exchange's reply comes the moment after the one before.
    EXPECT_EQ(*one[0].interval, latency);
    EXPECT_GE(queuedLatency[1], latency[1]);
    EXPECT_GE(queuedLatency[0], latency[0]);
    // Eight share the bus: each waits behind the others, and replies come closer together.
    EXPECT_LT(queuedInterval[1] * 4, queuedLatency[1]);
    EXPECT_LT(queuedInterval[1], latency[1]);
    // The intervals add up to the run's time.
    EXPECT_NEAR(queuedInterval[0] * 400, eight[0].elapsedSeconds * 1e6,
                eight[0].elapsedSeconds * 1e6 * 0.001);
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
    // The device once, two runs of three lines (the window's, its figures, the host's CPU
    // time), a summary, the last break.
    ASSERT_EQ(lines.size(), 9) << run.out.toStdString();
    EXPECT_EQ(lines[0], QString("device 1209:0001, high speed: ") + kFirstSimulatedPath);
    for (int repeat = 1; repeat <= 2; ++repeat) {
        const QString resultLine = lines[(repeat - 1) * 3 + 1];
        EXPECT_TRUE(resultLine.startsWith("send: 6400,recived: 102400,speed: "));
        EXPECT_TRUE(resultLine.endsWith(" MB/s ")) << resultLine.toStdString();
        EXPECT_TRUE(lines[(repeat - 1) * 3 + 2].startsWith(
            QString("size 1024, repeat %1: 100 exchanges in ").arg(repeat)));
        EXPECT_TRUE(lines[(repeat - 1) * 3 + 2].contains(" latency us mean "));
        EXPECT_TRUE(lines[(repeat - 1) * 3 + 2].contains(", interval us mean "));
        EXPECT_TRUE(
            QRegularExpression(QString("^size 1024, repeat %1: host CPU s user \\d+\\.\\d{6} "
                                       "system \\d+\\.\\d{6}, s per MB user \\S+ "
                                       "system \\S+, us per exchange user \\S+ system \\S+$")
                                   .arg(repeat))
                .match(lines[(repeat - 1) * 3 + 3])
                .hasMatch())
            << lines[(repeat - 1) * 3 + 3].toStdString();
    }
    EXPECT_TRUE(lines[7].startsWith("size 1024, 2 runs: rate MB/s min ")) << lines[7].toStdString();
    EXPECT_TRUE(lines[8].isEmpty());
    // The device line is a result: standard error stays empty.
    EXPECT_TRUE(run.err.isEmpty()) << run.err.toStdString();
    const Report report = FromText(run.out);
    ASSERT_EQ(report.runs.size(), 2u);
    ExpectCompleteRun(report.runs[0], 1024, 1, 100);
    ExpectCompleteRun(report.runs[1], 1024, 2, 100);
    ASSERT_EQ(report.summary.size(), 1u);
    EXPECT_EQ(report.summary[0].runs, 2);
}

TEST(CliText, NamesTheDeviceAsked) {
    const CliRun run = RunCli({"--device", "1", "--exchanges", "10"},
                              {{"BRENVIK_SIM_DEVICES", "2"}, {"BRENVIK_SIM_SPEED", "full"}});
    ASSERT_EQ(run.exitCode, kExitComplete) << run.err.toStdString();
    EXPECT_EQ(Lines(run.out).value(0),
              "device 1209:0001, full speed: "
              "\\\\?\\sim#vid_1209&pid_0001#1#{12345678-abcd-1234-abcd-fedcba987654}");
}

TEST(CliText, FailedRunSaysSoAfterItsFigures) {
    const CliRun run = RunCli({"--exchanges", "100"}, {{"BRENVIK_SIM_FAULT", "stall:3"}});
    EXPECT_EQ(run.exitCode, kExitTransferFailed);
    const QStringList lines = Lines(run.out);
    // The host's CPU time last.
    ASSERT_EQ(lines.size(), 4) << run.out.toStdString();
    EXPECT_TRUE(lines[0].startsWith("device ")) << lines[0].toStdString();
    EXPECT_TRUE(lines[1].startsWith("send: 256,recived: 1536,speed: ")) << lines[1].toStdString();
    EXPECT_TRUE(lines[2].startsWith("size 512, repeat 1: 3 exchanges in "));
    EXPECT_TRUE(QRegularExpression(", failed after waiting 0\\.\\d{9} s: stall at exchange 4, "
                                   "reply read: error 31 \\(ERROR_GEN_FAILURE\\)$")
                    .match(lines[2])
                    .hasMatch())
        << lines[2].toStdString();
}

TEST(CliText, AShortReplyFailsTheRunAndSaysHowShort) {
    const CliRun run =
        RunCli({"--size", "4096", "--exchanges", "20"}, {{"BRENVIK_SIM_FAULT", "short:5"}});
    EXPECT_EQ(run.exitCode, kExitTransferFailed);
    const char message[] =
        "short-reply at exchange 6, reply read: the reply had 3840 bytes, 4096 were asked for";
    EXPECT_TRUE(run.err.contains(QString("failed after 5 exchanges: ") + message))
        << run.err.toStdString();
    EXPECT_TRUE(run.out.contains(message)) << run.out.toStdString();
    EXPECT_TRUE(Lines(run.out).value(1).startsWith("send: 384,recived: 24320,speed: "))
        << run.out.toStdString();
    // Counted as it came, without a check.
    const CliRun unchecked = RunCli({"--size", "4096", "--exchanges", "20", "--check", "none"},
                                    {{"BRENVIK_SIM_FAULT", "short:5"}});
    EXPECT_EQ(unchecked.exitCode, kExitComplete);
    EXPECT_TRUE(Lines(unchecked.out).value(1).startsWith("send: 1280,recived: 81664,speed: "))
        << unchecked.out.toStdString();
}

TEST(CliText, AQueuedRunNamesItsQueue) {
    const CliRun run = RunCli({"--queue", "16", "--exchanges", "100"});
    ASSERT_EQ(run.exitCode, kExitComplete) << run.err.toStdString();
    const QStringList lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 4) << run.out.toStdString();
    EXPECT_TRUE(lines[0].startsWith("device ")) << lines[0].toStdString();
    EXPECT_TRUE(lines[1].startsWith("send: 6400,recived: 51200,speed: ")) << lines[1].toStdString();
    EXPECT_TRUE(lines[2].startsWith("size 512, repeat 1, queue 16: 100 exchanges in "))
        << lines[2].toStdString();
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

const char kSizeRule[] = "a size must be from 1 to 4194304 bytes";

INSTANTIATE_TEST_SUITE_P(
    Values, CliRefusalTest,
    testing::Values(
        RefusalCase{"SizeZero", {"--size", "0"}, kSizeRule, {}},
        RefusalCase{"SizeAboveTheLargestTransfer", {"--size", "4194305"}, "\"4194305\"", {}},
        RefusalCase{"ModeUnknown", {"--mode", "sink"}, "--mode \"sink\": accepted values", {}},
        RefusalCase{"SizeNotANumber", {"--size", "abc"}, "\"abc\"", {}},
        RefusalCase{"SizeNegative", {"--size", "-256"}, "\"-256\"", {}},
        RefusalCase{"SizeEmptyListItem", {"--size", "512,,1024"}, "\"\"", {}},
        RefusalCase{"SizeWithSweep", {"--size", "512", "--sweep"}, "exclude each other", {}},
        RefusalCase{"ExchangesZero", {"--exchanges", "0"}, "--exchanges \"0\"", {}},
        RefusalCase{"RepeatSigned", {"--repeat", "+2"}, "--repeat \"+2\"", {}},
        RefusalCase{"TimeoutZero", {"--timeout", "0"}, "--timeout \"0\"", {}},
        RefusalCase{"QueueZero",
                    {"--queue", "0"},
                    "--queue \"0\": must be a whole number from 1 to 64",
                    {}},
        RefusalCase{"QueueTooDeep", {"--queue", "65"}, "--queue \"65\"", {}},
        RefusalCase{"CheckUnknown", {"--check", "crc"}, "--check \"crc\": accepted values", {}},
        RefusalCase{"SimulatedFaultUnknown",
                    {},
                    "short:N, corrupt:N",
                    {{"BRENVIK_SIM_FAULT", "garbled:3"}}},
        RefusalCase{"FormatUnknown", {"--format", "xml"}, "\"xml\"", {}},
        RefusalCase{"DurationWithExchanges",
                    {"--duration", "2s", "--exchanges", "10"},
                    "--duration and --exchanges exclude each other",
                    {}},
        RefusalCase{"DurationWithoutUnit", {"--duration", "30"}, "--duration \"30\"", {}},
        RefusalCase{"DurationTooLong", {"--duration", "745h"}, "--duration \"745h\"", {}},
        RefusalCase{"IntervalTooShort",
                    {"--duration", "2s", "--interval", "50ms"},
                    "--interval \"50ms\": must be a whole number with its unit, ms, s, m or h "
                    "(30s, 10m, 24h), from 100 ms",
                    {}},
        RefusalCase{"IntervalAboveDuration",
                    {"--duration", "1s", "--interval", "2s"},
                    "--interval 2 s is longer than --duration 1 s",
                    {}},
        RefusalCase{
            "TimelineWithoutDuration", {"--timeline", "t.csv"}, "--timeline needs --duration", {}},
        RefusalCase{
            "KeepGoingWithoutDuration", {"--keep-going"}, "--keep-going needs --duration", {}},
        RefusalCase{"GapThresholdOutOfRange",
                    {"--duration", "2s", "--gap-threshold", "1.5"},
                    "--gap-threshold \"1.5\"",
                    {}},
        RefusalCase{
            "SimulatedPauseWithoutLength", {}, "pause:N:MS", {{"BRENVIK_SIM_FAULT", "pause:3"}}},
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
                    {{"BRENVIK_SIM_DEVICES", "many"}}},
        RefusalCase{"PlotOfUnknownType", {"--plot", "chart.pdf"}, "end in .svg or .png", {}},
        RefusalCase{"PlotSizeWithoutPlot", {"--plot-size", "800x600"}, "needs --plot", {}},
        RefusalCase{"PlotSizeTooSmall",
                    {"--plot", "a.png", "--plot-size", "20x20"},
                    "--plot-size \"20x20\"",
                    {}},
        RefusalCase{"MinRatioWithoutBaseline", {"--min-ratio", "0.9"}, "needs --baseline", {}},
        RefusalCase{
            "MinRatioZero", {"--baseline", "a.json", "--min-ratio", "0"}, "--min-ratio \"0\"", {}},
        RefusalCase{"BaselineAnyWithoutMinRatio",
                    {"--baseline", "a.json", "--baseline-any"},
                    "--baseline-any needs --min-ratio",
                    {}},
        RefusalCase{"FromWithoutPlotOrBaseline", {"--from", "a.json"}, "--from needs", {}},
        RefusalCase{"FromWithMeasurementOptions",
                    {"--from", "a.json", "--plot", "a.svg", "--sweep"},
                    "--sweep does not go with --from",
                    {}},
        RefusalCase{"BaselineOfSeveralFiles",
                    {"--from", "a.json,b.json", "--baseline", "c.json"},
                    "a single file",
                    {}},
        RefusalCase{"ListWithPlot", {"--list", "--plot", "a.svg"}, "with --list", {}},
        RefusalCase{"BaselineMissing", {"--baseline", "/nonexistent/a.json"}, "cannot be read", {}},
        RefusalCase{"FromMissing",
                    {"--from", "/nonexistent/a.json", "--plot", "a.svg"},
                    "--from /nonexistent/a.json",
                    {}}),
    [](const testing::TestParamInfo<RefusalCase> &info) { return std::string(info.param.name); });

// Set but empty, as CI systems unset a variable, the backend variable means the native backend,
// which finds no device of the class here.
TEST(CliBackend, EmptyVariableMeansUnset) {
    const CliRun run = RunCli({"--format", "json"}, {{"BRENVIK_USB_BACKEND", ""}});
    EXPECT_EQ(run.exitCode, kExitNoDevice) << run.err.toStdString();
    EXPECT_FALSE(run.err.contains("unknown value")) << run.err.toStdString();
    EXPECT_FALSE(run.out.contains("\"backend\": \"\"")) << run.out.toStdString();
}

// The programs' prefixes are BRENVIK_USB_ and BRENVIK_SIM_; a name with one of them that nothing
// reads is a typo, warned of, and the run goes on. The scripts' variables are left alone.
TEST(CliBackend, UnknownVariableIsNamedWithTheKnownOnesAndTheRunGoesOn) {
    const QString known = "the known ones: BRENVIK_USB_BACKEND, BRENVIK_USB_IDS, "
                          "BRENVIK_SIM_DEVICES, BRENVIK_SIM_SPEED, BRENVIK_SIM_TIMING, "
                          "BRENVIK_SIM_FAULT, BRENVIK_SIM_PROTOCOL";
    const auto warning = [&known](const char *name) {
        return QString("brenvik-cli: warning: %1 is not a variable of brenvik-cli and is "
                       "ignored; %2\n")
            .arg(name, known);
    };
    const struct {
        const char *name;
        QStringList arguments;
        Variables variables;
        int exitCode;
        QString err;
    } cases[] = {
        // The stall it meant is not made: the run completes.
        {"typo",
         {},
         {{"BRENVIK_SIM_FALUT", "stall:3"}},
         kExitComplete,
         warning("BRENVIK_SIM_FALUT")},
        {"two, in name order",
         {"--list"},
         {{"BRENVIK_USB_ID", "1209:0001"}, {"BRENVIK_SIM_DEVICE", ""}},
         kExitComplete,
         warning("BRENVIK_SIM_DEVICE") + warning("BRENVIK_USB_ID")},
        {"beside a refusal",
         {},
         {{"BRENVIK_SIM_SPEEDS", "full"}, {"BRENVIK_SIM_SPEED", "fast"}},
         kExitUsage,
         warning("BRENVIK_SIM_SPEEDS")},
        {"every known one",
         {},
         {{"BRENVIK_USB_IDS", "1209:0001"},
          {"BRENVIK_SIM_DEVICES", "2"},
          {"BRENVIK_SIM_SPEED", "full"},
          {"BRENVIK_SIM_FAULT", "none"}},
         kExitComplete,
         ""},
        {"the scripts'",
         {},
         {{"BRENVIK_E2E_CPUS", "2"}, {"BRENVIK_QT_MINGW_CACHE", "/tmp"}, {"BRENVIK_USB", "x"}},
         kExitComplete,
         ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const CliRun run = RunCli(QStringList{"--exchanges", "10"} + c.arguments, c.variables);
        EXPECT_EQ(run.exitCode, c.exitCode);
        if (c.exitCode == kExitUsage) {
            EXPECT_TRUE(run.err.startsWith(c.err)) << run.err.toStdString();
            EXPECT_TRUE(run.err.contains("BRENVIK_SIM_SPEED: ")) << run.err.toStdString();
        } else {
            EXPECT_EQ(run.err, c.err);
        }
    }
}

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

const char kNoDevicePresent[] =
    "brenvik-cli: no device of the class {12345678-ABCD-1234-ABCD-FEDCBA987654} is present\n";

TEST(CliDevices, ListOfNoDevicesSaysSoAndExitsWithTwo) {
    const CliRun run = RunCli({"--list"}, {{"BRENVIK_SIM_DEVICES", "0"}});
    EXPECT_EQ(run.exitCode, kExitNoDevice);
    EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
    // The udev rule is no reason on the simulated backend.
    EXPECT_EQ(run.err, kNoDevicePresent);
}

TEST(CliDevices, ListScansTheClassOnce) {
    const CliRun run = RunCli({"--list", "--verbose"}, {{"BRENVIK_SIM_DEVICES", "3"}});
    ASSERT_EQ(run.exitCode, kExitComplete) << run.err.toStdString();
    EXPECT_EQ(run.err.count("Device path: "), 3) << run.err.toStdString();
    EXPECT_EQ(Lines(run.out).size(), 3);
}

TEST(CliDevices, NoDeviceExitsWithTwoAndRunsNothing) {
    const CliRun run = RunCli({"--sweep", "--format", "json"}, {{"BRENVIK_SIM_DEVICES", "0"}});
    EXPECT_EQ(run.exitCode, kExitNoDevice);
    EXPECT_TRUE(FromJson(run.out).runs.empty());
    EXPECT_EQ(run.err, kNoDevicePresent);
    // What is known of a measurement that never started is still there; the device is not.
    const QJsonObject root = QJsonDocument::fromJson(run.out.toUtf8()).object();
    EXPECT_EQ(root["tool"]["name"].toString(), "brenvik-cli");
    EXPECT_TRUE(root["device"]["path"].isNull());
    EXPECT_TRUE(root["device"]["pipes"]["in"]["max_packet_size"].isNull());
}

// Version 2 on the simulated device: each mode completes with its figures, in its direction; the
// faults of the new paths fail their runs as the host or the device found them; a classic device
// is refused before any run, with what it speaks.
TEST(CliModes, EachModeRunsOnAVersion2DeviceAndAClassicOneIsRefused) {
    const struct {
        const char *name;
        QStringList arguments;
        const char *protocol;
        const char *fault;
        int exitCode;
        qint64 sent;         // of the first run
        qint64 received;     // of the first run
        const char *failure; // its class, or null
        const char *err;     // on standard error
    } cases[] = {
        {"in",
         {"--mode", "in", "--size", "65280", "--queue", "8"},
         "brenvik",
         "none",
         kExitComplete,
         0,
         100 * 65280,
         nullptr,
         ""},
        {"out",
         {"--mode", "out", "--size", "65280", "--queue", "8"},
         "brenvik",
         "none",
         kExitComplete,
         100 * 65280,
         0,
         nullptr,
         ""},
        {"loopback",
         {"--mode", "loopback", "--size", "1000", "--queue", "4"},
         "brenvik",
         "none",
         kExitComplete,
         100 * 1000,
         100 * 1000,
         nullptr,
         ""},
        {"reply of 511 bytes",
         {"--size", "511"},
         "brenvik",
         "none",
         kExitComplete,
         100 * 64,
         100 * 511,
         nullptr,
         ""},
        {"reply of 512 bytes with a ZLP",
         {"--size", "512", "--zlp"},
         "brenvik",
         "none",
         kExitComplete,
         100 * 64,
         100 * 512,
         nullptr,
         ""},
        {"sink fault",
         {"--mode", "out", "--size", "4096", "--queue", "8"},
         "brenvik",
         "sink-bad:5",
         kExitTransferFailed,
         100 * 4096,
         0,
         "data-mismatch",
         "the first at byte 22528 of the stream (byte 2048 of this transfer)"},
        {"loopback dropping a byte",
         {"--mode", "loopback", "--size", "4096"},
         "brenvik",
         "loopback-drop:5",
         kExitTransferFailed,
         6 * 4096,
         5 * 4096 + 4095,
         "short-reply",
         "the reply had 4095 bytes, 4096 were asked for"},
        {"classic device",
         {"--mode", "out"},
         "classic",
         "none",
         kExitNoDevice,
         -1,
         -1,
         nullptr,
         "the device speaks only the classic protocol"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const CliRun run =
            RunCli(QStringList{"--exchanges", "100", "--check", "pattern", "--format", "json"} +
                       c.arguments,
                   {{"BRENVIK_SIM_PROTOCOL", c.protocol}, {"BRENVIK_SIM_FAULT", c.fault}});
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(c.err)) << run.err.toStdString();
        const QJsonObject root = QJsonDocument::fromJson(run.out.toUtf8()).object();
        const QJsonArray runs = root["runs"].toArray();
        if (c.sent < 0) {
            EXPECT_TRUE(runs.isEmpty());
            continue;
        }
        ASSERT_FALSE(runs.isEmpty());
        const QJsonObject first = runs[0].toObject();
        EXPECT_EQ(qint64(first["bytes_sent"].toDouble()), c.sent);
        EXPECT_EQ(qint64(first["bytes_received"].toDouble()), c.received);
        EXPECT_EQ(first["failure_class"].toString(), c.failure ? c.failure : "");
        EXPECT_EQ(root["settings"]["protocol"].toString(), "brenvik-2");
        EXPECT_GT(first["rate_bytes_s"].toDouble(), 0);
    }
}

// A gadget-zero device: its source and sink with pattern 1 checked, its sink's halt on bad data
// reported as a data mismatch, and what gadget zero has not refused before any device is opened.
TEST(CliModes, GadgetZeroIsMeasuredAndItsSinksHaltReportedAsBadData) {
    const QStringList zero = {"--protocol",  "zero",   "--zero-pattern", "mod63",   "--check",
                              "pattern",     "--size", "4096",           "--queue", "8",
                              "--exchanges", "50",     "--format",       "json"};
    const struct {
        const char *name;
        QStringList arguments;
        const char *fault;
        int exitCode;
        const char *err;
    } cases[] = {
        {"in", zero + QStringList{"--mode", "in"}, "none", kExitComplete, ""},
        {"out", zero + QStringList{"--mode", "out"}, "none", kExitComplete, ""},
        {"sink halting", zero + QStringList{"--mode", "out"}, "sink-bad:5", kExitTransferFailed,
         "data-mismatch at exchange 7, command write: the device's sink halted its OUT endpoint"},
        {"reply",
         {"--protocol", "zero", "--zero-pattern", "mod63"},
         "none",
         kExitUsage,
         "--protocol zero needs --mode in, out or loopback"},
        {"pattern unknown",
         {"--protocol", "zero", "--mode", "in", "--check", "pattern"},
         "none",
         kExitUsage,
         "needs --zero-pattern zeros or mod63"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const CliRun run =
            RunCli(c.arguments, {{"BRENVIK_SIM_PROTOCOL", "zero"}, {"BRENVIK_SIM_FAULT", c.fault}});
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(c.err)) << run.err.toStdString();
        if (c.exitCode == kExitComplete) {
            const QJsonObject root = QJsonDocument::fromJson(run.out.toUtf8()).object();
            EXPECT_EQ(root["settings"]["protocol"].toString(), "zero");
            EXPECT_EQ(root["runs"].toArray().size(), 1);
        }
    }
}

// Plain lines, one for each of the USB layer's texts: the path as it is, no quotes, no escaped
// line breaks, the pipe ids in hex; after a stall the pipe's reset.
TEST(CliDevices, VerboseShowsTheUsbLayerOnStandardErrorInPlainLines) {
    const QStringList opened = {QString("Device path: ") + kFirstSimulatedPath,
                                "Device speed: 3 (High speed).",
                                "Endpoint index: 0 Pipe type:2 Bulk Pipe ID: 0x81.",
                                "Endpoint index: 1 Pipe type:2 Bulk Pipe ID: 0x01.",
                                "找到设备",
                                "brenvik-cli: 找到设备",
                                "512"};
    const QString stalled = "brenvik-cli: size 512, repeat 1: failed after 3 exchanges: stall at "
                            "exchange 4, reply read: error 31 (ERROR_GEN_FAILURE)";
    const struct {
        QStringList arguments;
        const char *fault;
        int exitCode;
        QStringList queued; // what a queued run says between the open and the run
        QStringList after;  // what follows the open's lines
    } cases[] = {
        {{}, "none", kExitComplete, {}, {}},
        {{},
         "stall:3",
         kExitTransferFailed,
         {},
         {"获取ReadFromBulkEndpoint句柄错误", "Pipe 0x81 reset (WinUsb_ResetPipe).", stalled}},
        {{"--queue", "4"},
         "stall:3",
         kExitTransferFailed,
         {"brenvik-cli: RAW_IO set on the IN pipe"},
         {"获取ReadFromBulkEndpoint句柄错误", "Pipe 0x81 reset (WinUsb_ResetPipe).", stalled}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.fault << " " << c.arguments.join(' ').toStdString());
        const CliRun run = RunCli(QStringList{"--exchanges", "10", "--verbose"} + c.arguments,
                                  {{"BRENVIK_SIM_FAULT", c.fault}});
        EXPECT_EQ(run.exitCode, c.exitCode);
        const QStringList lines =
            opened.mid(0, opened.size() - 1) + c.queued + opened.mid(opened.size() - 1) + c.after;
        EXPECT_EQ(run.err, lines.join('\n') + '\n');
        EXPECT_FALSE(run.out.contains("Device path")) << run.out.toStdString();
    }
}

TEST(CliOutput, ResultsThatCannotBeWrittenAreAFailure) {
    if (!QFile::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full here";
    }
    // Every kind of outcome: results lost count more than how the runs went.
    const struct {
        QStringList arguments;
        Variables variables;
    } cases[] = {
        {{"--exchanges", "10"}, {}},
        {{"--sweep", "--format", "csv"}, {}},
        {{"--list"}, {}},
        {{"--exchanges", "10"}, {{"BRENVIK_SIM_FAULT", "stall:3"}}},
        {{"--help"}, {}},
        {{"--version"}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        const CliRun run = RunCli(c.arguments, c.variables, "/dev/full");
        EXPECT_EQ(run.exitCode, kExitOutputFailed);
        EXPECT_TRUE(run.err.contains("brenvik-cli: the results could not be written"))
            << run.err.toStdString();
    }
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
        QString message; // the whole of standard error
    };
    const QString listHint = " found (brenvik-cli --list shows them)\n";
    const Case cases[] = {
        {"0", kExitComplete, ""},
        {"1", kExitComplete, ""},
        {"2", kExitNoDevice, "brenvik-cli: there is no device 2; 2" + listHint},
        {second, kExitComplete, ""},
        {second.toUpper(), kExitComplete, ""},
        {second + "x", kExitNoDevice,
         "brenvik-cli: no device has the path \"" + second + "x\"; 2" + listHint}};
    for (const Case &selection : cases) {
        const CliRun run = RunCli({"--device", selection.device, "--exchanges", "10"},
                                  {{"BRENVIK_SIM_DEVICES", "2"}});
        EXPECT_EQ(run.exitCode, selection.exitCode) << selection.device.toStdString() << "\n"
                                                    << run.err.toStdString();
        EXPECT_EQ(run.err, selection.message);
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
    EXPECT_TRUE(help.out.contains("--baseline-any"));
    EXPECT_TRUE(help.out.contains("rate_bytes_s"));
    EXPECT_TRUE(help.out.contains("--queue <N>"));
    EXPECT_TRUE(help.out.contains("--check <WHAT>"));
    EXPECT_TRUE(help.out.contains("failure_class: timeout, stall, device-gone"));
    EXPECT_TRUE(help.out.contains("65 --plot --from: no completed run in the saved results"));
    EXPECT_TRUE(help.out.contains("130 interrupted by SIGINT"));
    QString unwrapped = help.out;
    unwrapped.replace(",\n  ", ",");
    EXPECT_TRUE(unwrapped.contains(kRunColumnsAdded.join(','))) << help.out.toStdString();
    EXPECT_TRUE(help.out.contains(kRunColumns.join(',').left(40))) << help.out.toStdString();
    const CliRun version = RunCli({"--version"});
    EXPECT_EQ(version.exitCode, kExitComplete);
    EXPECT_TRUE(version.out.startsWith("brenvik-cli ")) << version.out.toStdString();
}

#ifndef _WIN32
// A child that takes SIGINT and SIGTERM as they come, whatever this test inherited: a shell
// without job control starts background jobs with SIGINT ignored, and exec keeps that.
class SignalledProcess : public QProcess {
  public:
    explicit SignalledProcess(const Variables &variables) {
        setProcessEnvironment(CliEnvironment(variables));
        setReadChannel(QProcess::StandardError);
    }
    // Waits until standard error holds `text` `count` times; false when it never does.
    bool WaitForError(const QByteArray &text, int count) {
        QElapsedTimer timer;
        timer.start();
        while (error_.count(text) < count && state() != QProcess::NotRunning &&
               timer.elapsed() < 20000) {
            waitForReadyRead(100);
            error_ += readAllStandardError();
        }
        return error_.count(text) >= count;
    }
    // Only to a process still running: kill(0, ...) would signal this test's whole group.
    void Send(int signal) {
        const qint64 id = processId();
        ASSERT_GT(id, 0) << "the process has ended";
        ::kill(pid_t(id), signal);
    }
    QByteArray Error() { return error_ += readAllStandardError(); }

  protected:
    void setupChildProcess() override {
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
    }

  private:
    QByteArray error_;
};

struct InterruptCase {
    const char *format;
    Report (*read)(const QString &);
    const char *queue;
    int signal;
    int exitCode;
};

// A signal during the fourth of ten runs: the finished runs and the partial one are written in
// every format, and so is the summary file.
TEST(CliInterrupt, WritesTheFinishedRunsAndTheInterruptedOneAndExitsWithTheSignal) {
    const InterruptCase cases[] = {
        {"json", FromJson, "1", SIGINT, 130},
        {"csv", FromCsv, "8", SIGTERM, 143},
        {"text", FromText, "1", SIGINT, 130},
    };
    for (const InterruptCase &c : cases) {
        SCOPED_TRACE(testing::Message() << c.format << ", queue " << c.queue);
        // About a third of a second a run on the simulated bus.
        const uint64_t exchanges = QByteArray(c.queue) == "1" ? 1000 : 4000;
        QTemporaryDir directory;
        const QString summaryFile = directory.filePath("summary.csv");
        SignalledProcess process(kBusTiming);
        process.start(BRENVIK_CLI_PATH,
                      {"--size", "4096", "--exchanges", QString::number(exchanges), "--repeat",
                       "10", "--queue", c.queue, "--format", c.format, "--summary", summaryFile,
                       "--verbose"});
        // The run's log names the reply size as each run starts: at the fourth, three are done.
        ASSERT_TRUE(process.WaitForError("4096", 4)) << process.Error().toStdString();
        QThread::msleep(100);
        process.Send(c.signal);
        ASSERT_TRUE(process.waitForFinished(20000));
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process.exitCode(), c.exitCode);
        const QString error = QString::fromUtf8(process.Error());
        EXPECT_TRUE(error.contains(QRegularExpression("repeat \\d+: interrupted after \\d+ "
                                                      "exchanges")))
            << error.toStdString();

        const Report report = c.read(QString::fromUtf8(process.readAllStandardOutput()));
        ASSERT_GE(report.runs.size(), 4u);
        ASSERT_LT(report.runs.size(), 10u);
        const size_t finished = report.runs.size() - 1;
        for (size_t index = 0; index < finished; ++index) {
            ExpectCompleteRun(report.runs[index], 4096, int(index) + 1, exchanges);
        }
        const RunFigures &interrupted = report.runs.back();
        EXPECT_TRUE(interrupted.failed);
        EXPECT_EQ(interrupted.failureClass, "interrupted");
        EXPECT_GT(interrupted.exchangesDone, 0u);
        EXPECT_LT(interrupted.exchangesDone, exchanges);
        EXPECT_EQ(interrupted.failureExchange, interrupted.exchangesDone + 1);
        EXPECT_TRUE(interrupted.failureOperation.isEmpty());
        EXPECT_FALSE(interrupted.failureError.has_value());
        // Its figures are those of the exchanges it did, at the pace of the others: within 10 %
        // on a quiet machine, and the bounds leave room for a loaded or sanitized one.
        EXPECT_GT(interrupted.rate, report.runs[0].rate * 0.25);
        EXPECT_LT(interrupted.rate, report.runs[0].rate * 4);
        ASSERT_TRUE(interrupted.failureWait.has_value());
        EXPECT_LT(*interrupted.failureWait, 0.1);

        const std::vector<SummaryFigures> summary = SummaryFromCsv(ReadText(summaryFile));
        ASSERT_EQ(summary.size(), 1u);
        EXPECT_EQ(summary[0].runs, int(finished));
    }
}

TEST(CliInterrupt, ASecondSignalEndsTheProcessAtOnce) {
    // The first signal is taken while the first read waits for its time-out of a minute.
    SignalledProcess process(Variables{{"BRENVIK_SIM_FAULT", "silent:0"}});
    process.start(BRENVIK_CLI_PATH, {"--size", "4096", "--timeout", "60000", "--verbose"});
    ASSERT_TRUE(process.WaitForError("4096", 1)) << process.Error().toStdString();
    QThread::msleep(200); // past the first exchange boundary, into the read
    process.Send(SIGINT);
    ASSERT_FALSE(process.waitForFinished(300));
    process.Send(SIGINT);
    ASSERT_TRUE(process.waitForFinished(10000));
    EXPECT_EQ(process.exitStatus(), QProcess::CrashExit);
}
#endif

// Leaves of a json object by their dotted path, as the csv names its metadata columns.
void Flatten(const QJsonObject &object, const QString &prefix, std::map<QString, QJsonValue> *out) {
    for (auto entry = object.begin(); entry != object.end(); ++entry) {
        const QString name = prefix.isEmpty() ? entry.key() : prefix + '.' + entry.key();
        if (entry.value().isObject() && name != "settings.environment") {
            Flatten(entry.value().toObject(), name, out);
        } else {
            (*out)[name] = entry.value();
        }
    }
}

struct SpeedCase {
    const char *speed;
    int packetSize;
};

void PrintTo(const SpeedCase &speed, std::ostream *out) {
    *out << speed.speed;
}

class CliMetadataTest : public testing::TestWithParam<SpeedCase> {};

TEST_P(CliMetadataTest, SaysWhereTheResultCameFromInJsonAndCsvAlike) {
    // A comma in a value makes its csv cell quoted.
    const Variables variables = {{"BRENVIK_SIM_SPEED", GetParam().speed},
                                 {"BRENVIK_SIM_DEVICES", "2"},
                                 {"BRENVIK_USB_IDS", "1209:0001,16c0:05dc"}};
    const QStringList arguments = {"--size", "512,1024",  "--exchanges", "20",       "--repeat",
                                   "2",      "--timeout", "250",         "--device", "1"};
    const CliRun json = RunCli(arguments + QStringList{"--format", "json"}, variables);
    ASSERT_EQ(json.exitCode, kExitComplete) << json.err.toStdString();
    const QJsonObject root = QJsonDocument::fromJson(json.out.toUtf8()).object();

    EXPECT_EQ(root["tool"]["name"].toString(), "brenvik-cli");
    EXPECT_FALSE(root["tool"]["version"].toString().isEmpty());
    const QDateTime started =
        QDateTime::fromString(root["started_at"].toString(), Qt::ISODateWithMs);
    EXPECT_TRUE(started.isValid() && started.timeSpec() == Qt::UTC)
        << root["started_at"].toString().toStdString();
    EXPECT_LT(std::abs(started.secsTo(QDateTime::currentDateTimeUtc())), 60);
    EXPECT_FALSE(root["host"]["os"].toString().isEmpty());
    EXPECT_EQ(root["host"]["backend"].toString(), "simulated");

    const QJsonValue device = root["device"];
    EXPECT_TRUE(device["path"].toString().contains("#1#{"))
        << device["path"].toString().toStdString();
    EXPECT_EQ(device["vid_pid"].toString(), "1209:0001");
    EXPECT_EQ(device["speed"].toString(), GetParam().speed);
    EXPECT_EQ(device["pipes"]["in"]["id"].toString(), "0x81");
    EXPECT_EQ(device["pipes"]["out"]["id"].toString(), "0x01");
    EXPECT_EQ(device["pipes"]["in"]["max_packet_size"].toInt(), GetParam().packetSize);
    EXPECT_EQ(device["pipes"]["out"]["max_packet_size"].toInt(), GetParam().packetSize);

    const QJsonValue settings = root["settings"];
    EXPECT_EQ(settings["sizes"].toArray(), (QJsonArray{512, 1024}));
    EXPECT_EQ(settings["exchanges"].toInt(), 20);
    EXPECT_EQ(settings["repeat"].toInt(), 2);
    EXPECT_EQ(settings["timeout_ms"].toInt(), 250);
    EXPECT_EQ(settings["device"].toInt(), 1);
    EXPECT_EQ(settings["raw_io"].toString(), "auto");
    EXPECT_EQ(settings["mode"].toString(), "reply");
    EXPECT_EQ(settings["protocol"].toString(), "classic");
    EXPECT_EQ(settings["environment"]["BRENVIK_SIM_SPEED"].toString(), GetParam().speed);
    EXPECT_EQ(settings["environment"]["BRENVIK_SIM_TIMING"].toString(), "none");
    EXPECT_EQ(settings["environment"]["BRENVIK_USB_IDS"].toString(), "1209:0001,16c0:05dc");

    // Every csv row carries the same values under the json paths' names.
    const CliRun csv = RunCli(arguments + QStringList{"--format", "csv"}, variables);
    ASSERT_EQ(csv.exitCode, kExitComplete) << csv.err.toStdString();
    std::map<QString, QJsonValue> leaves;
    Flatten(root, QString(), &leaves);
    const auto rows = CsvRows(csv.out, kRunColumns, kRunColumnsAdded);
    ASSERT_EQ(rows.size(), 4u);
    for (const auto &row : rows) {
        for (const QString &column : kMetadataColumns) {
            if (column == "started_at") {
                continue; // a run of its own, started at its own time
            }
            const QJsonValue value = leaves[column];
            QString expected = value.isDouble() ? QString::number(value.toInt()) : value.toString();
            if (column == "settings.sizes") {
                expected = "512 1024";
            } else if (column == "settings.environment") {
                EXPECT_TRUE(
                    row.at(column).contains(QString("BRENVIK_SIM_SPEED=") + GetParam().speed))
                    << row.at(column).toStdString();
                continue;
            }
            EXPECT_EQ(row.at(column), expected) << column.toStdString();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Speeds, CliMetadataTest,
                         testing::Values(SpeedCase{"high", 512}, SpeedCase{"full", 64}),
                         [](const testing::TestParamInfo<SpeedCase> &info) {
                             return std::string(info.param.speed);
                         });

// Saved results in a folder of their own.
class CliBaselineTest : public testing::Test {
  protected:
    QString Save(const QString &name, const QStringList &arguments, const Variables &variables) {
        const CliRun run = RunCli(arguments + QStringList{"--format", "json"}, variables);
        EXPECT_EQ(run.exitCode, kExitComplete) << run.err.toStdString();
        const QString file = directory_.filePath(name);
        QFile output(file);
        EXPECT_TRUE(output.open(QIODevice::WriteOnly));
        output.write(run.out.toUtf8());
        return file;
    }

    QTemporaryDir directory_;
};

TEST_F(CliBaselineTest, SavedResultComparedWithItselfPasses) {
    const QString saved = Save("high.json", {"--size", "512,4096", "--exchanges", "50"}, {});
    const CliRun run = RunCli({"--from", saved, "--baseline", saved, "--min-ratio", "0.9"});
    EXPECT_EQ(run.exitCode, kExitComplete) << run.err.toStdString();
    const QStringList lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 3) << run.out.toStdString();
    EXPECT_TRUE(lines[0].startsWith("baseline " + saved + ": size 512: median "));
    EXPECT_TRUE(lines[0].endsWith(", ratio 1.0000")) << lines[0].toStdString();
    EXPECT_TRUE(lines[1].contains(": size 4096: ")) << lines[1].toStdString();
    EXPECT_TRUE(lines[2].endsWith("every size at or above the minimum ratio 0.9"));
}

TEST_F(CliBaselineTest, FullSpeedRunAgainstAHighSpeedBaselineFailsAndNamesTheSizes) {
    const QString high =
        Save("high.json", {"--size", "1024,4096", "--exchanges", "20"}, kBusTiming);
    Variables full = kBusTiming;
    full["BRENVIK_SIM_SPEED"] = "full";
    // Judged although the speeds differ, because --baseline-any says so.
    const CliRun run = RunCli({"--size", "1024,4096", "--exchanges", "20", "--format", "json",
                               "--baseline", high, "--min-ratio", "0.9", "--baseline-any"},
                              full);
    EXPECT_EQ(run.exitCode, kExitBelowBaseline) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(": device.speed differs: this run full, baseline high\n"))
        << run.err.toStdString();
    const QJsonObject baseline =
        QJsonDocument::fromJson(run.out.toUtf8()).object()["baseline"].toObject();
    EXPECT_TRUE(baseline["failed"].toBool());
    const QJsonArray sizes = baseline["sizes"].toArray();
    ASSERT_EQ(sizes.size(), 2);
    for (const QJsonValue &size : sizes) {
        EXPECT_TRUE(size["below"].toBool());
        // Well under 0.2 on a quiet machine; load slows the high-speed baseline more.
        EXPECT_LT(size["ratio"].toDouble(), 0.6);
    }
    EXPECT_TRUE(run.err.contains("below the minimum ratio 0.9: size 1024, 4096"))
        << run.err.toStdString();
}

TEST_F(CliBaselineTest, SizesMissingOnEitherSideAreNamed) {
    const QString saved = Save("saved.json", {"--size", "512,1024", "--exchanges", "20"}, {});
    const CliRun run =
        RunCli({"--size", "512,2048", "--exchanges", "20", "--baseline", saved}, kBusTiming);
    EXPECT_EQ(run.exitCode, kExitComplete) << run.err.toStdString();
    EXPECT_TRUE(run.out.contains(": not in the baseline: size 2048\n")) << run.out.toStdString();
    EXPECT_TRUE(run.out.contains(": not measured here: size 1024\n"));
    // Without --min-ratio nothing is judged.
    EXPECT_FALSE(run.out.contains("minimum ratio"));
}

TEST_F(CliBaselineTest, MeasurementAgainstItsOwnBaselinePassesALenientRatio) {
    const QStringList arguments = {"--size", "512,4096", "--exchanges", "100"};
    const QString saved = Save("bus.json", arguments, kBusTiming);
    const CliRun run = RunCli(
        arguments + QStringList{"--format", "csv", "--baseline", saved, "--min-ratio", "0.25"},
        kBusTiming);
    EXPECT_EQ(run.exitCode, kExitComplete) << run.err.toStdString();
    // csv keeps one table: the comparison goes to standard error.
    EXPECT_EQ(FromCsv(run.out).runs.size(), 2u);
    EXPECT_TRUE(run.err.contains("every size at or above the minimum ratio 0.25"))
        << run.err.toStdString();
}

TEST_F(CliBaselineTest, ADifferentQueueRefusesTheComparisonBeforeMeasuring) {
    const QString queued =
        Save("queue8.json", {"--size", "512", "--exchanges", "50", "--queue", "8"}, {});
    // --verbose: the discovery would log the paths it scans; nothing is scanned.
    const CliRun run = RunCli({"--size", "512", "--exchanges", "50", "--baseline", queued,
                               "--min-ratio", "0.9", "--verbose"});
    EXPECT_EQ(run.exitCode, kExitUsage) << run.err.toStdString();
    EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
    EXPECT_TRUE(run.err.contains("brenvik-cli: baseline " + queued +
                                 ": settings.queue differs: this run 1, baseline 8\n"))
        << run.err.toStdString();
    EXPECT_TRUE(run.err.contains("refused")) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains("--baseline-any")) << run.err.toStdString();
    EXPECT_FALSE(run.err.contains("Device path")) << run.err.toStdString();
    // Each setting that differs has a line of its own.
    const CliRun several = RunCli({"--size", "512", "--exchanges", "20", "--check", "none",
                                   "--timeout", "500", "--baseline", queued, "--min-ratio", "0.9"});
    EXPECT_EQ(several.exitCode, kExitUsage);
    for (const char *line : {": settings.queue differs: this run 1, baseline 8\n",
                             ": settings.check differs: this run none, baseline length\n",
                             ": settings.exchanges differs: this run 20, baseline 50\n",
                             ": settings.timeout_ms differs: this run 500, baseline 1000\n"}) {
        EXPECT_TRUE(several.err.contains(line)) << line << several.err.toStdString();
    }
    // Two saved results alike.
    const QString single = Save("queue1.json", {"--size", "512", "--exchanges", "50"}, {});
    const CliRun saved = RunCli({"--from", single, "--baseline", queued, "--min-ratio", "0.9"});
    EXPECT_EQ(saved.exitCode, kExitUsage);
    EXPECT_TRUE(saved.out.isEmpty()) << saved.out.toStdString();
    EXPECT_TRUE(saved.err.contains(": settings.queue differs: this run 1, baseline 8\n"))
        << saved.err.toStdString();
}

TEST_F(CliBaselineTest, BaselineAnyJudgesTheRatiosAndStillNamesTheDifferences) {
    const QString queued =
        Save("queue8.json", {"--size", "512", "--exchanges", "50", "--queue", "8"}, {});
    const CliRun run = RunCli({"--size", "512", "--exchanges", "50", "--format", "json",
                               "--baseline", queued, "--min-ratio", "0.001", "--baseline-any"});
    EXPECT_EQ(run.exitCode, kExitComplete) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(": settings.queue differs: this run 1, baseline 8\n"))
        << run.err.toStdString();
    EXPECT_FALSE(run.err.contains("refused")) << run.err.toStdString();
    const QJsonObject baseline =
        QJsonDocument::fromJson(run.out.toUtf8()).object()["baseline"].toObject();
    EXPECT_TRUE(baseline["baseline_any"].toBool());
    EXPECT_FALSE(baseline["refused"].toBool());
    EXPECT_FALSE(baseline["failed"].toBool());
    ASSERT_EQ(baseline["differences"].toArray().size(), 1);
    EXPECT_EQ(baseline["differences"][0]["setting"].toString(), "settings.queue");
    EXPECT_EQ(baseline["differences"][0]["here"].toInt(), 1);
    EXPECT_EQ(baseline["differences"][0]["baseline"].toInt(), 8);
    EXPECT_EQ(baseline["sizes"].toArray().size(), 1);
    // The baseline's own metadata.
    EXPECT_EQ(baseline["tool"]["name"].toString(), "brenvik-cli");
    EXPECT_EQ(baseline["settings"]["queue"].toInt(), 8);
    EXPECT_EQ(baseline["device"]["vid_pid"].toString(), "1209:0001");
    EXPECT_TRUE(
        QDateTime::fromString(baseline["started_at"].toString(), Qt::ISODateWithMs).isValid());
    // Without --min-ratio nothing is refused: the differences are named, the ratios shown.
    const CliRun shown = RunCli({"--size", "512", "--exchanges", "50", "--baseline", queued});
    EXPECT_EQ(shown.exitCode, kExitComplete) << shown.err.toStdString();
    EXPECT_TRUE(shown.err.contains(": settings.queue differs: this run 1, baseline 8\n"));
    EXPECT_TRUE(shown.out.contains(": size 512: median ")) << shown.out.toStdString();
}

TEST_F(CliBaselineTest, ADifferentSpeedFoundOnceTheDeviceIsOpenRefusesTheVerdict) {
    const QString high = Save("high.json", {"--size", "512", "--exchanges", "20"}, {});
    const CliRun run = RunCli({"--size", "512", "--exchanges", "20", "--format", "json",
                               "--baseline", high, "--min-ratio", "0.9"},
                              {{"BRENVIK_SIM_SPEED", "full"}});
    EXPECT_EQ(run.exitCode, kExitUsage) << run.err.toStdString();
    // The measurement is not lost; its comparison says why there is no verdict.
    EXPECT_EQ(FromJson(run.out).runs.size(), 1u);
    const QJsonObject baseline =
        QJsonDocument::fromJson(run.out.toUtf8()).object()["baseline"].toObject();
    EXPECT_TRUE(baseline["refused"].toBool());
    EXPECT_TRUE(baseline["failed"].toBool());
    EXPECT_TRUE(baseline["sizes"].toArray().isEmpty());
    EXPECT_EQ(baseline["differences"][0]["setting"].toString(), "device.speed");
    EXPECT_TRUE(run.err.contains(": device.speed differs: this run full, baseline high\n"))
        << run.err.toStdString();
    EXPECT_FALSE(run.err.contains("minimum ratio")) << run.err.toStdString();
}

TEST_F(CliBaselineTest, TheComparisonReadsTheFullPrecisionRate) {
    const QString saved = Save("saved.json", {"--size", "512,4096", "--exchanges", "50"}, {});
    const QJsonObject root = QJsonDocument::fromJson(ReadText(saved).toUtf8()).object();
    const QJsonObject run = root["runs"][0].toObject();
    EXPECT_NEAR(run["rate_bytes_s"].toDouble() / 1048576, run["rate_mb_s"].toDouble(), 0.0005);
    EXPECT_NE(run["rate_bytes_s"].toDouble(), run["rate_mb_s"].toDouble() * 1048576);
    const CliRun compared =
        RunCli({"--from", saved, "--baseline", saved, "--min-ratio", "1", "--format", "json"});
    EXPECT_EQ(compared.exitCode, kExitComplete) << compared.err.toStdString();
    const QJsonObject sizes =
        QJsonDocument::fromJson(compared.out.toUtf8())["baseline"]["sizes"][0].toObject();
    EXPECT_EQ(sizes["rate_median_bytes_s"].toDouble(), run["rate_bytes_s"].toDouble());
    EXPECT_EQ(sizes["ratio"].toDouble(), 1.0);
}

TEST_F(CliBaselineTest, ABaselineOfRateZeroIsRefusedAsUnusable) {
    // What the tool itself writes when every reply is empty and nothing is checked.
    const QString zero = Save("zero.json", {"--size", "256", "--exchanges", "1", "--check", "none"},
                              {{"BRENVIK_SIM_FAULT", "short:0"}});
    EXPECT_EQ(QJsonDocument::fromJson(ReadText(zero).toUtf8())["runs"][0]["rate_mb_s"].toDouble(),
              0.0);
    const CliRun run = RunCli({"--size", "256", "--exchanges", "10", "--check", "none",
                               "--baseline", zero, "--min-ratio", "0.9"});
    EXPECT_EQ(run.exitCode, kExitUsage) << run.err.toStdString();
    EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
    EXPECT_TRUE(run.err.contains("--baseline " + zero + ": run 1: rate_bytes_s: 0: "))
        << run.err.toStdString();
    // On the measured side it is a figure like another, below any baseline: only a baseline
    // divides by it.
    const QString good =
        Save("good.json", {"--size", "256", "--exchanges", "1", "--check", "none"}, {});
    const CliRun below = RunCli({"--from", zero, "--baseline", good, "--min-ratio", "0.9"});
    EXPECT_EQ(below.exitCode, kExitBelowBaseline) << below.err.toStdString();
    EXPECT_TRUE(below.out.contains(", ratio 0.0000, below 0.9")) << below.out.toStdString();
}

TEST_F(CliBaselineTest, BrokenFieldsAreNamedWithTheFileAndTheRun) {
    const QString saved = Save("saved.json", {"--size", "512,1024", "--exchanges", "20"}, {});
    const struct {
        const char *field;
        QJsonValue value;
        const char *message;
    } cases[] = {
        {"failed", "true", ": run 2: failed: \"true\" is not true or false"},
        {"size", 512.5, ": run 2: size: 512.5 is not a whole number from 1 to 4194304"},
        {"exchanges_done", -1, ": run 2: exchanges_done: -1 is not a whole number"},
        {"rate_bytes_s", -5, ": run 2: rate_bytes_s: -5 is not a finite number of 0 or more"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.field);
        QJsonObject root = QJsonDocument::fromJson(ReadText(saved).toUtf8()).object();
        QJsonArray runs = root["runs"].toArray();
        QJsonObject second = runs[1].toObject();
        second[c.field] = c.value;
        runs[1] = second;
        root["runs"] = runs;
        const QString broken = directory_.filePath("broken.json");
        QFile output(broken);
        ASSERT_TRUE(output.open(QIODevice::WriteOnly | QIODevice::Truncate));
        output.write(QJsonDocument(root).toJson());
        output.close();
        const CliRun run = RunCli({"--size", "512,1024", "--exchanges", "20", "--baseline", broken,
                                   "--min-ratio", "0.5"});
        EXPECT_EQ(run.exitCode, kExitUsage);
        EXPECT_TRUE(run.out.isEmpty());
        EXPECT_TRUE(run.err.contains("--baseline " + broken + c.message)) << run.err.toStdString();
    }
}

#ifndef _WIN32
// A named pipe that no process writes, or reads, must not hold brenvik-cli in open(): RunCli
// gives up after 30 s and reports exit code -1, which fails each of these.
TEST_F(CliBaselineTest, ANamedPipeWithoutAPeerEndsTheRunAtOnce) {
    const QString saved = Save("saved.json", {"--size", "512", "--exchanges", "20"}, {});
    const QString fifo = directory_.filePath("fifo");
    const QString svgFifo = directory_.filePath("fifo.svg");
    for (const QString &name : {fifo, svgFifo}) {
        ASSERT_EQ(::mkfifo(QFile::encodeName(name).constData(), 0600), 0);
    }
    const struct {
        QStringList arguments;
        int exitCode;
        QString message;
    } cases[] = {
        {{"--from", fifo, "--baseline", saved}, kExitUsage, "--from " + fifo + ": cannot be read"},
        {{"--baseline", fifo}, kExitUsage, "--baseline " + fifo + ": cannot be read"},
        {{"--from", fifo, "--plot", directory_.filePath("a.svg")},
         kExitUsage,
         "a pipe that no process writes"},
        {{"--exchanges", "20", "--summary", fifo},
         kExitOutputFailed,
         "--summary " + fifo + ": cannot be written: a named pipe that no process reads"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        const CliRun run = RunCli(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(c.message)) << run.err.toStdString();
    }
    // The chart's file: refused as a pipe, or as a chart a build without charts cannot draw.
    const CliRun plot = RunCli({"--exchanges", "20", "--plot", svgFifo});
    if (plot.exitCode == kExitOutputFailed) {
        EXPECT_TRUE(plot.err.contains("--plot " + svgFifo +
                                      ": cannot be written: a named pipe that no process reads"))
            << plot.err.toStdString();
    } else {
        EXPECT_EQ(plot.exitCode, kExitUsage) << plot.err.toStdString();
        EXPECT_TRUE(plot.err.contains("no charts")) << plot.err.toStdString();
    }
}
#endif

TEST_F(CliBaselineTest, ADeviceOrADirectoryIsNotRead) {
    if (QFile::exists("/dev/zero")) {
        const CliRun zero = RunCli({"--from", "/dev/zero", "--baseline", "/dev/zero"});
        EXPECT_EQ(zero.exitCode, kExitUsage);
        EXPECT_TRUE(zero.err.contains("cannot be read: a character device"))
            << zero.err.toStdString();
    }
    const CliRun directory = RunCli({"--baseline", directory_.path()});
    EXPECT_EQ(directory.exitCode, kExitUsage);
    EXPECT_TRUE(directory.err.contains("cannot be read")) << directory.err.toStdString();
}

TEST_F(CliBaselineTest, FileThatIsNoSavedResultIsAUsageError) {
    const QString csv = directory_.filePath("result.csv");
    QFile output(csv);
    ASSERT_TRUE(output.open(QIODevice::WriteOnly));
    output.write("size,repeat\n512,1\n");
    output.close();
    const CliRun run = RunCli({"--baseline", csv});
    EXPECT_EQ(run.exitCode, kExitUsage);
    EXPECT_TRUE(run.err.contains("not json")) << run.err.toStdString();
    EXPECT_FALSE(run.err.contains("Device path"));
}

INSTANTIATE_TEST_SUITE_P(
    Battery, CliRefusalTest,
    testing::Values(
        RefusalCase{"CasesWithoutBattery", {"--battery-cases", "halt"}, "needs --battery", {}},
        RefusalCase{"JunitWithoutBattery", {"--junit", "b.xml"}, "--junit needs --battery", {}},
        RefusalCase{"UnknownCase",
                    {"--battery", "--battery-cases", "halt,hlat"},
                    "\"hlat\": no such case; the cases: descriptors,",
                    {}},
        RefusalCase{"BatteryWithASize", {"--battery", "--size", "1024"}, "--size does not go", {}},
        RefusalCase{"BatteryAsCsv", {"--battery", "--format", "csv"}, "text or json", {}},
        RefusalCase{"BatteryAndList", {"--battery", "--list"}, "exclude each other", {}}));

// The battery's cases as JSON by name.
std::map<QString, QJsonObject> CasesByName(const QString &json) {
    std::map<QString, QJsonObject> cases;
    const QJsonObject battery =
        QJsonDocument::fromJson(json.toUtf8()).object()["battery"].toObject();
    for (const QJsonValue &value : battery["cases"].toArray()) {
        cases[value.toObject()["name"].toString()] = value.toObject();
    }
    return cases;
}

TEST(CliBattery, AHealthyDevicePassesWhatItCanRunAndExitsWithZero) {
    const CliRun list = RunCli({"--list-cases"});
    EXPECT_EQ(list.exitCode, kExitComplete);
    const QStringList names = Lines(list.out);
    ASSERT_EQ(names.size(), 10);

    const CliRun run = RunCli({"--battery", "--format", "json"});
    EXPECT_EQ(run.exitCode, kExitComplete) << run.err.toStdString();
    const QJsonObject result = QJsonDocument::fromJson(run.out.toUtf8()).object();
    EXPECT_EQ(result["device"].toObject()["vid_pid"].toString(), "1209:0001");
    EXPECT_TRUE(result["battery"].toObject()["passed"].toBool());
    const std::map<QString, QJsonObject> cases = CasesByName(run.out);
    ASSERT_EQ(cases.size(), size_t(names.size()));
    for (const QString &line : names) {
        const QJsonObject outcome = cases.at(line.section('\t', 0, 0));
        const bool classicOnly =
            outcome["name"] == "control-readback" || outcome["name"] == "packet-boundaries-odd";
        EXPECT_EQ(outcome["verdict"].toString(), classicOnly ? "not-run" : "pass")
            << line.toStdString();
        EXPECT_EQ(outcome["reason"].toString(),
                  classicOnly ? "the device speaks only the classic protocol" : "");
        EXPECT_TRUE(outcome["seconds"].isDouble());
    }
}

// A reply that comes short in the middle fails the case it lands in; the cases after it run
// on a device opened again, and pass.
TEST(CliBattery, AFailedCaseExitsWithOneAndTheBatteryGoesOn) {
    QTemporaryDir directory;
    const QString junit = directory.filePath("battery.xml");
    const CliRun run =
        RunCli({"--battery", "--battery-cases", "halt,toggle,packet-boundaries", "--junit", junit},
               {{"BRENVIK_SIM_FAULT", "short:2"}});
    EXPECT_EQ(run.exitCode, kExitTransferFailed) << run.out.toStdString();
    const QStringList lines = Lines(run.out);
    EXPECT_TRUE(lines.first().startsWith("device 1209:0001, high speed: "));
    EXPECT_TRUE(run.out.contains("halt: pass")) << run.out.toStdString();
    EXPECT_TRUE(run.out.contains("toggle: fail")) << run.out.toStdString();
    EXPECT_TRUE(run.out.contains("  seen: before CLEAR_FEATURE, the reply had 0 bytes, 256 "
                                 "were asked for"))
        << run.out.toStdString();
    EXPECT_TRUE(run.out.contains("packet-boundaries: pass")) << run.out.toStdString();
    EXPECT_TRUE(lines.last().startsWith("battery: 2 passed, 1 failed, 0 hung, 0 not run"));
    EXPECT_TRUE(QFile::exists(junit));
}

TEST(CliInspect, ADeviceSlowerThanItCanRunIsWarnedOfAndSuperSpeedShowsItsBurstAndLimit) {
    const CliRun full = RunCli({"--inspect"}, {{"BRENVIK_SIM_SPEED", "full"}});
    EXPECT_EQ(full.exitCode, kExitComplete) << full.err.toStdString();
    EXPECT_EQ(full.out.count("warning: can run at high speed, connected at full speed: a "
                             "full-speed hub or port on the way?\n"),
              1)
        << full.out.toStdString();
    EXPECT_TRUE(full.out.contains("bulk limit: 1.16 MB/s")) << full.out.toStdString();

    const CliRun super =
        RunCli({"--inspect", "--format", "json"}, {{"BRENVIK_SIM_SPEED", "super"}});
    EXPECT_EQ(super.exitCode, kExitComplete) << super.err.toStdString();
    const QJsonObject result = QJsonDocument::fromJson(super.out.toUtf8()).object();
    EXPECT_EQ(result["device"].toObject()["speed"].toString(), "super");
    const QJsonObject link = result["link"].toObject();
    EXPECT_EQ(link["negotiated_speed"].toString(), "super");
    EXPECT_TRUE(link["warning"].isNull());
    EXPECT_NEAR(link["bulk_limit_mb_s"].toDouble(), 461.54, 0.01);
    const QJsonArray endpoints = link["endpoints"].toArray();
    ASSERT_EQ(endpoints.size(), 2);
    for (const QJsonValue &endpoint : endpoints) {
        EXPECT_EQ(endpoint.toObject()["max_packet_size"].toInt(), 1024);
        EXPECT_EQ(endpoint.toObject()["burst"].toInt(), 4);
    }
}

// One transfer at a time far below the limit: a line of advice, once, in text only.
TEST(CliInspect, ASlowRunOneAtATimeGetsOneLineOfAdvice) {
    const QStringList sizes = {"--size", "512,1024", "--exchanges", "50"};
    const CliRun slow = RunCli(sizes, kBusTiming);
    EXPECT_EQ(slow.exitCode, kExitComplete);
    EXPECT_EQ(slow.out.count("advice: "), 1) << slow.out.toStdString();
    EXPECT_TRUE(Lines(slow.out).last().contains("--queue 8")) << slow.out.toStdString();
    for (const QStringList &arguments :
         {sizes + QStringList{"--queue", "8"}, sizes + QStringList{"--format", "json"}}) {
        const CliRun run = RunCli(arguments, kBusTiming);
        EXPECT_FALSE(run.out.contains("advice")) << run.out.toStdString();
    }
}

} // namespace
