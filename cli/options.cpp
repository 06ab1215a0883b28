#include "options.h"

#include <limits>

namespace {

// The durations array holds one 8-byte entry per exchange; this keeps it under a gigabyte.
constexpr uint64_t kMostExchanges = 100000000;
constexpr uint64_t kMostRepeats = 1000000;

const char kDescription[] =
    "Measures USB bulk throughput as the Brenvik window does: each exchange sends a 64-byte\n"
    "command on bulk OUT asking for a reply of SIZE bytes (byte 1 = SIZE / 256), then reads up\n"
    "to 81920 bytes on bulk IN. Runs go size by size, each size --repeat times; a run that\n"
    "fails ends the measurement.\n"
    "\n"
    "Results go to standard output; messages, the USB layer's lines and the progress (only on\n"
    "a terminal) go to standard error.\n"
    "\n"
    "--format text: per run the window's line \"send: S,recived: R,speed: X MB/s \", then\n"
    "  \"size N, repeat K: E exchanges in T s, latency us mean A p50 B p99 C max D\"\n"
    "  (\", failed: MESSAGE\" appended for a failed run); with --repeat above 1, a line per\n"
    "  size \"size N, R runs: rate MB/s min A median B max C\".\n"
    "--format csv: a header row and one row per run with the columns\n"
    "  size,repeat,exchanges_done,bytes_sent,bytes_received,elapsed_s,rate_mb_s,\n"
    "  latency_mean_us,latency_p50_us,latency_p99_us,latency_max_us,failed\n"
    "  with --repeat above 1, then a blank line and a second table with the columns\n"
    "  size,runs,rate_min_mb_s,rate_median_mb_s,rate_max_mb_s\n"
    "--format json: one document {\"exchanges_per_run\": N, \"runs\": [...], \"summary\": [...]}\n"
    "  whose run and summary objects have the csv columns as fields (failed: true or false),\n"
    "  runs also \"failure_message\" (null unless failed); summary is always there.\n"
    "\n"
    "size: reply bytes asked for; repeat: 1-based run of that size; rate: received bytes per\n"
    "second, 1 MB = 1048576 bytes; latency: each exchange's time in microseconds, p50 and p99\n"
    "by nearest rank, empty (csv) or null (json) when no exchange was done; summary: rates of\n"
    "the completed runs of a size, median of an even count the mean of the middle two.\n"
    "--list prints \"INDEX<tab>PATH<tab>SPEED<tab>PIPE_IN<tab>PIPE_OUT\" per device (csv:\n"
    "index,path,speed,pipe_in,pipe_out; json: {\"devices\": [...]}); speed low, full or high.\n"
    "\n"
    "Exit status: 0 all runs complete (for --list: every device opened), 1 a transfer failed\n"
    "(its partial figures are printed), 2 no device could be opened, 64 usage error (also a\n"
    "refused backend variable), 74 the results could not be written to standard output.\n"
    "Environment: BRENVIK_USB_BACKEND (native, simulated), BRENVIK_USB_IDS, and for the\n"
    "simulated device BRENVIK_SIM_DEVICES, BRENVIK_SIM_SPEED, BRENVIK_SIM_TIMING,\n"
    "BRENVIK_SIM_FAULT.";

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
            if (!ParseCount(item.trimmed(), 1, kLargestSize, &size) || size % kSizeUnit != 0) {
                *error = QString("--size \"%1\": a size must be a positive multiple of %2 up to "
                                 "%3, since byte 1 of the command holds size / %2")
                             .arg(item)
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

} // namespace

const std::vector<int> &SweepSizes() {
    static const std::vector<int> sizes = {512, 1024, 2048, 4096, 8192, 10240};
    return sizes;
}

ParseOutcome ParseCliOptions(QCommandLineParser &parser, const QStringList &arguments,
                             CliOptions *options, QString *error) {
    parser.setApplicationDescription(QString::fromUtf8(kDescription));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    const QCommandLineOption list("list", "List the devices of the class and exit.");
    const QCommandLineOption device(
        "device", "Device to open: an index or a path from --list (default: the last one).",
        "INDEX|PATH");
    const QCommandLineOption size(
        "size",
        "Reply size in bytes: a multiple of 256 up to 65280; repeat the option or give a comma "
        "list (default: 512).",
        "N");
    const QCommandLineOption sweep("sweep", "Run the window's sizes: 512, 1024, 2048, 4096, 8192, "
                                            "10240.");
    const QCommandLineOption exchanges(
        "exchanges", QString("Exchanges per run (default: %1).").arg(kExchangesPerRun), "N");
    const QCommandLineOption repeat("repeat", "Runs of each size (default: 1).", "N");
    const QCommandLineOption timeout(
        "timeout",
        QString("Time-out of each transfer in milliseconds (default: %1).").arg(kTransferTimeoutMs),
        "MS");
    const QCommandLineOption format("format", "Output: text, csv or json (default: text).",
                                    "FORMAT");
    const QCommandLineOption backend(
        "backend", "USB backend: native or simulated (default: BRENVIK_USB_BACKEND, else native).",
        "NAME");
    parser.addOptions({list, device, size, sweep, exchanges, repeat, timeout, format, backend});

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
    read.list = parser.isSet(list);
    read.backend = parser.value(backend);
    if (parser.isSet(backend) && read.backend.isEmpty()) {
        *error = "--backend \"\": accepted values: native, simulated";
        return ParseOutcome::UsageError;
    }
    if (parser.isSet(sweep) && parser.isSet(size)) {
        *error = "--sweep and --size exclude each other";
        return ParseOutcome::UsageError;
    }
    if (parser.isSet(device) && !ReadDevice(parser.value(device), &read.selection, error)) {
        return ParseOutcome::UsageError;
    }
    if (!ReadSizes(parser.values(size), &read.sizes, error)) {
        return ParseOutcome::UsageError;
    }
    if (parser.isSet(sweep)) {
        read.sizes = SweepSizes();
    } else if (read.sizes.empty()) {
        read.sizes = {512};
    }

    struct CountOption {
        const QCommandLineOption &option;
        const char *name;
        uint64_t least;
        uint64_t most;
        uint64_t *value;
    };
    uint64_t exchangeCount = read.exchanges;
    uint64_t repeatCount = read.repeat;
    uint64_t timeoutMs = read.timeoutMs;
    const CountOption counts[] = {
        {exchanges, "--exchanges", 1, kMostExchanges, &exchangeCount},
        {repeat, "--repeat", 1, kMostRepeats, &repeatCount},
        {timeout, "--timeout", 1, std::numeric_limits<ULONG>::max(), &timeoutMs},
    };
    for (const CountOption &count : counts) {
        const QString text = parser.value(count.option);
        if (parser.isSet(count.option) && !ParseCount(text, count.least, count.most, count.value)) {
            *error = CountRefusal(count.name, text, count.least, count.most);
            return ParseOutcome::UsageError;
        }
    }
    read.exchanges = uint32_t(exchangeCount);
    read.repeat = uint32_t(repeatCount);
    read.timeoutMs = ULONG(timeoutMs);

    if (parser.isSet(format) && !ReadFormat(parser.value(format), &read.format, error)) {
        return ParseOutcome::UsageError;
    }
    *options = read;
    return ParseOutcome::Run;
}
