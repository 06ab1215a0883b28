// How exactly the simulated device keeps its bus time: the latency of each exchange of a steady
// run (its median should lie within 10 % of its mean, on Linux and on Windows alike) beside the
// exchange time of the bus schedule itself, told the time instead of waiting for it, and how late
// WaitUntil and a plain sleep_until return for the same deadlines, side by side.
//
//   sim_timing_bench [--exchanges N]
#include "bus_clock.h"
#include "bus_schedule.h"
#include "device_model.h"
#include "wide_string.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;

constexpr ULONG kReceiveLength = 81920;

struct Figures {
    double mean = 0, median = 0, p99 = 0, max = 0;
};

// Microseconds.
Figures Summarise(std::vector<double> values) {
    Figures figures;
    std::sort(values.begin(), values.end());
    double sum = 0;
    for (double value : values) {
        sum += value;
    }
    figures.mean = sum / double(values.size());
    figures.median = values[values.size() / 2];
    figures.p99 = values[std::min(values.size() - 1, values.size() * 99 / 100)];
    figures.max = values.back();
    return figures;
}

const char *SpeedName(SimulatedDeviceSettings::Speed speed) {
    return speed == SimulatedDeviceSettings::Speed::High ? "high" : "full";
}

// Per-exchange latencies of one steady run, in microseconds; empty when a transfer failed.
std::vector<double> SteadyRun(SimulatedDeviceSettings::Speed speed, int size, int exchanges) {
    SimulatedDeviceSettings settings;
    settings.speed = speed;
    Platform::InstallBackend(CreateSimulatedBackend(settings));
    const WideString path = WideFromAscii(SimulatedDevicePath(0));
    HANDLE file = Platform::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    WINUSB_INTERFACE_HANDLE device = nullptr;
    std::vector<double> latencies;
    if (file == INVALID_HANDLE_VALUE || !Platform::WinUsb_Initialize(file, &device)) {
        return latencies;
    }
    UCHAR command[64] = {0, UCHAR(size / 256)};
    std::vector<UCHAR> reply(kReceiveLength);
    latencies.reserve(size_t(exchanges));
    for (int exchange = 0; exchange < exchanges; ++exchange) {
        ULONG count = 0;
        const auto start = Clock::now();
        if (!Platform::WinUsb_WritePipe(device, 0x01, command, sizeof command, &count, nullptr) ||
            !Platform::WinUsb_ReadPipe(device, 0x81, reply.data(), kReceiveLength, &count,
                                       nullptr)) {
            latencies.clear();
            break;
        }
        latencies.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    Platform::WinUsb_Free(device);
    Platform::CloseHandle(file);
    return latencies;
}

// The exchange time, in microseconds, that the bus schedule gives a steady synchronous run whose
// host comes back at once: the command, then the reply, each on a schedule it finds empty.
double ModelledExchange(SimulatedDeviceSettings::Speed speed, int size) {
    Simulated::BusSchedule bus(speed, SimulatedDeviceSettings::Timing::Bus);
    const Simulated::TimePoint start = Simulated::TimePoint{} + std::chrono::hours(1);
    const int exchanges = 100;
    Simulated::TimePoint now = start;
    for (int exchange = 0; exchange < exchanges; ++exchange) {
        now = bus.Occupy(Simulated::BusDirection::Out, now, now, bus.WritePackets(64));
        now = bus.Occupy(Simulated::BusDirection::In, now, now, bus.ReadPackets(ULONG(size)));
    }
    return std::chrono::duration<double, std::micro>(now - start).count() / exchanges;
}

// How late each wait ends after its deadline, in microseconds.
template <typename Wait> Figures Lateness(microseconds wait, int count, Wait &&waitUntil) {
    std::vector<double> late;
    late.reserve(size_t(count));
    for (int index = 0; index < count; ++index) {
        const auto deadline = Clock::now() + wait;
        waitUntil(deadline);
        late.push_back(std::chrono::duration<double, std::micro>(Clock::now() - deadline).count());
    }
    return Summarise(late);
}

} // namespace

int main(int argc, char **argv) {
    int exchanges = 1000;
    if (argc == 3 && std::strcmp(argv[1], "--exchanges") == 0) {
        exchanges = std::max(1, std::atoi(argv[2]));
    } else if (argc != 1) {
        std::fprintf(stderr, "usage: sim_timing_bench [--exchanges N]\n");
        return 64;
    }

    std::printf("Steady runs on the simulated device with bus timing, %d exchanges each "
                "(microseconds per exchange)\n",
                exchanges);
    std::printf("%-5s %6s %9s %9s %9s %9s %12s %9s %11s\n", "speed", "size", "mean", "median",
                "p99", "max", "median/mean", "model", "mean/model");
    bool withinTenPercent = true;
    const struct {
        SimulatedDeviceSettings::Speed speed;
        int size;
    } runs[] = {
        {SimulatedDeviceSettings::Speed::High, 512},
        {SimulatedDeviceSettings::Speed::High, 4096},
        {SimulatedDeviceSettings::Speed::High, 10240},
        {SimulatedDeviceSettings::Speed::Full, 512},
    };
    for (const auto &run : runs) {
        const std::vector<double> latencies = SteadyRun(run.speed, run.size, exchanges);
        if (latencies.empty()) {
            std::fprintf(stderr, "the run at %s speed, size %d failed\n", SpeedName(run.speed),
                         run.size);
            return 1;
        }
        const Figures figures = Summarise(latencies);
        const double ratio = figures.median / figures.mean;
        withinTenPercent = withinTenPercent && ratio >= 0.9 && ratio <= 1.1;
        const double model = ModelledExchange(run.speed, run.size);
        std::printf("%-5s %6d %9.1f %9.1f %9.1f %9.1f %12.3f %9.1f %11.3f\n", SpeedName(run.speed),
                    run.size, figures.mean, figures.median, figures.p99, figures.max, ratio, model,
                    figures.mean / model);
    }
    std::printf("median within 10 %% of the mean in every run: %s\n",
                withinTenPercent ? "yes" : "no");

    std::printf("\nHow late a wait ends after its deadline, in microseconds (negative: early), "
                "200 waits each\n");
    std::printf("%9s | %-29s | %-29s\n", "", "WaitUntil", "std::this_thread::sleep_until");
    std::printf("%9s | %9s %9s %9s | %9s %9s %9s\n", "wait", "median", "p99", "max", "median",
                "p99", "max");
    for (microseconds wait :
         {microseconds(10), microseconds(135), microseconds(1000), microseconds(3000)}) {
        const Figures precise = Lateness(wait, 200, [](Clock::time_point at) { WaitUntil(at); });
        const Figures plain =
            Lateness(wait, 200, [](Clock::time_point at) { std::this_thread::sleep_until(at); });
        std::printf("%6lld us | %9.1f %9.1f %9.1f | %9.1f %9.1f %9.1f\n",
                    static_cast<long long>(wait.count()), precise.median, precise.p99, precise.max,
                    plain.median, plain.p99, plain.max);
    }
    std::fflush(stdout);
    return 0;
}
