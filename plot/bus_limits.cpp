#include "chart.h"
#include "link_speed.h"

std::optional<double> BulkLimitMegabytesPerSecond(const QString &speed) {
    constexpr double kMegabyte = 1024.0 * 1024.0;
    if (speed == "super") {
        return BulkLimitBytesPerSecond(kSuperSpeed, 1024) / kMegabyte;
    }
    if (speed == "high") {
        return BulkLimitBytesPerSecond(HighSpeed, 512) / kMegabyte;
    }
    if (speed == "full") {
        return BulkLimitBytesPerSecond(FullSpeed, 64) / kMegabyte;
    }
    return std::nullopt;
}
