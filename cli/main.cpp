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
#include <cerrno>
#include <cstdio>
#include <cstring>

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

// A script must not read a pass from a run whose figures were lost.
int FinishResults(std::FILE *results, int status) {
    errno = 0;
    bool written = std::fflush(results) == 0;
    int error = errno;
    written = !std::ferror(results) && written;
    if (results != stdout) {
        errno = 0;
        if (std::fclose(results) != 0 && written) {
            error = errno;
            written = false;
        }
    }
    if (written) {
        return status;
    }
    std::fprintf(stderr, "brenvik-cli: the results could not be written%s%s\n",
                 error != 0 ? ": " : "", error != 0 ? std::strerror(error) : "");
    return ExitStatus::kOutputFailed;
}

} // namespace

int main(int argc, char *argv[]) {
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
    const int status = options.list ? List(options, results) : Measure(options, results);
    return FinishResults(results, status);
}
