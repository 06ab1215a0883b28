#include "chart.h"

#include <gtest/gtest.h>

namespace {

TEST(BusLimit, PayloadRatesOfTheUsb2Speeds) {
    EXPECT_NEAR(*BulkLimitMegabytesPerSecond("high"), 50.78, 0.005);
    EXPECT_NEAR(*BulkLimitMegabytesPerSecond("full") * 1048576, 1.216e6, 1);
    EXPECT_FALSE(BulkLimitMegabytesPerSecond("low").has_value());
    EXPECT_FALSE(BulkLimitMegabytesPerSecond("").has_value());
}

} // namespace
