// The result formats on standard output, written as the runs end.
#pragma once

#include "baseline.h"
#include "metadata.h"
#include "statistics.h"

#include <QString>
#include <cstdio>
#include <memory>
#include <vector>

enum class OutputFormat { Text, Csv, Json };

struct OutputContext {
    uint32_t exchangesPerRun = 0;
    uint32_t repeat = 1;      // summaries are shown in text only above 1
    uint32_t queueDepth = 1;  // named in the text line above 1
    bool bucketLines = false; // text: a line per bucket of a timed run (--verbose)
    QString modeText;         // a version 2 or gadget-zero run's mode, named in the text line
    QString protocolText;     // with it: "2" or "zero"
    ResultMetadata metadata;
};

class ResultWriter {
  public:
    virtual ~ResultWriter() = default;
    // Called once the device is open, before its first run.
    virtual void SetDevice(const DeviceFacts &) {}
    // Called as each run ends, so that a long measurement shows its results as it goes.
    virtual void WriteRun(const RunRecord &run) = 0;
    // Called once, also after a failed run or a failed open; `comparison` is null without
    // --baseline.
    virtual void Finish(const std::vector<RunRecord> &runs,
                        const std::vector<RateSummary> &summaries,
                        const BaselineComparison *comparison) = 0;
};

std::unique_ptr<ResultWriter> CreateResultWriter(OutputFormat format, std::FILE *out,
                                                 const OutputContext &context);
std::unique_ptr<ResultWriter> CreateTextWriter(std::FILE *out, const OutputContext &context);
std::unique_ptr<ResultWriter> CreateCsvWriter(std::FILE *out, const OutputContext &context);
std::unique_ptr<ResultWriter> CreateJsonWriter(std::FILE *out, const OutputContext &context);

// The per-size summary as a csv table of its own, with the metadata columns. Returns false with
// a message when the file cannot be written.
bool WriteSummaryCsv(const QString &file, const std::vector<RateSummary> &summaries,
                     const ResultMetadata &metadata, QString *error);
