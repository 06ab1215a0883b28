#include "statistics.h"

#include <algorithm>

namespace {

double Microseconds(std::chrono::nanoseconds duration) {
    return std::chrono::duration<double, std::micro>(duration).count();
}

// `sorted` is not empty.
std::chrono::nanoseconds NearestRank(const std::chrono::nanoseconds *sorted, size_t count,
                                     unsigned percent) {
    const size_t rank = (size_t(percent) * count + 99) / 100;
    return sorted[std::max<size_t>(rank, 1) - 1];
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    if (values.size() % 2 == 1) {
        return values[middle];
    }
    return (values[middle - 1] + values[middle]) / 2;
}

} // namespace

LatencyFigures SummarizeLatency(std::chrono::nanoseconds *durations, size_t count) {
    LatencyFigures figures;
    if (count == 0) {
        return figures;
    }
    std::sort(durations, durations + count);
    double totalUs = 0;
    for (size_t index = 0; index < count; ++index) {
        totalUs += Microseconds(durations[index]);
    }
    figures.present = true;
    figures.meanUs = totalUs / double(count);
    figures.p50Us = Microseconds(NearestRank(durations, count, 50));
    figures.p99Us = Microseconds(NearestRank(durations, count, 99));
    figures.maxUs = Microseconds(durations[count - 1]);
    return figures;
}

std::vector<RateSummary> SummarizeRates(const std::vector<RunRecord> &runs) {
    std::vector<int> sizes;
    for (const RunRecord &run : runs) {
        if (!run.result.failed && std::find(sizes.begin(), sizes.end(), run.size) == sizes.end()) {
            sizes.push_back(run.size);
        }
    }
    std::vector<RateSummary> summaries;
    for (int size : sizes) {
        std::vector<double> rates;
        std::vector<double> p50s;
        std::vector<double> p99s;
        for (const RunRecord &run : runs) {
            if (!run.result.failed && run.size == size) {
                rates.push_back(run.result.megabytesPerSecond);
                if (run.latency.present) {
                    p50s.push_back(run.latency.p50Us);
                    p99s.push_back(run.latency.p99Us);
                }
            }
        }
        RateSummary summary;
        summary.size = size;
        summary.runs = rates.size();
        summary.minMegabytesPerSecond = *std::min_element(rates.begin(), rates.end());
        summary.maxMegabytesPerSecond = *std::max_element(rates.begin(), rates.end());
        summary.medianMegabytesPerSecond = Median(rates);
        if (!p50s.empty()) {
            summary.latencyPresent = true;
            summary.latencyP50MedianUs = Median(p50s);
            summary.latencyP99MedianUs = Median(p99s);
        }
        summaries.push_back(summary);
    }
    return summaries;
}
