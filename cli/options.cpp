#include "options.h"

#include "battery_command.h"
#include "fields.h"
#include "format.h"
#include "long_run_fields.h"
#include "metadata.h"

#include <functional>
#include <limits>

namespace {

using Limits::kMostExchanges;
using Limits::kMostRepeats;

// The help's description around the column lists, which come from the column constants.
const char kDescriptionStart[] =
    "Measures USB bulk throughput as the Brenvik window does: each exchange sends a 64-byte\n"
    "command on bulk OUT asking for a reply of SIZE bytes (byte 1 = SIZE / 256), then reads up\n"
    "to 81920 bytes on bulk IN. Runs go size by size, each size --repeat times; a run that\n"
    "fails ends the measurement.\n"
    "\n"
    "--queue N keeps N exchanges in flight (N commands written and N reply reads submitted\n"
    "ahead, replies taken in order), so that the figure is the device's and the bus's rather\n"
    "than the host's round trip; 1, the default, is the window's loop, one transfer at a time.\n"
    "The rate runs from the first submission to the last reply; in both loops latency runs\n"
    "from the submission of an exchange's command to the taking of its reply, and interval\n"
    "from one reply taken to the next (without a queue the two are the same).\n"
    "--timeout MS bounds each transfer from when it becomes the oldest transfer still in\n"
    "flight on its pipe, as WinUSB counts without RAW_IO, the same on every backend: with\n"
    "one transfer at a time that is its submission; with a queue the run clears the pipes'\n"
    "own time-outs and waits for each transfer itself, so that a read waiting behind the\n"
    "replies ahead of it does not time out, and a device that stops answering fails the run\n"
    "MS after its last reply.\n"
    "--raw-io: with a queue, RAW_IO on the bulk IN pipe, so that WinUSB hands each read to the\n"
    "host controller at once rather than after the one before it; it is set after each open\n"
    "where the 81920-byte reads are a multiple of the pipe's packet size and within its\n"
    "MAXIMUM_TRANSFER_SIZE: auto (default) says once on standard error where it is not,\n"
    "on refuses to run there (status 2), off never sets it (nor does --queue 1).\n"
    "After a failed run, and at every open before the first command, the replies the device\n"
    "still owes for earlier commands are read and dropped (after a failure at most the queue\n"
    "depth and one reads, 200 ms in all), so that no run takes another's replies.\n"
    "--check length (default) fails a run at the first reply whose length is not SIZE;\n"
    "--check pattern also checks the reference device's data (little-endian 32-bit words that\n"
    "hold their own offset in the stream, the first word received being the start);\n"
    "--check none counts what arrives.\n"
    "\n"
    "Results go to standard output; messages and the progress (only on a terminal) go to\n"
    "standard error, and with --verbose also the USB layer's log and pipe lines.\n"
    "\n"
    "--format text: first the device, once: \"device VID:PID, SPEED speed: PATH\"; per run\n"
    "  the window's line \"send: S,recived: R,speed: X MB/s \" (X the run's rate_mb_s), then\n"
    "  \"size N, repeat K: E exchanges in T s, latency us mean A p50 B p99 C max D, interval us\n"
    "  mean A p50 B p99 C max D\" (\", queue Q\" after the repeat with a queue; \", failed after\n"
    "  waiting W s: WHAT\" appended for a failed run); with --repeat above 1, a line per size\n"
    "  \"size N, R runs: rate MB/s min A median B max C\".\n";
const char kCsvRunColumnsIntroduction[] =
    "--format csv: one table, a header row and one row per run with the columns\n";
const char kCsvMetadataIntroduction[] =
    "  then the metadata columns, the same in every row, named by their json path:\n";
const char kCsvMetadataEnd[] = "settings.* (see json).\n";
const char kCsvAddedIntroduction[] =
    "  and last the columns added since, so that the others keep their positions:\n";
const char kCsvSummaryIntroduction[] =
    "  --summary FILE writes the per-size summary to FILE as a table of its own:\n";
const char kCsvSummaryEnd[] = ", the metadata columns, then";
const char kDescriptionEnd[] =
    "--format json: one document {\"tool\": {name, version}, \"started_at\": ISO 8601 UTC,\n"
    "  \"host\": {os, kernel, backend}, \"device\": {path, vid_pid, speed, pipes: {in, out:\n"
    "  {id, max_packet_size}}}, \"settings\": {sizes, exchanges, repeat, timeout_ms, queue,\n"
    "  check, device, environment, raw_io}, \"exchanges_per_run\": N, \"runs\": [...],\n"
    "  \"summary\": [...]}\n"
    "  whose run and summary objects have the csv columns as fields (failed: true or false),\n"
    "  runs also \"failure_message\"; the failure fields are null unless failed; summary is\n"
    "  always there. Device fields are null when no device was opened; environment holds the\n"
    "  BRENVIK_USB_* and BRENVIK_SIM_* variables that were set.\n"
    "\n"
    "size: reply bytes asked for; repeat: 1-based run of that size; rate: received bytes per\n"
    "second, 1 MB = 1048576 bytes; rate_mb_s is rounded to 3 decimals, rate_bytes_s (and the\n"
    "summary's *_bytes_s) is the same rate in bytes per second at full precision, which\n"
    "--baseline reads where a saved file has it; latency: from the submission of an\n"
    "exchange's command to the taking of its reply; interval: from one reply taken to the\n"
    "next, the first from the start; both in microseconds, p50 and p99 by nearest rank, empty\n"
    "(csv) or null (json) when no exchange was done; summary: rates of the completed runs of a\n"
    "size, median of an even count the mean of the middle two.\n"
    "A failed run counts the exchanges before the failing one and what that one moved; its\n"
    "elapsed_s runs from the start to the last good reply and its rate_mb_s is the completed\n"
    "exchanges' bytes over that time, while failure_wait_s is the failing transfer's wait,\n"
    "from the last good reply (or the start) to the failure; empty or null unless failed.\n"
    "failure_class: timeout, stall, device-gone, short-reply, long-reply, data-mismatch,\n"
    "interrupted or other; failure_exchange: the failing exchange, from 1; failure_operation:\n"
    "command-write or reply-read; failure_error: the platform's error code, with its name in\n"
    "failure_error_name (for example 121 ERROR_SEM_TIMEOUT, 31 ERROR_GEN_FAILURE, 1167\n"
    "ERROR_DEVICE_NOT_CONNECTED), empty for a reply that failed its check; an interrupted\n"
    "run has neither operation nor error. WinUSB reports any read or write error as 31, so\n"
    "the endpoint's GET_STATUS decides: stall when it reports the halt, other when not or\n"
    "when it cannot be read; device-gone also for 2 ERROR_FILE_NOT_FOUND and 433\n"
    "ERROR_NO_SUCH_DEVICE. A stalled pipe is reset before the device is released.\n"
    "--list prints \"INDEX<tab>PATH<tab>SPEED<tab>PIPE_IN<tab>PIPE_OUT\" per device (csv:\n"
    "index,path,speed,pipe_in,pipe_out; json: {\"devices\": [...]}); speed low, full or high.\n"
    "\n"
    "--plot FILE draws two panels over one reply-size axis: rate (median line, min-max band\n"
    "of the repeats, the bulk limit of each speed: super 461.54 MB/s, high 50.78 MB/s, full\n"
    "1.16 MB/s; low speed\n"
    "has no bulk transfers) above latency p50 and p99. A size asked for without a completed\n"
    "run is marked with its failure class, or \"not run\". FILE ends in .svg or .png.\n"
    "With --from A.json[,B.json...] it draws saved json results instead of measuring, one\n"
    "colour and legend group per file; results at different speeds get log scales.\n"
    "--baseline FILE.json compares each size's median rate with the saved one and prints the\n"
    "ratios (text: on standard output; csv and json: on standard error, json also in its\n"
    "\"baseline\" field) and the sizes missing on either side; with --from, the one saved\n"
    "result is compared instead of a measurement. First it compares the settings that shape a\n"
    "rate: settings.queue, settings.check, settings.exchanges, settings.timeout_ms,\n"
    "device.speed, host.backend, device.vid_pid and settings.mode (a file without one: reply),\n"
    "and names each that differs on standard error (\"baseline FILE: settings.queue differs:\n"
    "this run 1, baseline 8\"); a setting only one side records differs. With --min-ratio,\n"
    "settings that differ refuse the comparison (status 64; before measuring, except for speed\n"
    "and VID:PID, known once the device is open) unless --baseline-any is given. The json\n"
    "\"baseline\" field has the differences, \"refused\", and the baseline's own tool,\n"
    "started_at, host, device and settings.\n"
    "Saved files (--from, --baseline) are checked whole before use: a regular file or a pipe\n"
    "that has a writer, at most 64 MiB; each run's size a size --size takes, counts whole\n"
    "numbers in range, rates finite and not negative, failed a json boolean; a baseline's\n"
    "complete runs must have a rate above 0. One message names the file, the run (from 1) and\n"
    "the field. A --summary or --plot file that is a named pipe is written only when a process\n"
    "reads it; else it is refused at once (status 74).\n"
    "\n"
    "Exit status: 0 all runs complete (for --list: at least one device, and every device\n"
    "opened), 1 a run failed (a transfer, or a reply's check; its partial figures are\n"
    "printed), 2 no device could be opened (for --list: none present; also --raw-io on where\n"
    "RAW_IO cannot be set), 3 a size's median rate\n"
    "below --min-ratio times the baseline's, or no size in common with it, 64 usage error\n"
    "(also a refused backend variable, a saved result that cannot be read or breaks a rule,\n"
    "too little memory to read it, a baseline comparison refused for differing settings,\n"
    "--plot in a build without charts),\n"
    "65 --plot --from: no completed run in the saved results, nothing drawn (a measurement\n"
    "without one keeps its 1 or 2 and draws nothing either), 74 the results could not be\n"
    "written to standard output, or a file of --summary or --plot not written (also a\n"
    "picture without the memory to draw it), 130 interrupted by SIGINT and 143 by SIGTERM (on\n"
    "Windows: Ctrl+C; Ctrl+Break or the console closed): the run in progress ends at its next\n"
    "exchange boundary as a failed run ends, reported as interrupted with its figures, and\n"
    "every run, the summary and the --summary and --plot files are written as usual; a\n"
    "second signal ends the process at once.\n"
    "--battery: 0 every case that ran passed (not-run cases did not run), 1 a case failed or\n"
    "hung, 2 no device could be opened, 74 the results or the --junit file not written.\n"
    "Environment: BRENVIK_USB_BACKEND (native, simulated), BRENVIK_USB_IDS, and for the\n"
    "simulated device BRENVIK_SIM_DEVICES, BRENVIK_SIM_SPEED, BRENVIK_SIM_TIMING,\n"
    "BRENVIK_SIM_FAULT, BRENVIK_SIM_PROTOCOL.\n"
    "--mode in, out or loopback, a size that is not a multiple of 256 up to 65280, or --zlp\n"
    "need a device of protocol version 2 (device/README.md): the device is asked first, and\n"
    "one that speaks only the classic protocol is refused with status 2 before anything is\n"
    "sent on its bulk pipes.";

// Digits only: QString::toUInt would also take signs and surrounding blanks.
bool ParseCount(const QString &text, uint64_t least, uint64_t most, uint64_t *value) {
    if (text.isEmpty() || text.size() > 20) {
        return false;
    }
    for (QChar character : text) {
        if (character < QLatin1Char('0') || character > QLatin1Char('9')) {
            return false;
        }
    }
    bool ok = false;
    const qulonglong parsed = text.toULongLong(&ok);
    if (!ok || parsed < least || parsed > most) {
        return false;
    }
    *value = parsed;
    return true;
}

QString CountRefusal(const char *option, const QString &text, uint64_t least, uint64_t most) {
    return QString("%1 \"%2\": must be a whole number from %3 to %4")
        .arg(QLatin1String(option), text)
        .arg(qulonglong(least))
        .arg(qulonglong(most));
}

bool ReadSizes(const QStringList &values, std::vector<int> *sizes, QString *error) {
    for (const QString &value : values) {
        for (const QString &item : value.split(QLatin1Char(','))) {
            uint64_t size = 0;
            if (!ParseCount(item.trimmed(), 1, DeviceProtocol::kLargestReplyAtLeast, &size)) {
                *error = QString("--size \"%1\": a size must be from 1 to %2 bytes (a classic "
                                 "device takes multiples of %3 up to %4)")
                             .arg(item)
                             .arg(DeviceProtocol::kLargestReplyAtLeast)
                             .arg(kSizeUnit)
                             .arg(kLargestSize);
                return false;
            }
            sizes->push_back(int(size));
        }
    }
    return true;
}

bool ReadDevice(const QString &value, DeviceSelection *selection, QString *error) {
    uint64_t index = 0;
    if (ParseCount(value, 0, std::numeric_limits<uint32_t>::max(), &index)) {
        *selection = DeviceSelection::ByIndex(uint32_t(index));
        return true;
    }
    if (value.isEmpty()) {
        *error = "--device \"\": give a device index from --list or a device path";
        return false;
    }
    *selection = DeviceSelection::ByPath(value.toStdString());
    return true;
}

template <typename Count>
bool ReadCount(const QString &text, const char *option, uint64_t least, uint64_t most, Count *count,
               QString *error) {
    uint64_t value = 0;
    if (!ParseCount(text, least, most, &value)) {
        *error = CountRefusal(option, text, least, most);
        return false;
    }
    *count = Count(value);
    return true;
}

bool ReadCheck(const QString &value, ReplyCheck *check, QString *error) {
    for (ReplyCheck candidate : {ReplyCheck::None, ReplyCheck::Length, ReplyCheck::Pattern}) {
        if (value == ReplyCheckName(candidate)) {
            *check = candidate;
            return true;
        }
    }
    *error = QString("--check \"%1\": accepted values: length, pattern, none").arg(value);
    return false;
}

bool ReadMode(const QString &value, DeviceProtocol::Mode *mode, QString *error) {
    using DeviceProtocol::Mode;
    for (Mode candidate : {Mode::Reply, Mode::In, Mode::Out, Mode::Loopback}) {
        if (value == DeviceProtocol::ModeName(candidate)) {
            *mode = candidate;
            return true;
        }
    }
    *error = QString("--mode \"%1\": accepted values: reply, in, out, loopback").arg(value);
    return false;
}

bool ReadRawIo(const QString &value, RawIoChoice *choice, QString *error) {
    for (RawIoChoice candidate : {RawIoChoice::Auto, RawIoChoice::On, RawIoChoice::Off}) {
        if (value == RawIoChoiceName(candidate)) {
            *choice = candidate;
            return true;
        }
    }
    *error = QString("--raw-io \"%1\": accepted values: auto, on, off").arg(value);
    return false;
}

bool ReadFormat(const QString &value, OutputFormat *format, QString *error) {
    if (value == "text") {
        *format = OutputFormat::Text;
    } else if (value == "csv") {
        *format = OutputFormat::Csv;
    } else if (value == "json") {
        *format = OutputFormat::Json;
    } else {
        *error = QString("--format \"%1\": accepted values: text, csv, json").arg(value);
        return false;
    }
    return true;
}

bool ReadFileName(const QString &value, const char *option, QString *file, QString *error) {
    if (value.isEmpty()) {
        *error = QString("%1 \"\": give a file name").arg(QLatin1String(option));
        return false;
    }
    *file = value;
    return true;
}

bool ReadPlotFile(const QString &value, QString *file, PlotFormat *format, QString *error) {
    if (!ReadFileName(value, "--plot", file, error)) {
        return false;
    }
    const QString lower = value.toLower();
    if (lower.endsWith(".svg")) {
        *format = PlotFormat::Svg;
    } else if (lower.endsWith(".png")) {
        *format = PlotFormat::Png;
    } else {
        *error = QString("--plot \"%1\": the file name must end in .svg or .png").arg(value);
        return false;
    }
    return true;
}

bool ReadPlotSize(const QString &value, QSize *size, QString *error) {
    constexpr uint64_t kLeast = 200;
    constexpr uint64_t kMost = 8000;
    const QStringList parts = value.split(QLatin1Char('x'));
    uint64_t width = 0;
    uint64_t height = 0;
    if (parts.size() != 2 || !ParseCount(parts[0], kLeast, kMost, &width) ||
        !ParseCount(parts[1], kLeast, kMost, &height)) {
        *error = QString("--plot-size \"%1\": give WIDTHxHEIGHT in pixels, each from %2 to %3")
                     .arg(value)
                     .arg(kLeast)
                     .arg(kMost);
        return false;
    }
    *size = QSize(int(width), int(height));
    return true;
}

bool ReadFromFiles(const QStringList &values, QStringList *files, QString *error) {
    for (const QString &value : values) {
        for (const QString &file : value.split(QLatin1Char(','))) {
            if (file.isEmpty()) {
                *error = QString("--from \"%1\": an empty file name").arg(value);
                return false;
            }
            *files << file;
        }
    }
    return true;
}

bool ReadRatio(const QString &value, std::optional<double> *ratio, QString *error) {
    bool ok = false;
    const double parsed = value.toDouble(&ok);
    if (!ok || !(parsed > 0) || parsed > 1000) {
        *error = QString("--min-ratio \"%1\": must be a number above 0 (0.9: at least 90 % of "
                         "the baseline's median rate)")
                     .arg(value);
        return false;
    }
    *ratio = parsed;
    return true;
}

// One row per option, in the order --help lists them. `read` gets every value given (the last
// one counts for an option that takes one) and is called only when the option was given.
struct OptionRow {
    const char *name;
    const char *valueName; // null for a flag
    QString help;
    bool (*read)(const QStringList &values, CliOptions *options, QString *error);
};

const std::vector<OptionRow> &OptionTable() {
    static const std::vector<OptionRow> rows = {
        {"list", nullptr, "List the devices of the class and exit.",
         [](const QStringList &, CliOptions *options, QString *) {
             options->list = true;
             return true;
         }},
        {"battery", nullptr,
         "Run the bring-up checks on the device instead of a measurement: one verdict per case "
         "(pass, fail, not-run, hung); exit status 0 when every case that ran passed, else 1.",
         [](const QStringList &, CliOptions *options, QString *) {
             options->battery = true;
             return true;
         }},
        {"battery-cases", "A,B",
         "With --battery: only these cases (--list-cases names them); a comma list or the option "
         "repeated.",
         [](const QStringList &values, CliOptions *options, QString *error) {
             return ReadBatteryCaseNames(values, &options->batteryCases, error);
         }},
        {"list-cases", nullptr, "Name the cases of --battery, one line each, and exit.",
         [](const QStringList &, CliOptions *options, QString *) {
             options->listCases = true;
             return true;
         }},
        {"junit", "FILE", "With --battery: also write the verdicts to FILE as JUnit XML.",
         [](const QStringList &values, CliOptions *options, QString *error) {
             return ReadFileName(values.last(), "--junit", &options->junitFile, error);
         }},
        {"inspect", nullptr,
         "Report the link instead of measuring: the speed negotiated and the one the device can "
         "do, its endpoints, the bulk limit, the Microsoft OS descriptors.",
         [](const QStringList &, CliOptions *options, QString *) {
             options->inspect = true;
             return true;
         }},
        {"device", "INDEX|PATH|all",
         "Device to open: an index or a path from --list (default: the last one); all: every "
         "device of the class at once, with their total.",
         [](const QStringList &values, CliOptions *options, QString *error) {
             options->allDevices = values.last() == "all";
             return options->allDevices || ReadDevice(values.last(), &options->selection, error);
         }},
        {"size", "N",
         QString("Transfer size in bytes, 1 to %3; a classic device takes multiples of %1 up to "
                 "%2; repeat the option or give a comma list (default: 512).")
             .arg(kSizeUnit)
             .arg(kLargestSize)
             .arg(DeviceProtocol::kLargestReplyAtLeast),
         [](const QStringList &values, CliOptions *options, QString *error) {
             return ReadSizes(values, &options->sizes, error);
         }},
        {"sweep", nullptr, "Run the window's sizes: 512, 1024, 2048, 4096, 8192, 10240.",
         [](const QStringList &, CliOptions *options, QString *) {
             options->sizes = SweepSizes();
             return true;
         }},
        {"exchanges", "N", QString("Exchanges per run (default: %1).").arg(kExchangesPerRun),
         [](const QStringList &values, CliOptions *options, QString *error) {
             return ReadCount(values.last(), "--exchanges", 1, kMostExchanges, &options->exchanges,
                              error);
         }},
        {"duration", "T",
         "Run each size for T (30s, 10m, 24h) instead of a number of exchanges, in buckets of "
         "--interval.",
         [](const QStringList &values, CliOptions *options, QString *error) {
             return ReadDuration(values.last(), "--duration", kShortestInterval,
                                 &options->longRun.duration, error);
         }},
        {"interval", "I",
         "With --duration: the length of each bucket, at least 100ms (default: 1s).",
         [](const QStringList &values, CliOptions *options, QString *error) {
             return ReadDuration(values.last(), "--interval", kShortestInterval,
                                 &options->longRun.interval, error);
         }},
        {"gap-threshold", "F",
         "With --duration: a bucket below F times the median bucket rate is a gap (default: 0.5).",
         [](const QStringList &values, CliOptions *options, QString *error) {
             return ReadGapThreshold(values.last(), &options->longRun.gapThreshold, error);
         }},
        {"timeline", "FILE", "With --duration: write the buckets to FILE as csv.",
         [](const QStringList &values, CliOptions *options, QString *error) {
             return ReadFileName(values.last(), "--timeline", &options->longRun.timelineFile,
                                 error);
         }},
        {"keep-going", nullptr,
         "With --duration: count a failure, open the device again (waiting while it is gone) and "
         "go on until the time is up; exit status 1 when any failure was seen.",
         [](const QStringList &, CliOptions *options, QString *) {
             options->longRun.keepGoing = true;
             return true;
         }},
        {"latency-log", "FILE", "Write every exchange's latency and interval to FILE as csv.",
         [](const QStringList &values, CliOptions *options, QString *error) {
             return ReadFileName(values.last(), "--latency-log", &options->longRun.latencyLogFile,
                                 error);
         }},
        {"repeat", "N", "Runs of each size (default: 1).",
         [](const QStringList &values, CliOptions *options, QString *error) {
             return ReadCount(values.last(), "--repeat", 1, kMostRepeats, &options->repeat, error);
         }},
        {"timeout", "MS",
         QString("Time-out of each transfer in milliseconds, from when it becomes the oldest in "
                 "flight on its pipe (default: %1).")
             .arg(kTransferTimeoutMs),
         [](const QStringList &values, CliOptions *options, QString *error) {
             return ReadCount(values.last(), "--timeout", 1, std::numeric_limits<ULONG>::max(),
                              &options->timeoutMs, error);
         }},
        {"queue", "N",
         QString("Exchanges kept in flight, 1 to %1 (default: 1, one transfer at a time).")
             .arg(kMostQueuedExchanges),
         [](const QStringList &values, CliOptions *options, QString *error) {
             return ReadCount(values.last(), "--queue", 1, kMostQueuedExchanges,
                              &options->queueDepth, error);
         }},
        {"raw-io", "WHEN",
         "With a queue, RAW_IO on the bulk IN pipe: auto (default) where the reads allow it, on "
         "or refuse to run (status 2), off never.",
         [](const QStringList &values, CliOptions *options, QString *error) {
             return ReadRawIo(values.last(), &options->rawIo, error);
         }},
        {"mode", "MODE",
         "What is measured: reply (default; the classic exchange), in (device to host), out "
         "(host to device, checked by the device) or loopback (echoed, checked here).",
         [](const QStringList &values, CliOptions *options, QString *error) {
             return ReadMode(values.last(), &options->mode, error);
         }},
        {"protocol", "NAME",
         "brenvik (default: the classic protocol, or version 2 where the options need it) or "
         "zero, a gadget-zero device (SourceSink, Loopback) named in BRENVIK_USB_IDS.",
         [](const QStringList &values, CliOptions *options, QString *error) {
             if (values.last() != "brenvik" && values.last() != "zero") {
                 *error = QString("--protocol \"%1\": accepted values: brenvik, zero")
                              .arg(values.last());
                 return false;
             }
             options->gadgetZero = values.last() == "zero";
             return true;
         }},
        {"zero-pattern", "PATTERN",
         "With --protocol zero, the pattern the device was given: zeros (0), mod63 (1) or none "
         "(2, the default; then only --check length or none).",
         [](const QStringList &values, CliOptions *options, QString *error) {
             const QString &value = values.last();
             if (value == "zeros") {
                 options->zeroPattern = GadgetZeroPattern::Zeros;
             } else if (value == "mod63") {
                 options->zeroPattern = GadgetZeroPattern::Mod63;
             } else if (value == "none") {
                 options->zeroPattern = GadgetZeroPattern::None;
             } else {
                 *error = QString("--zero-pattern \"%1\": accepted values: zeros, mod63, none")
                              .arg(value);
                 return false;
             }
             return true;
         }},
        {"zlp", nullptr,
         "Ask the device to end each transfer of a multiple of the packet size with a "
         "zero-length packet (version 2).",
         [](const QStringList &, CliOptions *options, QString *) {
             options->zeroLengthPacket = true;
             return true;
         }},
        {"check", "WHAT", "What each reply must be: length, pattern or none (default: length).",
         [](const QStringList &values, CliOptions *options, QString *error) {
             return ReadCheck(values.last(), &options->check, error);
         }},
        {"format", "FORMAT", "Output: text, csv or json (default: text).",
         [](const QStringList &values, CliOptions *options, QString *error) {
             return ReadFormat(values.last(), &options->format, error);
         }},
        {"backend", "NAME",
         "USB backend: native or simulated (default: BRENVIK_USB_BACKEND, else native).",
         [](const QStringList &values, CliOptions *options, QString *error) {
             if (values.last().isEmpty()) {
                 *error = "--backend \"\": accepted values: native, simulated";
                 return false;
             }
             options->backend = values.last();
             return true;
         }},
        {"verbose", nullptr, "Also show the USB layer's log and pipe lines on standard error.",
         [](const QStringList &, CliOptions *options, QString *) {
             options->verbose = true;
             return true;
         }},
        {"summary", "FILE", "Write the per-size summary of the rates to FILE as csv.",
         [](const QStringList &values, CliOptions *options, QString *error) {
             return ReadFileName(values.last(), "--summary", &options->summaryFile, error);
         }},
        {"plot", "FILE", "Draw rate and latency against reply size into FILE (.svg or .png).",
         [](const QStringList &values, CliOptions *options, QString *error) {
             return ReadPlotFile(values.last(), &options->plotFile, &options->plotFormat, error);
         }},
        {"plot-size", "WIDTHxHEIGHT", "Size of the chart in pixels (default: 1200x800).",
         [](const QStringList &values, CliOptions *options, QString *error) {
             return ReadPlotSize(values.last(), &options->plotSize, error);
         }},
        {"from", "FILE.json",
         "Draw (--plot) or compare (--baseline) saved json results instead of measuring; a "
         "comma list or the option repeated.",
         [](const QStringList &values, CliOptions *options, QString *error) {
             return ReadFromFiles(values, &options->fromFiles, error);
         }},
        {"baseline", "FILE.json",
         "Compare each size's median rate with the saved json result FILE.json.",
         [](const QStringList &values, CliOptions *options, QString *error) {
             return ReadFileName(values.last(), "--baseline", &options->baselineFile, error);
         }},
        {"min-ratio", "R",
         "With --baseline: exit with status 3 when a size's median rate is below R times the "
         "baseline's; refused (status 64) when the baseline was measured with other settings.",
         [](const QStringList &values, CliOptions *options, QString *error) {
             return ReadRatio(values.last(), &options->minRatio, error);
         }},
        {"baseline-any", nullptr,
         "With --min-ratio: judge the ratios even when the baseline was measured with other "
         "settings (queue, check, exchanges, time-out, speed, backend, VID:PID, mode); the "
         "differences are still named.",
         [](const QStringList &, CliOptions *options, QString *) {
             options->baselineAny = true;
             return true;
         }},
    };
    return rows;
}

// The items joined by commas, broken after a comma where a line would grow past `width`.
QString WrappedList(const QStringList &items, const QString &indent, int width) {
    QString text;
    QString line = indent;
    for (int index = 0; index < items.size(); ++index) {
        const QString item = items[index] + (index + 1 < items.size() ? "," : "");
        if (line.size() > indent.size() && line.size() + item.size() > width) {
            text += line + '\n';
            line = indent;
        }
        line += item;
    }
    return text + line;
}

QString Description() {
    constexpr int kHelpWidth = 90;
    const QString indent = "  ";
    QStringList metadataColumns = MetadataColumnNames(ResultMetadata());
    metadataColumns << QString(kCsvMetadataEnd).chopped(1);
    return QString::fromUtf8(kDescriptionStart) + kCsvRunColumnsIntroduction +
           WrappedList(NameList(Field::kRunColumns), indent, kHelpWidth) + '\n' +
           kCsvMetadataIntroduction + WrappedList(metadataColumns, indent, kHelpWidth) + '\n' +
           kCsvAddedIntroduction +
           WrappedList(NameList(Field::kRunColumnsAfterMetadata) +
                           NameList(Field::kRunColumnsOfLongRuns),
                       indent, kHelpWidth) +
           ".\n" + kCsvSummaryIntroduction + indent + NameList(Field::kSummaryColumns).join(',') +
           kCsvSummaryEnd + '\n' + indent +
           NameList(Field::kSummaryColumnsAfterMetadata).join(',') + ".\n" +
           QString::fromUtf8(kDescriptionEnd);
}

// --battery, --inspect and --list-cases do something else than a measurement: the options that
// shape one have no place beside them.
bool CheckBatteryCombinations(const CliOptions &options,
                              const std::function<bool(const char *)> &given, QString *error) {
    if (!options.battery) {
        for (const char *name : {"battery-cases", "junit"}) {
            if (given(name)) {
                *error = QString("--%1 needs --battery").arg(QLatin1String(name));
                return false;
            }
        }
    }
    const char *modes[] = {"battery", "inspect", "list-cases", "list"};
    const char *mode = nullptr;
    for (const char *name : modes) {
        if (!given(name)) {
            continue;
        }
        if (mode != nullptr) {
            *error = QString("--%1 and --%2 exclude each other")
                         .arg(QLatin1String(mode), QLatin1String(name));
            return false;
        }
        mode = name;
    }
    if (mode == nullptr || QLatin1String(mode) == QLatin1String("list")) {
        return true;
    }
    for (const char *name :
         {"size", "sweep", "exchanges", "repeat", "queue", "raw-io", "check", "summary", "plot",
          "plot-size", "from", "baseline", "min-ratio", "baseline-any"}) {
        if (given(name)) {
            *error =
                QString("--%1 does not go with --%2").arg(QLatin1String(name), QLatin1String(mode));
            return false;
        }
    }
    if (options.format == OutputFormat::Csv && QLatin1String(mode) != QLatin1String("list-cases")) {
        *error = QString("--%1 writes text or json, not csv").arg(QLatin1String(mode));
        return false;
    }
    return true;
}

// Combinations that contradict each other or would leave an option without effect.
bool CheckCombinations(const CliOptions &options, const std::function<bool(const char *)> &given,
                       QString *error) {
    const auto refuse = [error](const QString &message) {
        *error = message;
        return false;
    };
    if (given("sweep") && given("size")) {
        return refuse("--sweep and --size exclude each other");
    }
    if (given("plot-size") && options.plotFile.isEmpty()) {
        return refuse("--plot-size needs --plot");
    }
    if (options.minRatio && options.baselineFile.isEmpty()) {
        return refuse("--min-ratio needs --baseline");
    }
    if (options.baselineAny && !options.minRatio) {
        return refuse("--baseline-any needs --min-ratio");
    }
    if (options.gadgetZero) {
        if (options.mode == DeviceProtocol::Mode::Reply && !options.battery) {
            return refuse("--protocol zero needs --mode in, out or loopback: gadget zero has no "
                          "replies");
        }
        if (options.zeroLengthPacket) {
            return refuse("--zlp does not go with --protocol zero");
        }
        if (options.check == ReplyCheck::Pattern &&
            options.zeroPattern == GadgetZeroPattern::None) {
            return refuse("--check pattern with --protocol zero needs --zero-pattern zeros or "
                          "mod63");
        }
    } else if (given("zero-pattern")) {
        return refuse("--zero-pattern needs --protocol zero");
    }
    if (options.rawIo == RawIoChoice::On && options.queueDepth == 1) {
        return refuse("--raw-io on needs --queue above 1: the window's loop never sets RAW_IO");
    }
    if (!CheckBatteryCombinations(options, given, error)) {
        return false;
    }
    if (options.allDevices) {
        for (const char *name :
             {"plot", "summary", "baseline", "timeline", "latency-log", "battery", "inspect"}) {
            if (given(name)) {
                return refuse(QString("--%1 does not go with --device all, whose devices each "
                                      "have a result of their own")
                                  .arg(QLatin1String(name)));
            }
        }
    }
    QString longRunError;
    if (!CheckLongRunCombinations(options.longRun, given("exchanges"), given("gap-threshold"),
                                  given("interval"), &longRunError)) {
        return refuse(longRunError);
    }
    if (options.list) {
        for (const char *name :
             {"summary", "plot", "from", "baseline", "duration", "timeline", "latency-log"}) {
            if (given(name)) {
                return refuse(QString("--%1 does not go with --list").arg(QLatin1String(name)));
            }
        }
    }
    if (!options.fromFiles.isEmpty()) {
        if (options.plotFile.isEmpty() && options.baselineFile.isEmpty()) {
            return refuse("--from needs --plot or --baseline");
        }
        if (!options.baselineFile.isEmpty() && options.fromFiles.size() != 1) {
            return refuse("--baseline compares one saved result: give --from a single file");
        }
        for (const char *name : {"device", "size", "sweep", "exchanges", "repeat", "timeout",
                                 "summary", "backend", "duration", "timeline", "latency-log"}) {
            if (given(name)) {
                return refuse(QString("--%1 does not go with --from, which measures nothing")
                                  .arg(QLatin1String(name)));
            }
        }
    }
    return true;
}

} // namespace

const char *ReplyCheckName(ReplyCheck check) {
    switch (check) {
    case ReplyCheck::None:
        return "none";
    case ReplyCheck::Pattern:
        return "pattern";
    case ReplyCheck::Length:
        break;
    }
    return "length";
}

const char *ProtocolName(const CliOptions &options) {
    if (options.gadgetZero) {
        return "zero";
    }
    return NeedsVersion2(options) ? "brenvik-2" : "classic";
}

bool NeedsVersion2(const CliOptions &options) {
    if (options.gadgetZero) {
        return false;
    }
    const bool classicSizes = std::all_of(options.sizes.begin(), options.sizes.end(), [](int size) {
        return size % kSizeUnit == 0 && size <= kLargestSize;
    });
    return options.mode != DeviceProtocol::Mode::Reply || options.zeroLengthPacket || !classicSizes;
}

const std::vector<int> &SweepSizes() {
    static const std::vector<int> sizes = {512, 1024, 2048, 4096, 8192, 10240};
    return sizes;
}

ParseOutcome ParseCliOptions(QCommandLineParser &parser, const QStringList &arguments,
                             CliOptions *options, QString *error) {
    parser.setApplicationDescription(Description());
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    for (const OptionRow &row : OptionTable()) {
        parser.addOption(row.valueName ? QCommandLineOption(row.name, row.help, row.valueName)
                                       : QCommandLineOption(row.name, row.help));
    }

    if (!parser.parse(arguments)) {
        *error = parser.errorText();
        return ParseOutcome::UsageError;
    }
    if (parser.isSet(help) || parser.isSet("help-all")) {
        return ParseOutcome::Help;
    }
    if (parser.isSet(version)) {
        return ParseOutcome::Version;
    }
    if (!parser.positionalArguments().isEmpty()) {
        *error = QString("unexpected argument \"%1\"").arg(parser.positionalArguments().first());
        return ParseOutcome::UsageError;
    }

    CliOptions read;
    for (const OptionRow &row : OptionTable()) {
        if (parser.isSet(row.name) && !row.read(parser.values(row.name), &read, error)) {
            return ParseOutcome::UsageError;
        }
    }
    if (read.sizes.empty()) {
        read.sizes = {512};
    }
    const auto given = [&parser](const char *name) { return parser.isSet(name); };
    if (!CheckCombinations(read, given, error)) {
        return ParseOutcome::UsageError;
    }
    *options = read;
    return ParseOutcome::Run;
}
