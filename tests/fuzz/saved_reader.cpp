// libFuzzer target for the saved-result reader (--from, --baseline): the input is the file's
// bytes, read both to be drawn and as a baseline. Besides the sanitizers it checks what the reader
// promises of what it accepts (sizes --size takes, finite rates, a baseline divisible), and that
// a file it accepts compares with itself: the same settings, every ratio 1.
#include "accepted_limits.h"
#include "baseline.h"
#include "saved_file.h"
#include "statistics.h"

#include <QByteArray>
#include <QString>
#include <cmath>
#include <cstdlib>

namespace {

void Require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

bool FiniteNonNegative(double value) {
    return std::isfinite(value) && value >= 0;
}

void CheckRuns(const SavedResult &result, SavedRole role) {
    for (const RunRecord &run : result.runs) {
        Require(Limits::IsMeasurableSize(run.size));
        Require(FiniteNonNegative(run.result.megabytesPerSecond));
        Require(FiniteNonNegative(run.result.elapsedSeconds));
        Require(run.repeat >= 1 && run.repeat <= Limits::kMostRepeats);
        Require(run.result.exchangesDone <= Limits::kMostExchangesDone);
        if (role == SavedRole::Baseline && !run.result.failed) {
            Require(run.result.megabytesPerSecond > 0);
        }
        if (run.latency.present) {
            for (double value :
                 {run.latency.meanUs, run.latency.p50Us, run.latency.p99Us, run.latency.maxUs}) {
                Require(FiniteNonNegative(value));
            }
        }
    }
}

void CheckSummaries(const std::vector<RateSummary> &summaries) {
    for (const RateSummary &summary : summaries) {
        Require(Limits::IsMeasurableSize(summary.size));
        Require(summary.runs >= 1);
        Require(summary.minMegabytesPerSecond <= summary.medianMegabytesPerSecond);
        Require(summary.medianMegabytesPerSecond <= summary.maxMegabytesPerSecond);
    }
}

// A baseline the reader accepts judges itself as passing, whatever the settings it records.
void CheckAgainstItself(const SavedResult &baseline, const std::vector<RateSummary> &summaries) {
    const BaselineComparison comparison = CompareWithSavedBaseline(
        summaries, baseline.settings, true, baseline, "fuzz.json", 0.999, false);
    Require(comparison.differences.empty());
    Require(!comparison.Refused());
    Require(comparison.entries.size() == summaries.size());
    Require(comparison.missingHere.empty() && comparison.missingInBaseline.empty());
    for (const BaselineEntry &entry : comparison.entries) {
        Require(entry.ratio == 1 && !entry.below);
    }
    Require(comparison.Failed() == summaries.empty());
    BaselineLines(comparison);
    BaselineObject(comparison);
    // Against settings that record nothing, each recorded setting differs, and refuses.
    const BaselineComparison unlike = CompareWithSavedBaseline(summaries, FigureSettings(), true,
                                                               baseline, "fuzz.json", 0.999, false);
    Require(unlike.Refused() == !unlike.differences.empty());
    Require(DifferenceLines(unlike).size() ==
            int(unlike.differences.size()) + (unlike.Refused() ? 1 : 0));
    BaselineObject(unlike);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A copy that ends where libFuzzer's buffer ends, so AddressSanitizer sees any overread.
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    for (SavedRole role : {SavedRole::Drawn, SavedRole::Baseline}) {
        SavedResult result;
        QString error;
        if (!ParseSavedResult(bytes, "fuzz.json", role, &result, &error)) {
            // One message, naming the file.
            Require(error.startsWith("fuzz.json: "));
            Require(!error.contains('\n'));
            Require(error.size() < 1000);
            continue;
        }
        CheckRuns(result, role);
        const std::vector<RateSummary> summaries = SummarizeRates(result.runs);
        CheckSummaries(summaries);
        if (role == SavedRole::Baseline) {
            CheckAgainstItself(result, summaries);
        }
    }
    return 0;
}
