// What the version 2 modes reach on the simulated bus with eight transfers in flight, against the
// bulk limit: at high speed in and out carry it whole, loopback half, as its two directions share
// the one half-duplex bus; at SuperSpeed the link is dual simplex and loopback carries it whole
// each way. Checked runs, best of a few rounds.
#include "debug_log.h"
#include "device_model.h"
#include "link_speed.h"
#include "mode_run.h"
#include "open_sequence.h"

#include <QtGlobal>
#include <algorithm>
#include <cstdio>

namespace {

constexpr uint32_t kExchanges = 1000;
constexpr uint32_t kQueueDepth = 8;
constexpr int kRounds = 3;
constexpr double kMegabyte = 1048576;

void DropMessages(QtMsgType, const QMessageLogContext &, const QString &) {}

void DiscardView(const std::string &) {}

const UsbLogSink &BenchLog() {
    static const UsbLogSink log = QtDebugLog(stdout);
    return log;
}

// The worst ratio of in, out and loopback to what they should reach at `speed`, or a negative
// number when the device did not open or a run failed.
double RunModes(SimulatedDeviceSettings::Speed speed, const char *name, UCHAR linkSpeed,
                USHORT packetSize, ULONG size) {
    SimulatedDeviceSettings settings;
    settings.protocol = SimulatedDeviceSettings::Protocol::Brenvik;
    settings.speed = speed;
    Platform::InstallBackend(CreateSimulatedBackend(settings));
    UsbDeviceState state = InitialUsbDeviceState();
    // The open prints the pipe listing; it comes before the table, and the runs keep the device.
    if (OpenDeviceSequence(state, DiscardView, BenchLog()) != 1) {
        std::fprintf(stderr, "the simulated device did not open\n");
        return -1;
    }
    const double limit = BulkLimitBytesPerSecond(linkSpeed, packetSize) / kMegabyte;
    const bool dualSimplex = linkSpeed == kSuperSpeed;
    std::printf("Simulated %s-speed bus, protocol 2, queue %u, %lu-byte transfers, %u transfers, "
                "best of %d rounds\n",
                name, unsigned(kQueueDepth), static_cast<unsigned long>(size), unsigned(kExchanges),
                kRounds);
    std::printf("%-9s %9s %9s %7s %s\n", "mode", "MB/s", "expected", "ratio", "(at least 0.950)");
    using DeviceProtocol::Mode;
    double worst = 1e9;
    for (Mode mode : {Mode::In, Mode::Out, Mode::Loopback, Mode::Reply}) {
        double best = 0;
        for (int round = 0; round < kRounds; ++round) {
            RunSettings run;
            run.replySize = int(size);
            run.exchanges = kExchanges;
            run.check = ReplyCheck::Pattern;
            run.transferLength = size;
            run.rateOfSentBytes = mode == Mode::Out;
            const RunResult result =
                RunModeTransfers(state, run, ModeRun{mode, size, false}, kQueueDepth, SteadyClock(),
                                 DiscardView, BenchLog());
            if (result.failed) {
                std::fprintf(stderr, "%s failed\n", DeviceProtocol::ModeName(mode));
                ReleaseDevice(state);
                return -1;
            }
            best = std::max(best, result.megabytesPerSecond);
        }
        // A reply also carries its 64-byte command on the bus, so it is shown, not judged.
        const double expected = mode == Mode::Loopback && !dualSimplex ? limit / 2 : limit;
        const double ratio = best / expected;
        if (mode != Mode::Reply) {
            worst = std::min(worst, ratio);
        }
        std::printf("%-9s %9.2f %9.2f %7.3f\n", DeviceProtocol::ModeName(mode), best, expected,
                    ratio);
    }
    ReleaseDevice(state);
    return worst;
}

} // namespace

int main() {
    qInstallMessageHandler(DropMessages);
    using Speed = SimulatedDeviceSettings::Speed;
    const double high = RunModes(Speed::High, "high", HighSpeed, 512, 65280);
    if (high < 0) {
        return 1;
    }
    const double super = RunModes(Speed::Super, "super", kSuperSpeed, 1024, 65536);
    if (super < 0) {
        return 1;
    }
    std::printf("worst of in, out and loopback: %.3f at high speed, %.3f at SuperSpeed\n", high,
                super);
    return 0;
}
