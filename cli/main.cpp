// brenvik-cli: the window's throughput run from the command line. Run with --help for the
// options, the output columns and the exit status.
#include "all_devices.h"
#include "baseline.h"
#include "battery_command.h"
#include "chart.h"
#include "device_list.h"
#include "device_list_output.h"
#include "exit_status.h"
#include "format.h"
#include "inspect_command.h"
#include "interrupt.h"
#include "measurement_facts.h"
#include "options.h"
#include "progress.h"
#include "runs.h"
#include "safe_files.h"
#include "saved_file.h"
#include "streams.h"
#include "timeline_format.h"
#include "windows_api.h"
#include "writer.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

namespace {

int UsageError(const QString &message) {
    WriteUtf8(stderr, "brenvik-cli: " + message + "\nTry 'brenvik-cli --help'.\n");
    return ExitStatus::kUsage;
}

void Message(const QString &text) {
    WriteUtf8(stderr, "brenvik-cli: " + text + '\n');
}

// What must be known before the application object exists: whether the command line asks for a
// chart (drawing needs a different application object) and whether the log is shown (Qt logs
// while it starts). A command line that does not parse gets the console object.
struct EarlyOptions {
    bool plotting = false;
    bool verbose = false;
};

EarlyOptions ReadEarlyOptions(int argc, char **argv) {
    QStringList arguments;
    for (int index = 0; index < argc; ++index) {
        arguments << QString::fromLocal8Bit(argv[index]);
    }
    QCommandLineParser parser;
    CliOptions options;
    QString error;
    EarlyOptions early;
    if (ParseCliOptions(parser, arguments, &options, &error) == ParseOutcome::Run) {
        early.plotting = !options.plotFile.isEmpty() && PlotSupported();
        early.verbose = options.verbose;
    }
    return early;
}

// "mode in, protocol 2"; empty for the classic reply, which needs no word.
QString ModeDetails(const QString &modeText, const QString &protocolText) {
    return modeText.isEmpty() ? QString()
                              : QString("mode %1, protocol %2").arg(modeText, protocolText);
}

QString ModeDetails(const SavedResult &result) {
    if (result.protocol == kClassicProtocol) {
        return QString();
    }
    return ModeDetails(result.settings.mode.toString(),
                       result.protocol == "zero" ? QString("zero") : QString("2"));
}

// The device's ids and speed and the date, then its path on a line of its own (the chart's
// title is rich text).
QString Title(const QString &devicePath, const QString &vidPid, const QString &speed,
              const QDateTime &startedAt, const QString &modeDetails = QString()) {
    QStringList details;
    if (!vidPid.isEmpty()) {
        details << vidPid;
    }
    if (!speed.isEmpty()) {
        details << speed + " speed";
    }
    if (!modeDetails.isEmpty()) {
        details << modeDetails;
    }
    if (startedAt.isValid()) {
        details << startedAt.toUTC().toString("yyyy-MM-dd HH:mm") + " UTC";
    }
    QString title = "Brenvik";
    if (!details.isEmpty()) {
        title += ": " + details.join(", ");
    }
    if (!devicePath.isEmpty()) {
        title += "<br>" + devicePath.toHtmlEscaped();
    }
    return title;
}

PlotRequest PlotOf(const CliOptions &options) {
    PlotRequest request;
    request.file = options.plotFile;
    request.format = options.plotFormat;
    request.size = options.plotSize;
    return request;
}

// Draws `request` when it has something to draw. Returns the exit status it calls for.
int Draw(const PlotRequest &request) {
    const bool empty = std::all_of(request.series.begin(), request.series.end(),
                                   [](const PlotSeries &series) { return series.sizes.empty(); });
    if (empty) {
        Message(QString("--plot %1: no completed run to draw; nothing written").arg(request.file));
        return ExitStatus::kNothingToDraw;
    }
    for (const PlotSeries &series : request.series) {
        if (series.sizes.empty() && request.series.size() > 1) {
            Message(QString("--plot %1: %2 has no completed run; only its sizes are marked")
                        .arg(request.file, series.label));
        }
    }
    QString error;
    // A named pipe that no process reads would block the chart's open() for ever.
    OutputPipeCheck pipe;
    if (!pipe.Check(request.file, &error)) {
        Message(QString("--plot %1: cannot be written: %2").arg(request.file, error));
        return ExitStatus::kOutputFailed;
    }
    if (!DrawPlot(request, &error)) {
        Message(error);
        return ExitStatus::kOutputFailed;
    }
    return ExitStatus::kComplete;
}

int List(const CliOptions &options, std::FILE *results) {
    std::vector<ListedDevice> devices;
    if (!ListDevices(&devices, UsbLayerLog(options.verbose))) {
        Message("the device list could not be made");
        return ExitStatus::kNoDevice;
    }
    WriteDeviceList(options.format, results, devices);
    if (devices.empty()) {
        for (const QString &line :
             NoDevicePresentMessage(HintAtAccessRights(BackendName(options)))) {
            Message(line);
        }
        return ExitStatus::kNoDevice;
    }
    for (const ListedDevice &device : devices) {
        if (!device.opened) {
            Message(QString("device %1 could not be opened").arg(device.index));
            return ExitStatus::kNoDevice;
        }
    }
    return ExitStatus::kComplete;
}

int StatusOf(RunsOutcome outcome) {
    // A signal during the runs decides, also when the run that it cut short failed first (while
    // it waited for a time-out, say).
    if (InterruptionExitStatus() != 0) {
        return InterruptionExitStatus();
    }
    switch (outcome) {
    case RunsOutcome::Complete:
        return ExitStatus::kComplete;
    case RunsOutcome::TransferFailed:
        return ExitStatus::kTransferFailed;
    case RunsOutcome::Interrupted:
        return ExitStatus::kInterrupted;
    case RunsOutcome::NoDevice:
        break;
    }
    return ExitStatus::kNoDevice;
}

// A later failure does not hide an earlier one: the runs' status first, then the files', then
// the baseline's.
int Worst(int first, int second) {
    return first != ExitStatus::kComplete ? first : second;
}

int Measure(const CliOptions &options, std::FILE *results,
            const std::optional<SavedResult> &baseline) {
    OutputContext context;
    const bool timed = options.longRun.duration.count() > 0;
    context.exchangesPerRun = timed ? 0 : options.exchanges;
    context.repeat = options.repeat;
    context.queueDepth = options.queueDepth;
    context.bucketLines = options.verbose;
    if (NeedsVersion2(options) || options.gadgetZero) {
        context.modeText = DeviceProtocol::ModeName(options.mode);
        context.protocolText = options.gadgetZero ? "zero" : "2";
    }
    context.metadata = DescribeMeasurement(options, BRENVIK_VERSION);

    RunPlan plan;
    plan.sizes = options.sizes;
    plan.exchanges = options.exchanges;
    plan.repeat = options.repeat;
    plan.queueDepth = options.queueDepth;
    plan.rawIo = options.rawIo;
    plan.check = options.check;
    plan.open.selection = options.selection;
    plan.open.transferTimeoutMs = options.timeoutMs;
    plan.verbose = options.verbose;
    plan.log = UsbLayerLog(options.verbose);
    plan.hintAtAccessRights = HintAtAccessRights(context.metadata.backend);
    plan.stop = &InterruptionAsked();
    plan.duration = options.longRun.duration;
    plan.interval = options.longRun.interval;
    plan.gapThreshold = options.longRun.gapThreshold;
    plan.keepGoing = options.longRun.keepGoing;
    // Opened before anything is measured, so that a file that cannot be written costs no run.
    QFile latencyLog;
    if (!options.longRun.latencyLogFile.isEmpty()) {
        QString error;
        if (!OpenOutputFile(options.longRun.latencyLogFile, &latencyLog, &error)) {
            Message(QString("--latency-log %1: cannot be written: %2")
                        .arg(options.longRun.latencyLogFile, error));
            return ExitStatus::kOutputFailed;
        }
        plan.latencyLog = &latencyLog;
    }
    plan.version2 = NeedsVersion2(options);
    plan.mode = options.mode;
    plan.zeroLengthPacket = options.zeroLengthPacket;
    plan.gadgetZero = options.gadgetZero;
    plan.zeroPattern = options.zeroPattern;

    const std::unique_ptr<ResultWriter> writer =
        CreateResultWriter(options.format, results, context);
    std::unique_ptr<ProgressDisplay> progress;
    if (StandardErrorIsTerminal()) {
        progress = std::make_unique<ProgressDisplay>(stderr);
    }
    Measurement measurement;
    int status = StatusOf(RunAll(plan, *writer, progress.get(), &measurement));
    context.metadata.device = measurement.device;

    const std::vector<RateSummary> summaries = SummarizeRates(measurement.runs);
    std::optional<BaselineComparison> comparison;
    if (baseline) {
        comparison = CompareWithSavedBaseline(
            summaries, FigureSettingsOf(options, context.metadata.backend, measurement.device),
            measurement.device.known, *baseline, options.baselineFile, options.minRatio,
            options.baselineAny);
    }
    writer->Finish(measurement.runs, summaries, comparison ? &*comparison : nullptr);
    if (options.format == OutputFormat::Text) {
        WriteUtf8(results, QueueAdvice(measurement, options.queueDepth));
    }
    if (comparison) {
        QStringList lines = DifferenceLines(*comparison);
        if (options.format != OutputFormat::Text) {
            lines << BaselineLines(*comparison);
        }
        for (const QString &line : lines) {
            Message(line);
        }
    }

    int fileStatus = ExitStatus::kComplete;
    QString error;
    if (latencyLog.isOpen() && !latencyLog.flush()) {
        Message(QString("--latency-log %1: cannot be written: %2")
                    .arg(options.longRun.latencyLogFile, latencyLog.errorString()));
        fileStatus = ExitStatus::kOutputFailed;
    }
    if (!options.longRun.timelineFile.isEmpty() &&
        !WriteTimelineCsv(options.longRun.timelineFile, measurement.runs, context.metadata,
                          &error)) {
        Message(error);
        fileStatus = ExitStatus::kOutputFailed;
    }
    if (!options.summaryFile.isEmpty() &&
        !WriteSummaryCsv(options.summaryFile, summaries, context.metadata, &error)) {
        Message(error);
        fileStatus = ExitStatus::kOutputFailed;
    }
    if (!options.plotFile.isEmpty()) {
        const DeviceFacts &device = measurement.device;
        PlotRequest request = PlotOf(options);
        request.title =
            Title(device.path, device.vidPid, device.known ? SpeedText(device.speed) : QString(),
                  context.metadata.startedAt, ModeDetails(context.modeText, context.protocolText));
        request.series.push_back({QString(), device.known ? SpeedText(device.speed) : QString(),
                                  summaries, FailedSizes(options.sizes, measurement.runs)});
        for (const RunRecord &run : measurement.runs) {
            if (run.timeline.present && !run.timeline.buckets.empty()) {
                request.timelines.push_back(
                    {QString("size %1, repeat %2").arg(run.size).arg(run.repeat), run.timeline});
            }
        }
        fileStatus = Worst(fileStatus, Draw(request));
    }
    status = Worst(status, fileStatus);
    if (comparison && comparison->Refused()) {
        status = Worst(status, ExitStatus::kUsage);
    } else if (comparison && comparison->Failed()) {
        status = Worst(status, ExitStatus::kBelowBaseline);
    }
    return status;
}

// A file's name without its folder, unless another file of the overlay has the same name.
QString LegendName(const QString &file, const QStringList &files) {
    const QString name = QFileInfo(file).fileName();
    const auto sameName = [&name](const QString &other) {
        return QFileInfo(other).fileName() == name;
    };
    return std::count_if(files.begin(), files.end(), sameName) > 1 ? file : name;
}

// --from: saved results drawn or compared; no device is touched.
int FromSaved(const CliOptions &options, const std::vector<SavedResult> &saved,
              const std::optional<SavedResult> &baseline, std::FILE *results) {
    int status = ExitStatus::kComplete;
    if (baseline) {
        const BaselineComparison comparison = CompareWithSavedBaseline(
            SummarizeRates(saved.front().runs), saved.front().settings, true, *baseline,
            options.baselineFile, options.minRatio, options.baselineAny);
        for (const QString &line : DifferenceLines(comparison)) {
            Message(line);
        }
        const QStringList lines = BaselineLines(comparison);
        switch (options.format) {
        case OutputFormat::Text:
            WriteUtf8(results, lines.join('\n') + '\n');
            break;
        case OutputFormat::Json:
            WriteUtf8(
                results,
                QString::fromUtf8(
                    QJsonDocument(QJsonObject{{"baseline", BaselineObject(comparison)}}).toJson()));
            for (const QString &line : lines) {
                Message(line);
            }
            break;
        case OutputFormat::Csv:
            for (const QString &line : lines) {
                Message(line);
            }
            break;
        }
        if (comparison.Refused()) {
            status = ExitStatus::kUsage;
        } else if (comparison.Failed()) {
            status = ExitStatus::kBelowBaseline;
        }
    }
    if (!options.plotFile.isEmpty()) {
        PlotRequest request = PlotOf(options);
        // Named once in the title when every file shares it, else in each file's legend.
        const QString sharedMode = ModeDetails(saved.front());
        const bool modeShared =
            std::all_of(saved.begin(), saved.end(), [&sharedMode](const SavedResult &result) {
                return ModeDetails(result) == sharedMode;
            });
        for (const SavedResult &result : saved) {
            QString label = LegendName(result.file, options.fromFiles);
            if (!modeShared && !ModeDetails(result).isEmpty()) {
                label += ", " + ModeDetails(result);
            }
            request.series.push_back({label, result.speed, SummarizeRates(result.runs),
                                      FailedSizesOfSavedResult(result.file)});
        }
        // Saved timed runs are drawn against time, one line each, all files overlaid.
        for (const SavedResult &result : saved) {
            for (const RunRecord &run : result.runs) {
                if (run.timeline.present && !run.timeline.buckets.empty()) {
                    request.timelines.push_back(
                        {QString("%1: size %2, repeat %3")
                             .arg(LegendName(result.file, options.fromFiles))
                             .arg(run.size)
                             .arg(run.repeat),
                         run.timeline});
                }
            }
        }
        if (saved.size() == 1) {
            const SavedResult &only = saved.front();
            request.title =
                Title(only.devicePath, only.vidPid, only.speed, only.startedAt, sharedMode);
        } else {
            request.title = QString("Brenvik: %1 saved results").arg(saved.size());
            if (modeShared && !sharedMode.isEmpty()) {
                request.title += ", " + sharedMode;
            }
        }
        status = Worst(Draw(request), status);
    }
    return status;
}

// A script must not read a pass from a run whose figures were lost.
int FinishResults(std::FILE *results, int status) {
    errno = 0;
    bool written = std::fflush(results) == 0;
    int error = errno;
    written = !std::ferror(results) && written;
    if (written) {
        return status;
    }
    Message(QString("the results could not be written%1")
                .arg(error != 0 ? QString(": ") + std::strerror(error) : QString()));
    return ExitStatus::kOutputFailed;
}

} // namespace

int main(int argc, char *argv[]) {
    const EarlyOptions early = ReadEarlyOptions(argc, argv);
    FilterQtLog(early.verbose);
    const std::unique_ptr<QCoreApplication> application =
        CreateApplication(argc, argv, early.plotting);
    QCoreApplication::setApplicationName("brenvik-cli");
    QCoreApplication::setApplicationVersion(BRENVIK_VERSION);

    QCommandLineParser parser;
    CliOptions options;
    QString error;
    switch (ParseCliOptions(parser, QCoreApplication::arguments(), &options, &error)) {
    // Written as results are, so that a full disk or a closed pipe is not a success.
    case ParseOutcome::Help:
        WriteUtf8(stdout, parser.helpText());
        return FinishResults(stdout, ExitStatus::kComplete);
    case ParseOutcome::Version:
        WriteUtf8(stdout, QCoreApplication::applicationName() + ' ' +
                              QCoreApplication::applicationVersion() + '\n');
        return FinishResults(stdout, ExitStatus::kComplete);
    case ParseOutcome::UsageError:
        return UsageError(error);
    case ParseOutcome::Run:
        break;
    }
    std::FILE *results = stdout;
    if (options.listCases) {
        WriteBatteryCaseList(results);
        return FinishResults(results, ExitStatus::kComplete);
    }

    // Saved results are read before any device is touched, so that a wrong name costs nothing.
    std::optional<SavedResult> baseline;
    if (!options.baselineFile.isEmpty()) {
        baseline.emplace();
        if (!ReadSavedResult(options.baselineFile, SavedRole::Baseline, &*baseline, &error)) {
            return UsageError("--baseline " + error);
        }
    }
    std::vector<SavedResult> saved;
    for (const QString &file : options.fromFiles) {
        saved.emplace_back();
        if (!ReadSavedResult(file, &saved.back(), &error)) {
            return UsageError("--from " + error);
        }
    }
    // After the files, so that a wrong name is reported alike with and without charts.
    if (!options.plotFile.isEmpty() && !PlotSupported()) {
        return UsageError("--plot: this build of brenvik-cli has no charts (Qt Charts was not "
                          "found when it was built)");
    }
    if (baseline) {
        const QStringList refusal =
            BaselineRefusal(options, saved.empty() ? nullptr : &saved.front(), *baseline);
        for (int line = 0; line + 1 < refusal.size(); ++line) {
            Message(refusal[line]);
        }
        if (!refusal.isEmpty()) {
            return UsageError(refusal.last());
        }
    }
    if (!saved.empty()) {
        return FinishResults(results, FromSaved(options, saved, baseline, results));
    }

    // A warning, not a refusal: scripts that set more variables than they need go on working.
    for (const QString &warning : UnknownVariableWarnings()) {
        Message(warning);
    }
    std::string backendError;
    const QByteArray backend = options.backend.toUtf8();
    if (!Platform::SelectBackend(backend.isEmpty() ? nullptr : backend.constData(),
                                 &backendError)) {
        return UsageError(QString::fromStdString(backendError));
    }
    if (options.battery) {
        return FinishResults(results, RunBatteryCommand(options, BRENVIK_VERSION, results));
    }
    if (options.inspect) {
        return FinishResults(results, RunInspectCommand(options, BRENVIK_VERSION, results));
    }
    if (!options.list) {
        CatchInterruptions();
    }
    if (options.allDevices && !options.list) {
        return FinishResults(results,
                             MeasureAllDevices(QCoreApplication::arguments(), options.format,
                                               results, HintAtAccessRights(BackendName(options))));
    }
    const int status = options.list ? List(options, results) : Measure(options, results, baseline);
    return FinishResults(results, status);
}
