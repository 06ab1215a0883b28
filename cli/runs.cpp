#include "runs.h"

#include "device_list.h"
#include "device_state.h"
#include "format.h"
#include "keep_going.h"
#include "measurement_facts.h"
#include "mode_run.h"
#include "protocol_requests.h"
#include "queued_run.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>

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

// The header of --latency-log, written before its first line.
constexpr char kLatencyLogHeader[] = "size,repeat,exchange,latency_us,interval_us\n";

// The timeline's buckets; the last takes the replies of the exchanges still in flight when the
// time is up.
size_t BucketsOf(const RunPlan &plan) {
    if (plan.duration.count() == 0) {
        return 0;
    }
    return size_t((plan.duration + plan.interval - std::chrono::nanoseconds(1)) / plan.interval);
}

ModeRun ModeRunOf(const RunPlan &plan, int size) {
    return ModeRun{plan.mode, ULONG(size), plan.zeroLengthPacket, plan.gadgetZero,
                   plan.zeroPattern};
}

// The mode runs RAW_IO must suit; none for a classic measurement.
std::vector<ModeRun> ModeRunsOf(const RunPlan &plan) {
    std::vector<ModeRun> runs;
    if (plan.version2 || plan.gadgetZero) {
        for (int size : plan.sizes) {
            runs.push_back(ModeRunOf(plan, size));
        }
    }
    return runs;
}

// After a failed stretch of a run that goes on: the open sequence again (its drain included),
// and RAW_IO as the first open set it.
bool OpenAgain(const RunPlan &plan) {
    if (OpenDeviceSequence(usbDeviceState, Discard, plan.log, plan.open) == 0) {
        return false;
    }
    if (plan.queueDepth > 1 && plan.rawIo != RawIoChoice::Off) {
        SetRawIoWhereAllowed(usbDeviceState, ModeRunsOf(plan));
    }
    return true;
}

RunRecord RunOnce(const RunPlan &plan, int size, uint32_t repeat, ProgressDisplay *progress) {
    const bool timed = plan.duration.count() > 0;
    // On the heap: its histograms take some 90 KB.
    const auto recorder = std::make_unique<ExchangeRecorder>(
        timed ? plan.interval : std::chrono::nanoseconds(0), BucketsOf(plan));
    if (plan.latencyLog != nullptr) {
        QIODevice *log = plan.latencyLog;
        // QFile buffers the lines; each costs a format and a copy in the timed loop.
        recorder->eachExchange = [log, size, repeat](const ExchangeTiming &timing) {
            char line[96];
            const int length = std::snprintf(
                line, sizeof line, "%d,%u,%llu,%.3f,%.3f\n", size, unsigned(repeat),
                static_cast<unsigned long long>(timing.exchange + 1),
                double(timing.latency.count()) / 1000, double(timing.interval.count()) / 1000);
            log->write(line, length);
        };
    }
    RunSettings settings;
    settings.replySize = size;
    settings.exchanges = timed ? UINT32_MAX : plan.exchanges;
    settings.recorder = recorder.get();
    settings.duration = plan.duration;
    settings.check = plan.check;
    settings.stop = plan.stop;
    if (plan.version2 || plan.gadgetZero) {
        settings.transferLength = ULONG(size);
        settings.rateOfSentBytes = plan.mode == DeviceProtocol::Mode::Out;
    }
    if (progress != nullptr) {
        const QString label =
            QString("size %1, repeat %2/%3").arg(size).arg(repeat).arg(plan.repeat);
        if (timed) {
            recorder->bucketClosed = progress->BucketSink();
            progress->BeginTimed(label, plan.duration);
        } else {
            settings.progress = progress->Counter();
            settings.progressInterval = std::max<uint32_t>(1, plan.exchanges / kProgressSteps);
            progress->Begin(label, plan.exchanges);
        }
    }
    const SteadyClock clock;
    RunRecord record;
    record.size = size;
    record.repeat = repeat;
    const auto runFor = [&](std::chrono::nanoseconds remaining) {
        settings.duration = remaining;
        if (plan.version2 || plan.gadgetZero) {
            return RunModeTransfers(usbDeviceState, settings, ModeRunOf(plan, size),
                                    plan.queueDepth, clock, Discard, plan.log);
        }
        return plan.queueDepth == 1
                   ? RunExchanges(usbDeviceState, settings, clock, Discard, plan.log)
                   : RunQueuedExchanges(usbDeviceState, settings, plan.queueDepth, clock, Discard,
                                        plan.log);
    };
    if (timed && plan.keepGoing) {
        KeepGoingRun run;
        run.runFor = runFor;
        run.reopen = [&plan] { return OpenAgain(plan); };
        run.failed = [size, repeat](const RunResult &stretch, std::chrono::nanoseconds at) {
            ToStandardError(QString("size %1, repeat %2: at %3 s: %4; going on")
                                .arg(size)
                                .arg(repeat)
                                .arg(std::chrono::duration<double>(at).count(), 0, 'f', 3)
                                .arg(DescribeFailure(stretch.failure)));
        };
        run.recorder = recorder.get();
        run.duration = plan.duration;
        run.stop = plan.stop;
        record.result = RunKeepingGoing(run, &record.failures);
    } else {
        record.result = runFor(plan.duration);
        recorder->CloseTimeline();
    }
    if (progress != nullptr) {
        progress->End();
    }
    record.latency = SummarizeLatency(recorder->Latencies());
    record.interval = SummarizeLatency(recorder->Intervals());
    record.longestQuiet = recorder->LongestQuiet();
    if (timed) {
        record.timeline = AnalyzeTimeline(recorder->Timeline(), plan.interval, plan.gapThreshold);
    }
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
    if (plan.latencyLog != nullptr) {
        plan.latencyLog->write(kLatencyLogHeader);
    }
    std::vector<RunRecord> &runs = measurement->runs;
    RunsOutcome outcome = RunsOutcome::Complete;
    bool rawIoRefusalTold = false;
    // A run that kept going after a failure still ends the measurement with status 1.
    bool sawFailure = false;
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
                const RawIoOutcome rawIo = SetRawIoWhereAllowed(usbDeviceState, ModeRunsOf(plan));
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
            runs.push_back(RunOnce(plan, size, repeat, progress));
            writer.WriteRun(runs.back());
            const RunResult &result = runs.back().result;
            sawFailure = sawFailure || runs.back().failures.total > 0;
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
    return outcome == RunsOutcome::Complete && sawFailure ? RunsOutcome::TransferFailed : outcome;
}
