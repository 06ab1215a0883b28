// Host cost of one exchange: the run's loop against a bare write/read loop on the same simulated
// device, answering at once, so that only the host's own work is measured.
#include "device_model.h"
#include "open_sequence.h"
#include "throughput_run.h"
#include "winusb_device.h"

#include <QtGlobal>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kExchanges = 1000;
constexpr int kRounds = 51;

void DropMessages(QtMsgType, const QMessageLogContext &, const QString &) {}

double BareLoopNanoseconds(UsbDeviceState &state, int size) {
    UCHAR command[64] = {0, UCHAR(size / 256)};
    std::vector<UCHAR> reply(kReceiveLength);
    const auto start = Clock::now();
    for (uint32_t exchange = 0; exchange < kExchanges; ++exchange) {
        ULONG count = 0;
        Platform::WinUsb_WritePipe(state.winUsbHandle, state.pipeId.pipeOutId, command, 64, &count,
                                   nullptr);
        Platform::WinUsb_ReadPipe(state.winUsbHandle, state.pipeId.pipeInId, reply.data(),
                                  kReceiveLength, &count, nullptr);
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kExchanges;
}

double RunLoopNanoseconds(UsbDeviceState &state, int size) {
    RunSettings settings;
    settings.replySize = size;
    settings.exchanges = kExchanges;
    const SteadyClock clock;
    RunResult result = RunExchanges(state, settings, clock, [](const QString &) {});
    if (result.failed || result.bytesReceived != uint64_t(kExchanges) * size) {
        std::fprintf(stderr, "run failed at size %d\n", size);
        std::exit(1);
    }
    return result.elapsedSeconds * 1e9 / kExchanges;
}

// The fastest round is the one least disturbed by the rest of the machine.
double Best(const std::vector<double> &values) {
    return *std::min_element(values.begin(), values.end());
}

} // namespace

int main() {
    qInstallMessageHandler(DropMessages);
    SimulatedDeviceSettings settings;
    settings.timing = SimulatedDeviceSettings::Timing::None;
    Platform::InstallBackend(CreateSimulatedBackend(settings));
    UsbDeviceState &state = usbDeviceState;
    if (OpenDeviceSequence(state, [](const QString &) {}) != 1) {
        std::fprintf(stderr, "the simulated device did not open\n");
        return 1;
    }

    std::printf(
        "\nHost cost per exchange, simulated device answering at once (best of %d rounds)\n",
        kRounds);
    std::fprintf(stdout, "%-6s %14s %14s %7s\n", "size", "run ns/exch", "bare ns/exch", "ratio");
    double worst = 0;
    for (int size : {512, 1024, 2048, 4096, 8192, 10240}) {
        std::vector<double> run, bare;
        // Alternating rounds share whatever the machine is doing at the time.
        for (int round = 0; round < kRounds; ++round) {
            bare.push_back(BareLoopNanoseconds(state, size));
            run.push_back(RunLoopNanoseconds(state, size));
        }
        const double ratio = Best(run) / Best(bare);
        worst = std::max(worst, ratio);
        std::fprintf(stdout, "%-6d %14.1f %14.1f %7.3f\n", size, Best(run), Best(bare), ratio);
    }
    std::fprintf(stdout, "worst ratio %.3f (limit 1.050)\n", worst);
    std::fflush(stdout);
    ReleaseDevice(state);
    return 0;
}
