#include "chart.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

RunRecord Record(int size, uint32_t repeat, FailureKind failure = FailureKind::None) {
    RunRecord run;
    run.size = size;
    run.repeat = repeat;
    run.result.failed = failure != FailureKind::None;
    run.result.failure.kind = failure;
    return run;
}

std::vector<std::pair<int, QString>> Pairs(const std::vector<FailedSize> &sizes) {
    std::vector<std::pair<int, QString>> pairs;
    for (const FailedSize &size : sizes) {
        pairs.emplace_back(size.size, size.what);
    }
    return pairs;
}

TEST(FailedSizes, TheFailedSizeHasItsClassAndTheRestWereNotRun) {
    const std::vector<RunRecord> runs = {Record(512, 1), Record(1024, 1),
                                         Record(2048, 1, FailureKind::DeviceGone)};
    EXPECT_EQ(Pairs(FailedSizes({512, 1024, 2048, 4096}, runs)),
              (std::vector<std::pair<int, QString>>{{2048, "device-gone"}, {4096, "not run"}}));
}

TEST(FailedSizes, ALaterRepeatThatFailedNamesItsRun) {
    const std::vector<RunRecord> runs = {Record(512, 1), Record(512, 2, FailureKind::Stall)};
    EXPECT_EQ(Pairs(FailedSizes({512}, runs)),
              (std::vector<std::pair<int, QString>>{{512, "stall, run 2"}}));
    EXPECT_TRUE(FailedSizes({512}, {Record(512, 1)}).empty());
}

TEST(FailedSizes, SavedResultGivesItsSettingsSizesAndFailureClasses) {
    QTemporaryDir folder;
    const QString file = folder.filePath("saved.json");
    QFile output(file);
    ASSERT_TRUE(output.open(QIODevice::WriteOnly));
    output.write(R"({"settings": {"sizes": [512, 1024, 2048]},
                     "runs": [{"size": 512, "repeat": 1, "rate_mb_s": 1, "failed": false},
                              {"size": 1024, "repeat": 1, "rate_mb_s": 0.5, "failed": true,
                               "failure_class": "timeout"}]})");
    output.close();
    EXPECT_EQ(Pairs(FailedSizesOfSavedResult(file)),
              (std::vector<std::pair<int, QString>>{{1024, "timeout"}, {2048, "not run"}}));
    EXPECT_TRUE(FailedSizesOfSavedResult(folder.filePath("missing.json")).empty());
}

} // namespace
