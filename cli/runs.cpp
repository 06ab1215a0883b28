#include "runs.h"

#include "device_list.h"
#include "device_state.h"
#include "format.h"
#include "measurement_facts.h"
#include "mode_run.h"
#include "protocol_requests.h"
#include "queued_run.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <new>

namespace {

// The progress thread reads the count only about ten times a second; this bounds the calls
// inside the timed span to about a thousand per run.
constexpr uint32_t kProgressSteps = 1000;

void ToStandardError(const QString &text) {
    const QString trimmed = text.trimmed();
    if (!trimmed.isEmpty()) {
        WriteUtf8(stderr, "brenvik-cli: " + trimmed + '\n');
    }
}

void ViewOnStandardError(const std::string &text) {
    ToStandardError(QString::fromStdString(text));
}

// RunResult carries all that RunExchanges shows its view.
void Discard(const std::string &) {}

// Each exchange's latency and the interval before its reply, allocated once, before any timed
// span.
struct ExchangeTimes {
    std::vector<std::chrono::nanoseconds> latencies;
    std::vector<std::chrono::nanoseconds> intervals;
};

RunRecord RunOnce(const RunPlan &plan, int size, uint32_t repeat, ExchangeTimes &times,
                  ProgressDisplay *progress) {
    RunSettings settings;
    settings.replySize = size;
    settings.exchanges = plan.exchanges;
    settings.exchangeDurations = times.latencies.data();
    settings.replyIntervals = times.intervals.data();
    settings.check = plan.check;
    settings.stop = plan.stop;
    if (plan.version2 || plan.gadgetZero) {
        settings.transferLength = ULONG(size);
        settings.rateOfSentBytes = plan.mode == DeviceProtocol::Mode::Out;
    }
    if (progress != nullptr) {
        settings.progress = progress->Counter();
        settings.progressInterval = std::max<uint32_t>(1, plan.exchanges / kProgressSteps);
        progress->Begin(QString("size %1, repeat %2/%3").arg(size).arg(repeat).arg(plan.repeat),
                        plan.exchanges);
    }
    const SteadyClock clock;
    RunRecord record;
    record.size = size;
    record.repeat = repeat;
    if (plan.version2 || plan.gadgetZero) {
        const ModeRun run{plan.mode, ULONG(size), plan.zeroLengthPacket, plan.gadgetZero,
                          plan.zeroPattern};
        record.result = RunModeTransfers(usbDeviceState, settings, run, plan.queueDepth, clock,
                                         Discard, plan.log);
    } else {
        record.result = plan.queueDepth == 1
                            ? RunExchanges(usbDeviceState, settings, clock, Discard, plan.log)
                            : RunQueuedExchanges(usbDeviceState, settings, plan.queueDepth, clock,
                                                 Discard, plan.log);
    }
    if (progress != nullptr) {
        progress->End();
    }
    record.latency = SummarizeLatency(times.latencies.data(), record.result.exchangesDone);
    record.interval = SummarizeLatency(times.intervals.data(), record.result.exchangesDone);
    return record;
}

// Before anything goes on the bulk pipes of a device just opened: whether it speaks version 2
// with the mode and sizes of the plan. The one request a classic device gets is the one it stalls.
bool SpeaksWhatThePlanNeeds(const RunPlan &plan) {
    DeviceProtocol::Info info;
    const char *mode = DeviceProtocol::ModeName(plan.mode);
    switch (DiscoverProtocol(usbDeviceState.winUsbHandle, &info)) {
    case ProtocolAnswer::Classic:
        ToStandardError(QString("the device speaks only the classic protocol (64-byte commands "
                                "asking for replies of a multiple of %1 bytes up to %2); "
                                "--mode %3 with these options needs protocol version 2")
                            .arg(kSizeUnit)
                            .arg(kLargestSize)
                            .arg(QLatin1String(mode)));
        return false;
    case ProtocolAnswer::Unknown:
        ToStandardError(QString("the device did not answer whether it speaks protocol version "
                                "2: error %1")
                            .arg(Platform::GetLastError()));
        return false;
    case ProtocolAnswer::Version2:
        break;
    }
    if ((info.modes & DeviceProtocol::ModeBit(plan.mode)) == 0) {
        ToStandardError(QString("the device speaks protocol version %1 without the mode %2")
                            .arg(info.version)
                            .arg(QLatin1String(mode)));
        return false;
    }
    for (int size : plan.sizes) {
        if (ULONG(size) > info.largestTransfer) {
            ToStandardError(QString("--size %1: the device's largest transfer is %2 bytes")
                                .arg(size)
                                .arg(info.largestTransfer));
            return false;
        }
    }
    return true;
}

} // namespace

RunsOutcome RunAll(const RunPlan &plan, ResultWriter &writer, ProgressDisplay *progress,
                   Measurement *measurement) {
    ExchangeTimes times;
    try {
        times.latencies.resize(plan.exchanges);
        times.intervals.resize(plan.exchanges);
    } catch (const std::bad_alloc &) {
        ToStandardError(QString("--exchanges %1: not enough memory to record the time of each "
                                "exchange; choose fewer exchanges")
                            .arg(plan.exchanges));
        return RunsOutcome::NoMemory;
    }
    std::vector<RunRecord> &runs = measurement->runs;
    RunsOutcome outcome = RunsOutcome::Complete;
    bool rawIoRefusalTold = false;
    const ViewTextSink view =
        plan.verbose ? ViewTextSink(ViewOnStandardError) : ViewTextSink(Discard);

    for (int size : plan.sizes) {
        for (uint32_t repeat = 1; repeat <= plan.repeat; ++repeat) {
            DiscoveryReport report;
            const bool wasOpen = usbDeviceState.deviceInfoSet != nullptr;
            if (OpenDeviceSequence(usbDeviceState, view, plan.log, plan.open, &report) == 0) {
                for (const QString &line :
                     NoDeviceMessage(plan.open.selection, report, plan.hintAtAccessRights)) {
                    ToStandardError(line);
                }
                outcome = RunsOutcome::NoDevice;
                break;
            }
            if (!wasOpen && plan.version2 && !SpeaksWhatThePlanNeeds(plan)) {
                outcome = RunsOutcome::NoDevice;
                break;
            }
            if (!wasOpen && !measurement->device.known) {
                measurement->device = DescribeOpenDevice(usbDeviceState, report.selectedPath);
                writer.SetDevice(measurement->device);
            }
            if (!wasOpen && plan.queueDepth > 1 && plan.rawIo != RawIoChoice::Off) {
                const RawIoOutcome rawIo = SetRawIoWhereAllowed(usbDeviceState);
                const QString whyNot = QString::fromStdString(rawIo.whyNot);
                if (!rawIo.set && plan.rawIo == RawIoChoice::On) {
                    ToStandardError("--raw-io on: RAW_IO cannot be set: " + whyNot);
                    outcome = RunsOutcome::NoDevice;
                    break;
                }
                if (!rawIo.set && !rawIoRefusalTold) {
                    ToStandardError("RAW_IO left off, the reads queue as without it: " + whyNot);
                    rawIoRefusalTold = true;
                }
                if (rawIo.set && plan.verbose) {
                    ToStandardError("RAW_IO set on the IN pipe");
                }
            }
            runs.push_back(RunOnce(plan, size, repeat, times, progress));
            writer.WriteRun(runs.back());
            const RunResult &result = runs.back().result;
            if (result.failure.kind == FailureKind::Interrupted) {
                ToStandardError(QString("size %1, repeat %2: interrupted after %3 exchanges")
                                    .arg(size)
                                    .arg(repeat)
                                    .arg(result.exchangesDone));
                outcome = RunsOutcome::Interrupted;
                break;
            }
            if (result.failed) {
                ToStandardError(QString("size %1, repeat %2: failed after %3 exchanges: %4")
                                    .arg(size)
                                    .arg(repeat)
                                    .arg(result.exchangesDone)
                                    .arg(DescribeFailure(result.failure)));
                outcome = RunsOutcome::TransferFailed;
                break;
            }
        }
        if (outcome != RunsOutcome::Complete) {
            break;
        }
    }
    ReleaseDevice(usbDeviceState);
    return outcome;
}
