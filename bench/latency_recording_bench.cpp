// What brenvik-cli's bookkeeping costs the timed loop: runs of the simulated device without bus
// timing, once bare and once with each exchange's duration recorded and the progress count
// stored, and prints the time per exchange of each. Not a test: these machines are shared, so
// read the figures side by side.
#include "backend.h"
#include "device_model.h"
#include "open_sequence.h"
#include "statistics.h"
#include "streams.h"
#include "throughput_run.h"

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

namespace {

constexpr uint32_t kExchanges = 200000;
constexpr int kRounds = 5;

void Discard(const std::string &) {}

// As brenvik-cli --verbose: the USB layer's log on standard error, apart from the figures.
const UsbLogSink &BenchLog() {
    static const UsbLogSink log = UsbLayerLog(true);
    return log;
}

// The best of a few rounds, the figure least disturbed by other work on the machine.
double BestNanosecondsPerExchange(bool bookkeeping, std::FILE *out) {
    ExchangeRecorder recorder;
    std::atomic<uint32_t> done{0};
    double best = 1e30;
    for (int round = 0; round < kRounds; ++round) {
        OpenDeviceSequence(usbDeviceState, Discard, BenchLog());
        RunSettings settings;
        settings.replySize = 512;
        settings.exchanges = kExchanges;
        if (bookkeeping) {
            settings.recorder = &recorder;
            settings.progress = [&done](uint32_t count) {
                done.store(count, std::memory_order_relaxed);
            };
            settings.progressInterval = std::max<uint32_t>(1, kExchanges / 1000);
        }
        const SteadyClock clock;
        const RunResult result = RunExchanges(usbDeviceState, settings, clock, Discard, BenchLog());
        best = std::min(best, result.elapsedSeconds * 1e9 / double(result.exchangesDone));
    }
    if (bookkeeping) {
        const LatencyFigures latency = SummarizeLatency(recorder.Latencies());
        std::fprintf(out, "recorded latency us: mean %.3f p50 %.3f p99 %.3f max %.3f\n",
                     latency.meanUs, latency.p50Us, latency.p99Us, latency.maxUs);
    }
    return best;
}

} // namespace

int main(int argc, char *argv[]) {
    QCoreApplication application(argc, argv);
    std::FILE *out = stdout;
    SimulatedDeviceSettings device;
    device.timing = SimulatedDeviceSettings::Timing::None;
    Platform::InstallBackend(CreateSimulatedBackend(device));

    const double bare = BestNanosecondsPerExchange(false, out);
    const double recorded = BestNanosecondsPerExchange(true, out);
    ReleaseDevice();
    std::fprintf(out, "exchanges per run: %u, best of %d runs\n", unsigned(kExchanges), kRounds);
    std::fprintf(out, "bare loop:           %10.1f ns per exchange\n", bare);
    std::fprintf(out, "with bookkeeping:    %10.1f ns per exchange (%+.1f ns)\n", recorded,
                 recorded - bare);
    std::fprintf(out, "a high-speed exchange on the bus takes at least 125000 ns\n");
    return 0;
}
