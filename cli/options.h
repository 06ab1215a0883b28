// What the command line asks for, checked before anything touches a device.
#pragma once

#include "accepted_limits.h"
#include "chart.h"
#include "device_discovery.h"
#include "device_state.h"
#include "queued_run.h"
#include "raw_io.h"
#include "throughput_run.h"
#include "writer.h"

#include <QCommandLineParser>
#include <QSize>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>
#include <vector>

struct CliOptions {
    bool list = false;
    // --battery: the bring-up checks instead of a measurement (battery_command.h); the cases of
    // --battery-cases only, when given, and their outcomes also as JUnit XML in junitFile.
    bool battery = false;
    QStringList batteryCases;
    QString junitFile;
    bool listCases = false;
    bool inspect = false; // the link report (inspect_command.h)
    QString backend;      // empty: BRENVIK_USB_BACKEND decides
    DeviceSelection selection;
    std::vector<int> sizes;
    uint32_t exchanges = kExchangesPerRun;
    uint32_t repeat = 1;
    ULONG timeoutMs = kTransferTimeoutMs;
    // 1: the window's loop, one transfer at a time.
    uint32_t queueDepth = 1;
    RawIoChoice rawIo = RawIoChoice::Auto; // only a queue sets RAW_IO
    ReplyCheck check = ReplyCheck::Length;
    OutputFormat format = OutputFormat::Text;
    bool verbose = false; // the USB layer's log and lines on standard error
    QString summaryFile;  // the per-size summary as csv, when not empty
    QString plotFile;     // the chart, when not empty
    PlotFormat plotFormat = PlotFormat::Svg;
    QSize plotSize{1200, 800};
    QStringList fromFiles; // saved json results to draw or compare instead of measuring
    QString baselineFile;  // saved json result to compare the medians with
    std::optional<double> minRatio;
    // --baseline-any: judge against a baseline measured with other settings all the same.
    bool baselineAny = false;
};

// "none", "length", "pattern": the --check values.
const char *ReplyCheckName(ReplyCheck check);

// The window's six sizes.
const std::vector<int> &SweepSizes();

enum class ParseOutcome { Run, Help, Version, UsageError };

// Registers the options on `parser` (which can then show help or version) and reads `arguments`.
// A usage error comes with a message naming the value and the rule it breaks.
ParseOutcome ParseCliOptions(QCommandLineParser &parser, const QStringList &arguments,
                             CliOptions *options, QString *error);
