#include "chart.h"

std::optional<double> BulkLimitMegabytesPerSecond(const QString &speed) {
    constexpr double kMegabyte = 1024.0 * 1024.0;
    if (speed == "high") {
        return 13.0 * 512 * 8000 / kMegabyte;
    }
    if (speed == "full") {
        return 19.0 * 64 * 1000 / kMegabyte;
    }
    return std::nullopt;
}
