#include "chart.h"
#include "link_speed.h"

#include <gtest/gtest.h>

namespace {

TEST(BusLimit, PayloadRatesOfTheUsb2Speeds) {
    EXPECT_NEAR(*BulkLimitMegabytesPerSecond("high"), 50.78, 0.005);
    EXPECT_NEAR(*BulkLimitMegabytesPerSecond("full") * 1048576, 1.216e6, 1);
    EXPECT_FALSE(BulkLimitMegabytesPerSecond("low").has_value());
    EXPECT_FALSE(BulkLimitMegabytesPerSecond("").has_value());
    // USB 3.2 Gen 1: 500e6 bytes of symbols, 354 of 356 left by SKP, 1024 of 1052 payload.
    EXPECT_NEAR(*BulkLimitMegabytesPerSecond("super") * 1048576, 483.96e6, 0.01e6);
}

// Smaller packets pay the same overhead per transaction; sizes a speed does not allow have none.
TEST(BusLimit, ByPacketSize) {
    const struct {
        UCHAR speed;
        USHORT packet;
        double bytesPerSecond;
    } cases[] = {
        {FullSpeed, 64, 19 * 64 * 1000.0},
        {FullSpeed, 32, 33 * 32 * 1000.0},
        {FullSpeed, 8, 71 * 8 * 1000.0},
        {FullSpeed, 512, 0},
        {HighSpeed, 512, 13 * 512 * 8000.0},
        {HighSpeed, 64, 0},
        {kSuperSpeed, 512, 0},
        {LowSpeed, 8, 0},
    };
    for (const auto &c : cases) {
        EXPECT_DOUBLE_EQ(BulkLimitBytesPerSecond(c.speed, c.packet), c.bytesPerSecond)
            << int(c.speed) << " " << c.packet;
    }
    EXPECT_EQ(InferLinkSpeed(HighSpeed, 1024, 1024), kSuperSpeed);
    EXPECT_EQ(InferLinkSpeed(HighSpeed, 512, 512), HighSpeed);
    EXPECT_EQ(InferLinkSpeed(FullSpeed, 64, 64), FullSpeed);
}

} // namespace
