#include "all_devices.h"

#include "device_list.h"
#include "device_state.h"
#include "exit_status.h"
#include "format.h"
#include "interrupt.h"
#include "streams.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <map>
#include <thread>

namespace {

struct DeviceRun {
    uint32_t index = 0;
    QByteArray out;
    QByteArray err;
    int status = ExitStatus::kNoDevice;
};

// One device's figures of one run, as its process wrote them.
struct Figures {
    int size = 0;
    int repeat = 0;
    uint64_t exchanges = 0;
    uint64_t bytesSent = 0;
    uint64_t bytesReceived = 0;
    double elapsedSeconds = 0;
    double megabytesPerSecond = 0;
    bool failed = false;
};

struct Total {
    uint32_t devices = 0;
    uint32_t failed = 0;
    uint64_t exchanges = 0;
    uint64_t bytesSent = 0;
    uint64_t bytesReceived = 0;
    double longestSeconds = 0;
    double megabytesPerSecond = 0;
};

QStringList ForDevice(const QStringList &arguments, uint32_t index) {
    QStringList child = arguments.mid(1);
    for (int at = 0; at < child.size(); ++at) {
        if (child[at] == "--device" && at + 1 < child.size()) {
            child[at + 1] = QString::number(index);
        } else if (child[at] == "--device=all") {
            child[at] = QString("--device=%1").arg(index);
        }
    }
    return child;
}

// Waits for the process; a signal asked for here is passed on (Ctrl+C reaches every process of
// the terminal's group by itself, SIGTERM only this one).
void Supervise(const QString &program, const QStringList &arguments, DeviceRun *run) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForStarted(-1)) {
        run->err = QString("device %1: brenvik-cli did not start: %2\n")
                       .arg(run->index)
                       .arg(process.errorString())
                       .toUtf8();
        return;
    }
    bool passedOn = false;
    while (!process.waitForFinished(100)) {
        if (!passedOn && InterruptionAsked().load()) {
            process.terminate();
            passedOn = true;
        }
    }
    run->out = process.readAllStandardOutput();
    run->err = process.readAllStandardError();
    run->status =
        process.exitStatus() == QProcess::NormalExit ? process.exitCode() : ExitStatus::kTerminated;
}

std::vector<Figures> FromJson(const QByteArray &out) {
    std::vector<Figures> figures;
    for (const QJsonValue &value : QJsonDocument::fromJson(out).object().value("runs").toArray()) {
        const QJsonObject run = value.toObject();
        figures.push_back({run.value("size").toInt(), run.value("repeat").toInt(),
                           uint64_t(run.value("exchanges_done").toDouble()),
                           uint64_t(run.value("bytes_sent").toDouble()),
                           uint64_t(run.value("bytes_received").toDouble()),
                           run.value("elapsed_s").toDouble(),
                           run.value("rate_bytes_s").toDouble() / kBytesPerMegabyte,
                           run.value("failed").toBool()});
    }
    return figures;
}

// The cells of one line of brenvik-cli's csv, whose quoted cells double their quotes.
QStringList CsvCells(const QString &line) {
    QStringList cells;
    QString cell;
    bool quoted = false;
    for (int at = 0; at < line.size(); ++at) {
        const QChar character = line[at];
        if (quoted && character == '"' && at + 1 < line.size() && line[at + 1] == '"') {
            cell += '"';
            ++at;
        } else if (character == '"') {
            quoted = !quoted;
        } else if (!quoted && character == ',') {
            cells << cell;
            cell.clear();
        } else {
            cell += character;
        }
    }
    return cells << cell;
}

std::vector<Figures> FromCsv(const QByteArray &out, QStringList *header) {
    const QStringList lines = QString::fromUtf8(out).split('\n', Qt::SkipEmptyParts);
    std::vector<Figures> figures;
    if (lines.isEmpty()) {
        return figures;
    }
    *header = CsvCells(lines.first());
    const auto column = [header](const char *name) { return header->indexOf(name); };
    for (const QString &line : lines.mid(1)) {
        const QStringList cells = CsvCells(line);
        const auto cell = [&cells, &column](const char *name) { return cells.value(column(name)); };
        figures.push_back({cell("size").toInt(), cell("repeat").toInt(),
                           cell("exchanges_done").toULongLong(), cell("bytes_sent").toULongLong(),
                           cell("bytes_received").toULongLong(), cell("elapsed_s").toDouble(),
                           cell("rate_bytes_s").toDouble() / kBytesPerMegabyte,
                           cell("failed") == "1"});
    }
    return figures;
}

// The window's line gives the bytes and the record's rate, the run's line after it the rest.
std::vector<Figures> FromText(const QByteArray &out) {
    static const QRegularExpression window(R"(^send: (\d+),recived: (\d+),speed: (\S+) MB/s)");
    static const QRegularExpression own(
        R"(^size (\d+), repeat (\d+)(?:, queue \d+)?(?:, mode \w+, protocol \w+)?: (\d+) exchanges in (\S+) s.*?(, failed)?)");
    std::vector<Figures> figures;
    Figures next;
    for (const QString &line : QString::fromUtf8(out).split('\n')) {
        const QRegularExpressionMatch windowLine = window.match(line);
        const QRegularExpressionMatch runLine = own.match(line);
        if (windowLine.hasMatch()) {
            next = Figures();
            next.bytesSent = windowLine.captured(1).toULongLong();
            next.bytesReceived = windowLine.captured(2).toULongLong();
            next.megabytesPerSecond = windowLine.captured(3).toDouble();
        } else if (runLine.hasMatch()) {
            next.size = runLine.captured(1).toInt();
            next.repeat = runLine.captured(2).toInt();
            next.exchanges = runLine.captured(3).toULongLong();
            next.elapsedSeconds = runLine.captured(4).toDouble();
            next.failed = line.contains(", failed after waiting ");
            figures.push_back(next);
        }
    }
    return figures;
}

void Add(const Figures &figures, Total *total) {
    ++total->devices;
    total->failed += figures.failed ? 1 : 0;
    total->exchanges += figures.exchanges;
    total->bytesSent += figures.bytesSent;
    total->bytesReceived += figures.bytesReceived;
    total->longestSeconds = std::max(total->longestSeconds, figures.elapsedSeconds);
    total->megabytesPerSecond += figures.megabytesPerSecond;
}

int Worst(const std::vector<DeviceRun> &runs) {
    for (int status : {ExitStatus::kInterrupted, ExitStatus::kTerminated, ExitStatus::kOutputFailed,
                       ExitStatus::kUsage, ExitStatus::kTransferFailed, ExitStatus::kNoDevice}) {
        for (const DeviceRun &run : runs) {
            if (run.status == status) {
                return status;
            }
        }
    }
    for (const DeviceRun &run : runs) {
        if (run.status != ExitStatus::kComplete) {
            return run.status;
        }
    }
    return ExitStatus::kComplete;
}

} // namespace

int MeasureAllDevices(const QStringList &arguments, OutputFormat format, std::FILE *results,
                      bool hintAtAccessRights) {
    std::vector<std::string> paths;
    if (!ListDevicePaths(DeviceInterfaceGuid, &paths, UsbLayerLog(false)) || paths.empty()) {
        for (const QString &line : NoDevicePresentMessage(hintAtAccessRights)) {
            WriteUtf8(stderr, "brenvik-cli: " + line + '\n');
        }
        return ExitStatus::kNoDevice;
    }
    std::vector<DeviceRun> runs(paths.size());
    std::vector<std::thread> threads;
    for (size_t at = 0; at < paths.size(); ++at) {
        runs[at].index = uint32_t(at);
        threads.emplace_back(Supervise, arguments.first(), ForDevice(arguments, uint32_t(at)),
                             &runs[at]);
    }
    for (std::thread &thread : threads) {
        thread.join();
    }

    // (size, repeat) in the order first run.
    std::vector<std::pair<int, int>> order;
    std::map<std::pair<int, int>, Total> totals;
    QStringList header;
    QJsonArray devices;
    for (const DeviceRun &run : runs) {
        for (const QString &line : QString::fromUtf8(run.err).split('\n', Qt::SkipEmptyParts)) {
            WriteUtf8(stderr, QString("device %1: %2\n").arg(run.index).arg(line));
        }
        const std::vector<Figures> figures = format == OutputFormat::Json ? FromJson(run.out)
                                             : format == OutputFormat::Csv
                                                 ? FromCsv(run.out, &header)
                                                 : FromText(run.out);
        for (const Figures &each : figures) {
            const std::pair<int, int> key(each.size, each.repeat);
            if (totals.find(key) == totals.end()) {
                order.push_back(key);
            }
            Add(each, &totals[key]);
        }
        if (format == OutputFormat::Json) {
            devices.append(QJsonDocument::fromJson(run.out).object());
        } else if (format == OutputFormat::Csv && &run != &runs.front()) {
            // One table: the header once, then every device's rows.
            WriteUtf8(results, QString::fromUtf8(run.out).section('\n', 1));
        } else {
            WriteUtf8(results, QString::fromUtf8(run.out));
        }
    }

    if (format == OutputFormat::Json) {
        QJsonArray total;
        for (const auto &key : order) {
            const Total &sum = totals[key];
            total.append(QJsonObject{
                {"size", key.first},
                {"repeat", key.second},
                {"devices", qint64(sum.devices)},
                {"failed_devices", qint64(sum.failed)},
                {"exchanges_done", qint64(sum.exchanges)},
                {"bytes_sent", qint64(sum.bytesSent)},
                {"bytes_received", qint64(sum.bytesReceived)},
                {"elapsed_s", RoundedTo(sum.longestSeconds, kSecondsDecimals)},
                {"rate_mb_s", RoundedTo(sum.megabytesPerSecond, kRateDecimals)},
                {"rate_bytes_s", sum.megabytesPerSecond * kBytesPerMegabyte},
            });
        }
        WriteUtf8(results,
                  QString::fromUtf8(
                      QJsonDocument(QJsonObject{{"devices", devices}, {"total", total}}).toJson()));
    } else if (format == OutputFormat::Csv) {
        // Rows of the same table, told apart by device.path "all"; the cells that belong to one
        // device stay empty.
        for (const auto &key : order) {
            const Total &sum = totals[key];
            QStringList cells;
            for (const QString &name : header) {
                const std::map<QString, QString> known = {
                    {"size", QString::number(key.first)},
                    {"repeat", QString::number(key.second)},
                    {"exchanges_done", QString::number(qulonglong(sum.exchanges))},
                    {"bytes_sent", QString::number(qulonglong(sum.bytesSent))},
                    {"bytes_received", QString::number(qulonglong(sum.bytesReceived))},
                    {"elapsed_s", FormatFixed(sum.longestSeconds, kSecondsDecimals)},
                    {"rate_mb_s", FormatFixed(sum.megabytesPerSecond, kRateDecimals)},
                    {"rate_bytes_s", FormatExact(sum.megabytesPerSecond * kBytesPerMegabyte)},
                    {"failed", sum.failed != 0 ? "1" : "0"},
                    {"device.path", "all"}};
                const auto found = known.find(name);
                cells << (found != known.end() ? found->second : QString());
            }
            WriteUtf8(results, cells.join(',') + '\n');
        }
    } else {
        for (const auto &key : order) {
            const Total &sum = totals[key];
            WriteUtf8(results, QString("total of %1 devices: size %2, repeat %3: %4 exchanges, %5 "
                                       "bytes received, %6 MB/s together, the longest run %7 s, "
                                       "%8 failed\n")
                                   .arg(sum.devices)
                                   .arg(key.first)
                                   .arg(key.second)
                                   .arg(qulonglong(sum.exchanges))
                                   .arg(qulonglong(sum.bytesReceived))
                                   .arg(FormatFixed(sum.megabytesPerSecond, kRateDecimals),
                                        FormatFixed(sum.longestSeconds, kSecondsDecimals))
                                   .arg(sum.failed));
        }
    }
    return Worst(runs);
}
