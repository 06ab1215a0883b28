// What the version 2 modes reach on the simulated high-speed bus with eight transfers of 65280
// bytes in flight, against the bulk limit: in and out carry it whole, loopback half, as its two
// directions share the one half-duplex bus. Checked runs, best of a few rounds.
#include "debug_log.h"
#include "device_model.h"
#include "mode_run.h"
#include "open_sequence.h"

#include <QtGlobal>
#include <algorithm>
#include <cstdio>

namespace {

constexpr uint32_t kExchanges = 1000;
constexpr uint32_t kQueueDepth = 8;
constexpr ULONG kSize = 65280;
constexpr int kRounds = 3;
// 13 packets of 512 bytes per 125 us microframe, in MB of 1048576 bytes.
constexpr double kHighSpeedBulkLimit = 13 * 512 / 125e-6 / 1048576;

void DropMessages(QtMsgType, const QMessageLogContext &, const QString &) {}

void DiscardView(const std::string &) {}

const UsbLogSink &BenchLog() {
    static const UsbLogSink log = QtDebugLog(stdout);
    return log;
}

} // namespace

int main() {
    qInstallMessageHandler(DropMessages);
    SimulatedDeviceSettings settings;
    settings.protocol = SimulatedDeviceSettings::Protocol::Brenvik;
    Platform::InstallBackend(CreateSimulatedBackend(settings));
    UsbDeviceState state = InitialUsbDeviceState();
    // The open prints the pipe listing; it comes before the table, and the runs keep the device.
    if (OpenDeviceSequence(state, DiscardView, BenchLog()) != 1) {
        std::fprintf(stderr, "the simulated device did not open\n");
        return 1;
    }
    std::printf("Simulated high-speed bus, protocol 2, queue %u, %lu-byte transfers, %u transfers, "
                "best of %d rounds\n",
                unsigned(kQueueDepth), static_cast<unsigned long>(kSize), unsigned(kExchanges),
                kRounds);
    std::printf("%-9s %9s %9s %7s %s\n", "mode", "MB/s", "expected", "ratio", "(at least 0.950)");
    using DeviceProtocol::Mode;
    double worst = 1e9;
    for (Mode mode : {Mode::In, Mode::Out, Mode::Loopback, Mode::Reply}) {
        double best = 0;
        for (int round = 0; round < kRounds; ++round) {
            RunSettings run;
            run.replySize = int(kSize);
            run.exchanges = kExchanges;
            run.check = ReplyCheck::Pattern;
            run.transferLength = kSize;
            run.rateOfSentBytes = mode == Mode::Out;
            const RunResult result =
                RunModeTransfers(state, run, ModeRun{mode, kSize, false}, kQueueDepth,
                                 SteadyClock(), DiscardView, BenchLog());
            if (result.failed) {
                std::fprintf(stderr, "%s failed\n", DeviceProtocol::ModeName(mode));
                return 1;
            }
            best = std::max(best, result.megabytesPerSecond);
        }
        // A reply also carries its 64-byte command on the bus, so it is shown, not judged.
        const double expected =
            mode == Mode::Loopback ? kHighSpeedBulkLimit / 2 : kHighSpeedBulkLimit;
        const double ratio = best / expected;
        if (mode != Mode::Reply) {
            worst = std::min(worst, ratio);
        }
        std::printf("%-9s %9.2f %9.2f %7.3f\n", DeviceProtocol::ModeName(mode), best, expected,
                    ratio);
    }
    std::printf("worst of in, out and loopback: %.3f\n", worst);
    ReleaseDevice(state);
    return 0;
}
