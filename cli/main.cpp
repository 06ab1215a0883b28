// brenvik-cli: the window's throughput run from the command line. Run with --help for the
// options, the output columns and the exit status.
#include "device_list.h"
#include "exit_status.h"
#include "options.h"
#include "output.h"
#include "progress.h"
#include "runs.h"
#include "streams.h"
#include "windows_api.h"

#include <QCoreApplication>
#include <cstdio>

namespace {

int UsageError(const QString &message) {
    std::fprintf(stderr, "brenvik-cli: %s\nTry 'brenvik-cli --help'.\n",
                 message.toUtf8().constData());
    return ExitStatus::kUsage;
}

int List(const CliOptions &options, std::FILE *results) {
    std::vector<ListedDevice> devices;
    if (!ListDevices(&devices)) {
        std::fprintf(stderr, "brenvik-cli: the device list could not be made\n");
        return ExitStatus::kNoDevice;
    }
    WriteDeviceList(options.format, results, devices);
    for (const ListedDevice &device : devices) {
        if (!device.opened) {
            std::fprintf(stderr, "brenvik-cli: device %u could not be opened\n",
                         unsigned(device.index));
            return ExitStatus::kNoDevice;
        }
    }
    return ExitStatus::kComplete;
}

int Measure(const CliOptions &options, std::FILE *results) {
    RunPlan plan;
    plan.sizes = options.sizes;
    plan.exchanges = options.exchanges;
    plan.repeat = options.repeat;
    plan.open.selection = options.selection;
    plan.open.transferTimeoutMs = options.timeoutMs;

    OutputContext context;
    context.exchangesPerRun = options.exchanges;
    context.repeat = options.repeat;
    const std::unique_ptr<ResultWriter> writer =
        CreateResultWriter(options.format, results, context);

    std::unique_ptr<ProgressDisplay> progress;
    if (StandardErrorIsTerminal()) {
        progress = std::make_unique<ProgressDisplay>(stderr);
    }
    switch (RunAll(plan, *writer, progress.get())) {
    case RunsOutcome::Complete:
        return ExitStatus::kComplete;
    case RunsOutcome::TransferFailed:
        return ExitStatus::kTransferFailed;
    case RunsOutcome::NoMemory:
        return ExitStatus::kUsage;
    case RunsOutcome::NoDevice:
        break;
    }
    return ExitStatus::kNoDevice;
}

} // namespace

int main(int argc, char *argv[]) {
    // The USB layer's messages belong on standard error. Without this, Qt for Windows sends its
    // log to the debugger whenever no console window is attached (a CI runner, a service, wine).
    if (!qEnvironmentVariableIsSet("QT_FORCE_STDERR_LOGGING")) {
        qputenv("QT_FORCE_STDERR_LOGGING", "1");
    }
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName("brenvik-cli");
    QCoreApplication::setApplicationVersion(BRENVIK_VERSION);

    QCommandLineParser parser;
    CliOptions options;
    QString error;
    // Help and version are printed while standard output is still the real one.
    switch (ParseCliOptions(parser, QCoreApplication::arguments(), &options, &error)) {
    case ParseOutcome::Help:
        parser.showHelp(ExitStatus::kComplete);
    case ParseOutcome::Version:
        parser.showVersion();
    case ParseOutcome::UsageError:
        return UsageError(error);
    case ParseOutcome::Run:
        break;
    }

    std::FILE *results = TakeStandardOutputForResults();
    std::string backendError;
    const QByteArray backend = options.backend.toUtf8();
    if (!Platform::SelectBackend(backend.isEmpty() ? nullptr : backend.constData(),
                                 &backendError)) {
        return UsageError(QString::fromStdString(backendError));
    }
    return options.list ? List(options, results) : Measure(options, results);
}
