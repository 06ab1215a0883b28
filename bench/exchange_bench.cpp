// Host cost of one exchange: the run's loop, as brenvik-cli runs it (a recorder with its
// histograms and 100 ms buckets, a duration that is looked at after each reply), against a bare
// write/read loop on the same simulated device, answering at once, so that only the host's own
// work is measured; the same for the queued loop against a bare queued loop; and what the queued
// loop reaches on the simulated high-speed bus against the bulk limit.
#include "debug_log.h"
#include "device_model.h"
#include "exchange_recorder.h"
#include "open_sequence.h"
#include "queued_run.h"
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
constexpr uint32_t kQueueDepth = 8;
// 13 packets of 512 bytes per 125 us microframe, in MB of 1048576 bytes.
constexpr double kHighSpeedBulkLimit = 13 * 512 / 125e-6 / 1048576;

void DropMessages(QtMsgType, const QMessageLogContext &, const QString &) {}

void DiscardView(const std::string &) {}

// The window's log, whose debug lines DropMessages drops: the run pays for the log as it does
// in the window.
const UsbLogSink &BenchLog() {
    static const UsbLogSink log = QtDebugLog(stdout);
    return log;
}

double BareLoopNanoseconds(UsbDeviceState &state, int size) {
    UCHAR command[64] = {0, UCHAR(size / kSizeUnit)};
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

// As brenvik-cli --duration records a run; made before the run, as brenvik-cli makes it.
struct Recorded {
    ExchangeRecorder recorder{std::chrono::milliseconds(100), 100};
    void Into(RunSettings *settings) {
        settings->recorder = &recorder;
        settings->duration = std::chrono::seconds(10);
    }
};

double RunLoopNanoseconds(UsbDeviceState &state, int size, bool recording = true) {
    Recorded recorded;
    RunSettings settings;
    settings.replySize = size;
    settings.exchanges = kExchanges;
    if (recording) {
        recorded.Into(&settings);
    }
    const SteadyClock clock;
    RunResult result = RunExchanges(state, settings, clock, DiscardView, BenchLog());
    if (result.failed || result.bytesReceived != uint64_t(kExchanges) * size) {
        std::fprintf(stderr, "run failed at size %d\n", size);
        std::exit(1);
    }
    return result.elapsedSeconds * 1e9 / kExchanges;
}

// The same exchanges with kQueueDepth in flight, straight on the platform calls. It tells a
// queued transfer from a refused one, as the overlapped contract asks of every caller, and
// ignores everything else.
class BareQueue {
  public:
    BareQueue() {
        for (Slot &slot : slots_) {
            slot.write.hEvent = Platform::CreateEventW(nullptr, TRUE, FALSE, nullptr);
            slot.read.hEvent = Platform::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        }
    }
    ~BareQueue() {
        for (Slot &slot : slots_) {
            Platform::CloseHandle(slot.write.hEvent);
            Platform::CloseHandle(slot.read.hEvent);
        }
    }

    double Nanoseconds(UsbDeviceState &state, int size) {
        UCHAR command[64] = {0, UCHAR(size / kSizeUnit)};
        const auto submit = [&](Slot &slot) {
            ULONG count = 0;
            slot.writeQueued =
                Platform::WinUsb_WritePipe(state.winUsbHandle, state.pipeId.pipeOutId, command, 64,
                                           &count, &slot.write) ||
                Platform::GetLastError() == ERROR_IO_PENDING;
            slot.readQueued =
                Platform::WinUsb_ReadPipe(state.winUsbHandle, state.pipeId.pipeInId,
                                          slot.reply.data(), kReceiveLength, &count, &slot.read) ||
                Platform::GetLastError() == ERROR_IO_PENDING;
        };
        const auto start = Clock::now();
        for (Slot &slot : slots_) {
            submit(slot);
        }
        for (uint32_t exchange = 0; exchange < kExchanges; ++exchange) {
            Slot &slot = slots_[exchange % kQueueDepth];
            DWORD count = 0;
            if (slot.writeQueued) {
                Platform::WinUsb_GetOverlappedResult(state.winUsbHandle, &slot.write, &count, TRUE);
            }
            if (slot.readQueued) {
                Platform::WinUsb_GetOverlappedResult(state.winUsbHandle, &slot.read, &count, TRUE);
            }
            if (exchange + kQueueDepth < kExchanges) {
                submit(slot);
            }
        }
        return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kExchanges;
    }

  private:
    struct Slot {
        OVERLAPPED write{};
        OVERLAPPED read{};
        bool writeQueued = false;
        bool readQueued = false;
        std::vector<UCHAR> reply = std::vector<UCHAR>(kReceiveLength);
    };
    Slot slots_[kQueueDepth];
};

RunResult QueuedRun(UsbDeviceState &state, int size, bool recording = true) {
    Recorded recorded;
    RunSettings settings;
    settings.replySize = size;
    settings.exchanges = kExchanges;
    if (recording) {
        recorded.Into(&settings);
    }
    settings.check = ReplyCheck::Length; // what brenvik-cli checks unless told otherwise
    const SteadyClock clock;
    RunResult result =
        RunQueuedExchanges(state, settings, kQueueDepth, clock, DiscardView, BenchLog());
    if (result.failed || result.bytesReceived != uint64_t(kExchanges) * size) {
        std::fprintf(stderr, "queued run failed at size %d\n", size);
        std::exit(1);
    }
    return result;
}

bool OpenOn(const SimulatedDeviceSettings &settings, UsbDeviceState &state) {
    ReleaseDevice(state);
    Platform::InstallBackend(CreateSimulatedBackend(settings));
    state = InitialUsbDeviceState();
    if (OpenDeviceSequence(state, DiscardView, BenchLog()) != 1) {
        std::fprintf(stderr, "the simulated device did not open\n");
        return false;
    }
    return true;
}

// What one reading of the run's clock costs: the floor of what recording adds per exchange, as
// each reply's time is read once.
double ClockReadingNanoseconds() {
    constexpr int kReadings = 1000000;
    const SteadyClock clock;
    const MonotonicClock &run = clock;
    std::chrono::nanoseconds sum{0};
    const auto start = Clock::now();
    for (int reading = 0; reading < kReadings; ++reading) {
        sum += run.Now();
    }
    const double each =
        std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kReadings;
    return sum.count() == 0 ? 0 : each;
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
    UsbDeviceState &state = usbDeviceState;
    if (!OpenOn(settings, state)) {
        return 1;
    }

    std::printf(
        "\nHost cost per exchange, simulated device answering at once (best of %d rounds)\n",
        kRounds);
    std::fprintf(stdout, "%-6s %14s %14s %14s %7s\n", "size", "run ns/exch", "unrecorded",
                 "bare ns/exch", "ratio");
    double worst = 0;
    for (int size : {512, 1024, 2048, 4096, 8192, 10240}) {
        std::vector<double> run, unrecorded, bare;
        // Alternating rounds share whatever the machine is doing at the time.
        for (int round = 0; round < kRounds; ++round) {
            bare.push_back(BareLoopNanoseconds(state, size));
            run.push_back(RunLoopNanoseconds(state, size));
            unrecorded.push_back(RunLoopNanoseconds(state, size, false));
        }
        const double ratio = Best(run) / Best(bare);
        worst = std::max(worst, ratio);
        std::fprintf(stdout, "%-6d %14.1f %14.1f %14.1f %7.3f\n", size, Best(run), Best(unrecorded),
                     Best(bare), ratio);
    }
    std::fprintf(stdout, "worst ratio %.3f (limit 1.050)\n", worst);
    std::fprintf(stdout, "one reading of the run's clock: %.1f ns\n", ClockReadingNanoseconds());

    std::printf("\nThe same with %u exchanges in flight: the queued loop against a bare one\n",
                unsigned(kQueueDepth));
    std::fprintf(stdout, "%-6s %14s %14s %14s %7s\n", "size", "queued ns/exch", "unrecorded",
                 "bare ns/exch", "ratio");
    double worstQueued = 0;
    {
        BareQueue bareQueue;
        for (int size : {512, 1024, 2048, 4096, 8192, 10240, 65280}) {
            std::vector<double> queued, unrecorded, bare;
            for (int round = 0; round < kRounds; ++round) {
                bare.push_back(bareQueue.Nanoseconds(state, size));
                queued.push_back(QueuedRun(state, size).elapsedSeconds * 1e9 / kExchanges);
                unrecorded.push_back(QueuedRun(state, size, false).elapsedSeconds * 1e9 /
                                     kExchanges);
            }
            const double ratio = Best(queued) / Best(bare);
            worstQueued = std::max(worstQueued, ratio);
            std::fprintf(stdout, "%-6d %14.1f %14.1f %14.1f %7.3f\n", size, Best(queued),
                         Best(unrecorded), Best(bare), ratio);
        }
    }
    std::fprintf(stdout, "worst ratio %.3f (limit 1.050)\n", worstQueued);

    // On the modelled bus: what a queue buys over one exchange at a time.
    settings.timing = SimulatedDeviceSettings::Timing::Bus;
    if (!OpenOn(settings, state)) {
        return 1;
    }
    constexpr int kBusRounds = 3;
    std::printf("\nSimulated high-speed bus, 65280-byte replies, %u exchanges, best of %d rounds\n",
                unsigned(kExchanges), kBusRounds);
    double synchronous = 0, queued = 0;
    for (int round = 0; round < kBusRounds; ++round) {
        RunSettings one;
        one.replySize = 65280;
        one.exchanges = kExchanges;
        synchronous = std::max(
            synchronous,
            RunExchanges(state, one, SteadyClock(), DiscardView, BenchLog()).megabytesPerSecond);
        queued = std::max(queued, QueuedRun(state, 65280).megabytesPerSecond);
    }
    std::fprintf(stdout, "one at a time:   %7.2f MB/s (%.3f of the bulk limit)\n", synchronous,
                 synchronous / kHighSpeedBulkLimit);
    std::fprintf(stdout, "queue of %u:      %7.2f MB/s (%.3f of the bulk limit, at least 0.900)\n",
                 unsigned(kQueueDepth), queued, queued / kHighSpeedBulkLimit);
    std::fprintf(stdout, "bulk limit:      %7.2f MB/s (13 x 512 bytes per 125 us)\n",
                 kHighSpeedBulkLimit);
    std::fflush(stdout);
    ReleaseDevice(state);
    return 0;
}
