// The configuration walk and the speed rules the descriptors case and the link report judge by.
#include "descriptor_walk.h"
#include "link_report.h"
#include "link_speed.h"

#include <gtest/gtest.h>

namespace {

// Configuration 1, interface 0 with a bulk pair of 512 bytes: 32 bytes.
std::vector<UCHAR> GoodConfiguration() {
    return {9, 2, 32, 0, 1,    1, 0,    0x80, 50, 9, 4, 0,    0, 2,    0xFF, 0,
            0, 0, 7,  5, 0x81, 2, 0x00, 0x02, 0,  7, 5, 0x01, 2, 0x00, 0x02, 0};
}

TEST(DescriptorWalk, ReadsTheLayoutAndNamesTheFirstLengthOrCountThatBreaksIt) {
    WalkedConfiguration walked;
    std::string problem;
    ASSERT_TRUE(WalkConfiguration(GoodConfiguration(), &walked, &problem)) << problem;
    ASSERT_EQ(walked.interfaces.size(), 1u);
    ASSERT_EQ(walked.interfaces[0].endpoints.size(), 2u);
    EXPECT_EQ(walked.interfaces[0].endpoints[0].maxPacketSize, 512);
    EXPECT_TRUE(walked.interfaces[0].endpoints[0].IsBulk());

    std::vector<UCHAR> super = GoodConfiguration();
    const std::vector<UCHAR> companion = {6, 0x30, 15, 0, 0, 0};
    super.insert(super.begin() + 25, companion.begin(), companion.end());
    super.insert(super.end(), companion.begin(), companion.end());
    super[2] = UCHAR(super.size());
    ASSERT_TRUE(WalkConfiguration(super, &walked, &problem)) << problem;
    EXPECT_TRUE(walked.interfaces[0].endpoints[1].companion);
    EXPECT_EQ(walked.interfaces[0].endpoints[1].burst, 15);

    const struct {
        const char *name;
        size_t at;
        UCHAR value;
        const char *named;
    } broken[] = {
        {"wTotalLength past the bytes", 2, 40, "wTotalLength says 40 bytes, the device sent 32"},
        {"bLength 0", 18, 0, "at byte 18 has bLength 0"},
        {"bLength past the end", 25, 9, "at byte 25 has bLength 9"},
        {"one endpoint too many declared", 13, 3, "declares 3 endpoints and has 2"},
        {"two interfaces declared", 4, 2, "bNumInterfaces says 2, 1 interfaces"},
        {"interface of 8 bytes", 9, 8, "of 8 bytes"},
    };
    for (const auto &b : broken) {
        std::vector<UCHAR> descriptor = GoodConfiguration();
        descriptor[b.at] = b.value;
        EXPECT_FALSE(WalkConfiguration(descriptor, &walked, &problem)) << b.name;
        EXPECT_NE(problem.find(b.named), std::string::npos) << b.name << ": " << problem;
    }
}

TEST(DescriptorWalk, BulkPacketSizesAndSpeedWarningsFollowTheSpeed) {
    EXPECT_TRUE(BulkPacketSizeLegal(FullSpeed, 8));
    EXPECT_FALSE(BulkPacketSizeLegal(FullSpeed, 48));
    EXPECT_FALSE(BulkPacketSizeLegal(HighSpeed, 64));
    EXPECT_TRUE(BulkPacketSizeLegal(kSuperSpeed, 1024));
    EXPECT_FALSE(BulkPacketSizeLegal(kSuperSpeed, 512));
    EXPECT_FALSE(BulkPacketSizeLegal(LowSpeed, 8));

    EXPECT_EQ(SpeedMismatchWarning(FullSpeed, HighSpeed),
              "can run at high speed, connected at full speed: a full-speed hub or port on the "
              "way?");
    EXPECT_EQ(SpeedMismatchWarning(HighSpeed, kSuperSpeed),
              "can run at SuperSpeed, connected at high speed: a USB 2 cable, hub or port on the "
              "way?");
    EXPECT_EQ(SpeedMismatchWarning(FullSpeed, kSuperSpeed)
                  .rfind("can run at SuperSpeed, "
                         "connected at full speed",
                         0),
              0u);
    EXPECT_EQ(SpeedMismatchWarning(kSuperSpeed, kSuperSpeed), "");
    EXPECT_EQ(SpeedMismatchWarning(HighSpeed, FullSpeed), "");
}

} // namespace
