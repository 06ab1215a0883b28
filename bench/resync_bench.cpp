// What keeping the device in step costs and how the queued time-out rule behaves, on the simulated
// device with its bus timing: an open (the drain of the replies still owed included, on a device
// that owes none), how long after its last good reply a silent device's queued run has failed and
// been released, and a deep queue of long replies on the full-speed bus.
#include "device_model.h"
#include "open_sequence.h"
#include "owed_replies.h"
#include "queued_run.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::duration<double, std::milli>;

void DiscardView(const std::string &) {}

// Nothing logged: the figures are the device's and the bus's, not the window's log.
const UsbLogSink &BenchLog() {
    static const UsbLogSink log;
    return log;
}

bool Open(ULONG timeoutMs = kTransferTimeoutMs) {
    OpenOptions options;
    options.transferTimeoutMs = timeoutMs;
    if (OpenDeviceSequence(usbDeviceState, DiscardView, BenchLog(), options) != 1) {
        std::fprintf(stderr, "the simulated device did not open\n");
        return false;
    }
    return true;
}

void Install(const SimulatedDeviceSettings &settings) {
    ReleaseDevice(usbDeviceState);
    Platform::InstallBackend(CreateSimulatedBackend(settings));
    usbDeviceState = InitialUsbDeviceState();
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

bool OpenCost(SimulatedDeviceSettings::Speed speed, const char *name) {
    constexpr int kOpens = 20;
    SimulatedDeviceSettings settings;
    settings.speed = speed;
    Install(settings);
    std::vector<double> opens, drains;
    for (int round = 0; round < kOpens; ++round) {
        const Clock::time_point start = Clock::now();
        if (!Open()) {
            return false;
        }
        opens.push_back(Milliseconds(Clock::now() - start).count());
        const Clock::time_point drainStart = Clock::now();
        DrainOwedRepliesAtOpen(usbDeviceState);
        drains.push_back(Milliseconds(Clock::now() - drainStart).count());
        ReleaseDevice(usbDeviceState);
    }
    std::printf("%-5s %10.2f %18.2f %10d\n", name, Median(opens), Median(drains),
                int(DrainReadWait(usbDeviceState.deviceSpeed).count()));
    return true;
}

bool SilentFailure(ULONG timeoutMs) {
    constexpr uint32_t kGoodExchanges = 50;
    SimulatedDeviceSettings settings;
    settings.fault = SimulatedDeviceSettings::Fault::Silent;
    settings.faultAfterExchanges = kGoodExchanges;
    Install(settings);
    if (!Open(timeoutMs)) {
        return false;
    }
    ExchangeRecorder recorder;
    RunSettings run;
    run.recorder = &recorder;
    const Clock::time_point start = Clock::now();
    const RunResult result =
        RunQueuedExchanges(usbDeviceState, run, 8, SteadyClock(), DiscardView, BenchLog());
    const Clock::time_point released = Clock::now();
    if (result.failure.kind != FailureKind::Timeout || result.exchangesDone != kGoodExchanges) {
        std::fprintf(stderr, "the silent device's run did not time out after %u exchanges\n",
                     unsigned(kGoodExchanges));
        return false;
    }
    // A failed run's elapsed time ends at its last good reply.
    const auto lastReply = start + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::duration<double>(result.elapsedSeconds));
    const double after = Milliseconds(released - lastReply).count();
    std::printf("%10u %16.2f %18.2f\n", unsigned(timeoutMs), after, after - timeoutMs);
    return true;
}

bool DeepQueueAtFullSpeed(uint32_t queueDepth) {
    SimulatedDeviceSettings settings;
    settings.speed = SimulatedDeviceSettings::Speed::Full;
    Install(settings);
    if (!Open()) {
        return false;
    }
    RunSettings run;
    run.replySize = 65280;
    run.exchanges = 100;
    run.check = ReplyCheck::Pattern;
    const RunResult result =
        RunQueuedExchanges(usbDeviceState, run, queueDepth, SteadyClock(), DiscardView, BenchLog());
    std::printf("queue %2u: %s, %u exchanges, %.3f MB/s (full-speed bulk limit 1.160)\n",
                unsigned(queueDepth), result.failed ? "failed" : "complete",
                unsigned(result.exchangesDone), result.megabytesPerSecond);
    ReleaseDevice(usbDeviceState);
    return !result.failed;
}

} // namespace

int main() {
    std::printf("An open on the simulated device that owes nothing, median of 20 (ms)\n");
    std::printf("%-5s %10s %18s %10s\n", "speed", "open", "a drain alone", "read wait");
    if (!OpenCost(SimulatedDeviceSettings::Speed::High, "high") ||
        !OpenCost(SimulatedDeviceSettings::Speed::Full, "full")) {
        return 1;
    }

    std::printf("\nA device silent after 50 exchanges, queue 8: failed and released after its last"
                " good reply (ms)\n");
    std::printf("%10s %16s %18s\n", "time-out", "released after", "beyond the time-out");
    for (ULONG timeoutMs : {250ul, 1000ul}) {
        if (!SilentFailure(timeoutMs)) {
            return 1;
        }
    }

    std::printf("\n65280-byte replies on the full-speed bus, 54 ms each, 1000 ms time-out\n");
    for (uint32_t queueDepth : {20u, 64u}) {
        if (!DeepQueueAtFullSpeed(queueDepth)) {
            return 1;
        }
    }
    ReleaseDevice(usbDeviceState);
    return 0;
}
