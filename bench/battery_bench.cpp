// How long the bring-up battery takes on a healthy device: each case's time on the simulated
// device with its bus timing at full, high and SuperSpeed, side by side, with the total and the
// rate queue-depth reached against the bus's bulk limit.
#include "battery.h"
#include "device_model.h"
#include "link_speed.h"
#include "open_sequence.h"

#include <cstdio>
#include <vector>

namespace {

struct Speed {
    const char *name;
    SimulatedDeviceSettings::Speed speed;
    UCHAR linkSpeed;
    USHORT packet;
};

std::vector<CaseOutcome> RunOn(const Speed &speed) {
    ReleaseDevice(usbDeviceState);
    SimulatedDeviceSettings settings;
    settings.speed = speed.speed;
    Platform::InstallBackend(CreateSimulatedBackend(settings));
    usbDeviceState = InitialUsbDeviceState();
    BatteryPlan plan;
    plan.open = [] {
        return OpenDeviceSequence(
                   usbDeviceState, [](const std::string &) {}, UsbLogSink()) == 1;
    };
    const SteadyClock clock;
    std::vector<CaseOutcome> outcomes =
        RunBattery(usbDeviceState, plan, clock, UsbLogSink(), nullptr);
    ReleaseDevice(usbDeviceState);
    return outcomes;
}

} // namespace

int main() {
    const Speed speeds[] = {{"full", SimulatedDeviceSettings::Speed::Full, FullSpeed, 64},
                            {"high", SimulatedDeviceSettings::Speed::High, HighSpeed, 512},
                            {"super", SimulatedDeviceSettings::Speed::Super, kSuperSpeed, 1024}};
    std::vector<std::vector<CaseOutcome>> runs;
    for (const Speed &speed : speeds) {
        runs.push_back(RunOn(speed));
    }
    std::printf("battery on the simulated device, seconds per case (verdict)\n");
    std::printf("%-24s", "case");
    for (const Speed &speed : speeds) {
        std::printf(" %18s", speed.name);
    }
    std::printf("\n");
    std::vector<double> totals(runs.size(), 0);
    for (size_t index = 0; index < runs.front().size(); ++index) {
        std::printf("%-24s", runs.front()[index].name.c_str());
        for (size_t speed = 0; speed < runs.size(); ++speed) {
            const CaseOutcome &outcome = runs[speed][index];
            totals[speed] += outcome.seconds;
            std::printf(" %9.3f %-8s", outcome.seconds, VerdictName(outcome.verdict));
        }
        std::printf("\n");
    }
    std::printf("%-24s", "total");
    for (const double total : totals) {
        std::printf(" %9.3f %-8s", total, "");
    }
    std::printf("\n\nqueue-depth against the bulk limit\n");
    for (size_t speed = 0; speed < runs.size(); ++speed) {
        const double limit =
            BulkLimitBytesPerSecond(speeds[speed].linkSpeed, speeds[speed].packet) / 1048576.0;
        std::printf("%-6s limit %7.2f MB/s:", speeds[speed].name, limit);
        for (const CaseOutcome &outcome : runs[speed]) {
            if (outcome.name == "queue-depth" && !outcome.notes.empty()) {
                std::printf(" %s", outcome.notes.back().c_str());
            }
        }
        std::printf("\n");
    }
    bool passed = true;
    for (const std::vector<CaseOutcome> &outcomes : runs) {
        passed = passed && BatteryPassed(outcomes);
    }
    return passed ? 0 : 1;
}
