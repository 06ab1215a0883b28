// Saved results read as input from outside: a table of broken files, each refused with one
// message that names the file, the run and the field; the files brenvik-cli writes read back;
// the settings a baseline must share; and what may be read at all (regular files and pipes with a
// writer, up to a size).
#include "baseline.h"
#include "host_cost.h"
#include "safe_files.h"
#include "saved_file.h"
#include "timeline_format.h"
#include "writer.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

QJsonObject RunObject(int size, double rateMegabytes, int repeat = 1) {
    return {
        {"size", size},
        {"repeat", repeat},
        {"exchanges_done", 1000},
        {"bytes_sent", 64000},
        {"bytes_received", 1000 * size},
        {"elapsed_s", 0.25},
        {"rate_mb_s", std::round(rateMegabytes * 1000) / 1000},
        {"rate_bytes_s", rateMegabytes * 1048576},
        {"latency_mean_us", 250.0},
        {"latency_p50_us", 240.0},
        {"latency_p99_us", 400.0},
        {"latency_max_us", 900.0},
        {"failed", false},
        {"failure_class", QJsonValue()},
        {"failure_exchange", QJsonValue()},
        {"failure_operation", QJsonValue()},
        {"failure_error", QJsonValue()},
        {"failure_error_name", QJsonValue()},
        {"failure_message", QJsonValue()},
    };
}

// As brenvik-cli --size 512,4096 --format json writes it.
QJsonObject ValidDocument() {
    return {
        {"tool", QJsonObject{{"name", "brenvik-cli"}, {"version", "0.0.0"}}},
        {"started_at", "2026-12-18T19:14:19.243Z"},
        {"host", QJsonObject{{"os", "Debian GNU/Linux 12 (bookworm)"},
                             {"kernel", "linux 6.1.0"},
                             {"backend", "simulated"}}},
        {"device",
         QJsonObject{
             {"path", "\\\\?\\sim#vid_1209&pid_0001#0#{12345678-abcd-1234-abcd-fedcba987654}"},
             {"vid_pid", "1209:0001"},
             {"speed", "high"},
             {"pipes", QJsonObject{{"in", QJsonObject{{"id", "0x81"}, {"max_packet_size", 512}}},
                                   {"out", QJsonObject{{"id", "0x01"}, {"max_packet_size", 512}}}}},
         }},
        {"settings",
         QJsonObject{{"sizes", QJsonArray{512, 4096}},
                     {"exchanges", 1000},
                     {"repeat", 1},
                     {"timeout_ms", 1000},
                     {"queue", 1},
                     {"check", "length"},
                     {"device", "last"},
                     {"environment", QJsonObject{{"BRENVIK_USB_BACKEND", "simulated"}}}}},
        {"exchanges_per_run", 1000},
        {"runs", QJsonArray{RunObject(512, 1.7512345678), RunObject(4096, 11.2874)}},
        {"summary", QJsonArray{}},
    };
}

// A copy of `value` with the member at `path` ("runs/1/size") set, or removed when `set` is
// undefined.
QJsonValue With(const QJsonValue &value, const QStringList &path, const QJsonValue &set) {
    if (path.isEmpty()) {
        return set;
    }
    if (value.isArray()) {
        QJsonArray array = value.toArray();
        const int index = path.first().toInt();
        array[index] = With(array[index], path.mid(1), set);
        return array;
    }
    QJsonObject object = value.toObject();
    if (path.size() == 1 && set.isUndefined()) {
        object.remove(path.first());
    } else {
        object[path.first()] = With(object.value(path.first()), path.mid(1), set);
    }
    return object;
}

QByteArray Bytes(const QJsonObject &document) {
    return QJsonDocument(document).toJson();
}

struct Parsed {
    bool ok = false;
    SavedResult result;
    QString error;
};

Parsed Parse(const QByteArray &bytes, SavedRole role = SavedRole::Drawn) {
    Parsed parsed;
    parsed.ok = ParseSavedResult(bytes, "b.json", role, &parsed.result, &parsed.error);
    return parsed;
}

QJsonObject FirstRunWith(const std::vector<std::pair<const char *, QJsonValue>> &fields) {
    QJsonObject run = RunObject(512, 1.7512345678);
    for (const auto &field : fields) {
        run[field.first] = field.second;
    }
    return run;
}

// A timed run's timeline of three buckets of 100 ms, the second of them slow; with `secondSlow`
// null, none says whether it is.
QJsonObject ThreeBuckets(const QJsonValue &secondSlow = true) {
    QJsonArray buckets;
    for (int index = 0; index < 3; ++index) {
        buckets.append(
            QJsonObject{{"start_s", index * 0.1},
                        {"length_s", 0.1},
                        {"bytes", index == 1 ? 1024 : 1048576},
                        {"exchanges", index == 1 ? 2 : 2048},
                        {"slow", index == 1 || secondSlow.isNull() ? secondSlow : false}});
    }
    return {{"interval_s", 0.1}, {"buckets", buckets}};
}

QJsonArray Gaps(double start, double length, int buckets) {
    return {QJsonObject{
        {"start_s", start}, {"length_s", length}, {"buckets", buckets}, {"rate_min_mb_s", 0.01}}};
}

const QJsonValue kRemoved = QJsonValue(QJsonValue::Undefined);

struct BrokenFile {
    const char *name;
    const char *path; // the member changed, "runs/1/size"
    QJsonValue value; // undefined: removed
    const char *message;
    SavedRole role = SavedRole::Drawn;
    const char *alsoPath = nullptr; // a second member changed with it
    QJsonValue alsoValue = QJsonValue();
};

void PrintTo(const BrokenFile &broken, std::ostream *out) {
    *out << broken.name;
}

class BrokenFileTest : public testing::TestWithParam<BrokenFile> {};

TEST_P(BrokenFileTest, IsRefusedWithOneMessageNamingFileRunAndField) {
    const BrokenFile &broken = GetParam();
    QJsonObject document =
        With(ValidDocument(), QString(broken.path).split('/'), broken.value).toObject();
    if (broken.alsoPath != nullptr) {
        document = With(document, QString(broken.alsoPath).split('/'), broken.alsoValue).toObject();
    }
    const Parsed parsed = Parse(Bytes(document), broken.role);
    EXPECT_FALSE(parsed.ok);
    EXPECT_EQ(parsed.error.toStdString(), broken.message);
    EXPECT_FALSE(parsed.error.contains('\n'));
}

const char kSizeRule[] = "is not a whole number from 1 to 4194304 (a size --size takes)";

std::string SizeRefusal(const char *value) {
    return std::string("b.json: run 2: size: ") + value + " " + kSizeRule;
}

// The names of the refusal messages, kept alive for the table.
const std::string kHalfSize = SizeRefusal("512.5");
const std::string kHugeSize = SizeRefusal("1e+10");
const std::string kNegativeSize = SizeRefusal("-512");
const std::string kZeroSize = SizeRefusal("0");
const std::string kTextSize = SizeRefusal("\"512\"");
const std::string kLargeSize = SizeRefusal("4194305");

INSTANTIATE_TEST_SUITE_P(
    Table, BrokenFileTest,
    testing::Values(
        BrokenFile{"SizeHalf", "runs/1/size", 512.5, kHalfSize.c_str()},
        BrokenFile{"SizeHuge", "runs/1/size", 1e10, kHugeSize.c_str()},
        BrokenFile{"SizeNegative", "runs/1/size", -512, kNegativeSize.c_str()},
        BrokenFile{"SizeZero", "runs/1/size", 0, kZeroSize.c_str()},
        BrokenFile{"SizeAsText", "runs/1/size", "512", kTextSize.c_str()},
        BrokenFile{"SizeAboveTheLargestTransfer", "runs/1/size", 4194305, kLargeSize.c_str()},
        BrokenFile{"SizeMissing", "runs/0/size", kRemoved, "b.json: run 1: size: missing"},
        BrokenFile{"FailedAsText", "runs/0/failed", "true",
                   "b.json: run 1: failed: \"true\" is not true or false (a json boolean)"},
        BrokenFile{"FailedAsNumber", "runs/0/failed", 1,
                   "b.json: run 1: failed: 1 is not true or false (a json boolean)"},
        BrokenFile{"FailedMissing", "runs/0/failed", kRemoved, "b.json: run 1: failed: missing"},
        BrokenFile{"RateNegative", "runs/0/rate_bytes_s", -1048576,
                   "b.json: run 1: rate_bytes_s: -1048576 is not a finite number of 0 or more"},
        BrokenFile{"RateMegabytesNegative", "runs/0/rate_mb_s", -1.751,
                   "b.json: run 1: rate_mb_s: -1.751 is not a finite number of 0 or more"},
        BrokenFile{"RateAsText", "runs/1/rate_mb_s", "fast",
                   "b.json: run 2: rate_mb_s: \"fast\" is not a finite number of 0 or more"},
        BrokenFile{"RatesDisagree", "runs/0/rate_bytes_s", 1048576.0,
                   "b.json: run 1: rate_bytes_s: 1048576 (1.000 MB/s) disagrees with rate_mb_s "
                   "1.751"},
        BrokenFile{"RateMissing", "runs/1", QJsonObject{{"size", 512}, {"failed", false}},
                   "b.json: run 2: rate_mb_s: missing"},
        BrokenFile{"ExchangesDoneNegative", "runs/0/exchanges_done", -1,
                   "b.json: run 1: exchanges_done: -1 is not a whole number from 0 to "
                   "4294967295"},
        BrokenFile{"ExchangesDoneHuge", "runs/0/exchanges_done", 1e20,
                   "b.json: run 1: exchanges_done: 1e+20 is not a whole number from 0 to "
                   "4294967295"},
        BrokenFile{"ExchangesDoneFraction", "runs/0/exchanges_done", 2.5,
                   "b.json: run 1: exchanges_done: 2.5 is not a whole number from 0 to "
                   "4294967295"},
        BrokenFile{"RepeatZero", "runs/1/repeat", 0,
                   "b.json: run 2: repeat: 0 is not a whole number from 1 to 1000000"},
        BrokenFile{"BytesReceivedNegative", "runs/0/bytes_received", -5,
                   "b.json: run 1: bytes_received: -5 is not a whole number from 0 to "
                   "351843720806400"},
        BrokenFile{"ElapsedNegative", "runs/0/elapsed_s", -0.5,
                   "b.json: run 1: elapsed_s: -0.5 is not a finite number of 0 or more"},
        BrokenFile{"LatencyHalfThere", "runs/0/latency_p99_us", QJsonValue(),
                   "b.json: run 1: latency_p99_us: null or missing while latency_mean_us is a "
                   "number"},
        BrokenFile{"FailureExchangeNegative", "runs/0/failure_exchange", -3,
                   "b.json: run 1: failure_exchange: -3 is not a whole number from 1 to "
                   "4294967295"},
        BrokenFile{"FailureOperationUnknown", "runs/0/failure_operation", "reply-write",
                   "b.json: run 1: failure_operation: \"reply-write\" is not one of "
                   "command-write, reply-read"},
        BrokenFile{"RunNotAnObject", "runs/1", 42, "b.json: run 2: 42 is not an object"},
        BrokenFile{"TimelineNotAnObject", "runs/0/timeline", 3,
                   "b.json: run 1: timeline: 3 is not an object"},
        BrokenFile{"TimelineIntervalZero", "runs/0/timeline",
                   QJsonObject{{"interval_s", 0}, {"buckets", QJsonArray{}}},
                   "b.json: run 1: timeline.interval_s: 0 is not a length above 0"},
        BrokenFile{"TimelineBucketExchangesNegative", "runs/0/timeline",
                   QJsonObject{{"interval_s", 0.1},
                               {"buckets", QJsonArray{QJsonObject{{"start_s", 0},
                                                                  {"length_s", 0.1},
                                                                  {"bytes", 512},
                                                                  {"exchanges", -1}}}}},
                   "b.json: run 1: timeline.buckets.1.exchanges: -1 is not a whole number from 0 "
                   "to 4294967295"},
        BrokenFile{"GapThresholdAboveOne", "settings/gap_threshold", 2,
                   "b.json: settings.gap_threshold: 2 is not a number above 0 and below 1"},
        BrokenFile{"ZeroBaselineRate", "runs/1",
                   QJsonObject{{"size", 4096}, {"rate_mb_s", 0}, {"failed", false}},
                   "b.json: run 2: rate_mb_s: 0: a complete run of a baseline must have a rate "
                   "above 0; no ratio can be taken against it",
                   SavedRole::Baseline},

        BrokenFile{"CpuSystemAlone", "runs/0/cpu_system_s", 0.25,
                   "b.json: run 1: cpu_system_s: a number while cpu_user_s is null or missing"},
        BrokenFile{"CpuUserNegative", "runs/0/cpu_user_s", -0.5,
                   "b.json: run 1: cpu_user_s: -0.5 is not a finite number of 0 or more"},
        BrokenFile{"CpuPerMegabyteWithoutTotals", "runs/0/cpu_user_s_per_mb", 0.1,
                   "b.json: run 1: cpu_user_s_per_mb: a number while cpu_user_s is null or "
                   "missing"},
        BrokenFile{
            "CpuPerMegabyteDisagrees", "runs/0",
            FirstRunWith({{"cpu_user_s", 0.2}, {"cpu_system_s", 0.05}, {"cpu_user_s_per_mb", 1.5}}),
            "b.json: run 1: cpu_user_s_per_mb: 1.5 disagrees with the CPU time over what "
            "the run did (0.456820585)"},
        BrokenFile{"CpuPerExchangeOfNoExchange", "runs/0",
                   FirstRunWith({{"exchanges_done", 0},
                                 {"cpu_user_s", 0.2},
                                 {"cpu_system_s", 0.05},
                                 {"cpu_system_us_per_exchange", 3.5}}),
                   "b.json: run 1: cpu_system_us_per_exchange: a number while the run has no "
                   "exchange done"},
        BrokenFile{"LongestGapWithoutStart", "runs/0/longest_gap_s", 0.3,
                   "b.json: run 1: longest_gap_start_s: null or missing while longest_gap_s is a "
                   "number"},
        BrokenFile{"LongestGapBeyondAnyRun", "runs/0/longest_gap_s", 1e300,
                   "b.json: run 1: longest_gap_s: 1e+300 is not a time from 0 to 1000000000 s",
                   SavedRole::Drawn, "runs/0/longest_gap_start_s", 0},
        BrokenFile{"FailureTotalAlone", "runs/0/failures_total", 2,
                   "b.json: run 1: failures_per_class: null or missing while failures_total is "
                   "given"},
        BrokenFile{"FailureClassesThatDoNotAddUp", "runs/0",
                   FirstRunWith({{"failures_total", 3},
                                 {"failures_per_class", QJsonObject{{"timeout", 1}, {"stall", 1}}},
                                 {"longest_without_failure_s", 0.1}}),
                   "b.json: run 1: failures_total: 3 is not the sum of failures_per_class (2)"},
        BrokenFile{"FailureClassUnknown", "runs/0",
                   FirstRunWith({{"failures_total", 1},
                                 {"failures_per_class", QJsonObject{{"late", 1}}},
                                 {"longest_without_failure_s", 0.1}}),
                   "b.json: run 1: failures_per_class.late: not a failure class (timeout, stall, "
                   "device-gone, short-reply, long-reply, data-mismatch, other)"},
        BrokenFile{"FailureClassCountedZero", "runs/0",
                   FirstRunWith({{"failures_total", 0},
                                 {"failures_per_class", QJsonObject{{"timeout", 0}}},
                                 {"longest_without_failure_s", 0.1}}),
                   "b.json: run 1: failures_per_class.timeout: 0 is not a whole number from 1 "
                   "to 4294967295"},
        BrokenFile{"StretchWithoutFailureLongerThanTheRun", "runs/0",
                   FirstRunWith({{"failures_total", 1},
                                 {"failures_per_class", QJsonObject{{"timeout", 1}}},
                                 {"longest_without_failure_s", 5}}),
                   "b.json: run 1: longest_without_failure_s: 5 s is longer than the run (0.25 "
                   "s)"},
        BrokenFile{"GapsWithoutTimeline", "runs/1/gaps", QJsonArray{},
                   "b.json: run 2: gaps: an array while timeline is null or missing"},
        BrokenFile{"GapNotAtABucket", "runs/0/gaps", Gaps(0.15, 0.15, 1),
                   "b.json: run 1: gaps.1.start_s: 0.15 is not the start of a bucket after the "
                   "previous gap",
                   SavedRole::Drawn, "runs/0/timeline", ThreeBuckets()},
        BrokenFile{"GapPastTheLastBucket", "runs/0/gaps", Gaps(0.2, 0.2, 2),
                   "b.json: run 1: gaps.1.buckets: 2 from bucket 3 go past the last bucket, 3",
                   SavedRole::Drawn, "runs/0/timeline", ThreeBuckets()},
        BrokenFile{"GapOfMoreBucketsThanTheTimeline", "runs/0/gaps", Gaps(0, 0.3, 4),
                   "b.json: run 1: gaps.1.buckets: 4 is not a whole number from 1 to 3",
                   SavedRole::Drawn, "runs/0/timeline", ThreeBuckets()},
        BrokenFile{"GapLengthNotItsBuckets", "runs/0/gaps", Gaps(0.1, 0.15, 1),
                   "b.json: run 1: gaps.1.length_s: 0.15 is not the length of its buckets "
                   "(0.100000000)",
                   SavedRole::Drawn, "runs/0/timeline", ThreeBuckets()},
        BrokenFile{"SlowBucketOutsideTheGaps", "runs/0/gaps", QJsonArray{},
                   "b.json: run 1: timeline.buckets.2.slow: true while no gap holds the bucket",
                   SavedRole::Drawn, "runs/0/timeline", ThreeBuckets()},
        BrokenFile{"SlowAsText", "runs/0/timeline", ThreeBuckets("yes"),
                   "b.json: run 1: timeline.buckets.2.slow: \"yes\" is not true or false (a "
                   "json boolean)"},

        BrokenFile{"RunsNotAnArray", "runs", QJsonObject{},
                   "b.json: no \"runs\" array; save results with --format json"},
        BrokenFile{"QueueTooDeep", "settings/queue", 65,
                   "b.json: settings.queue: 65 is not a whole number from 1 to 64"},
        BrokenFile{"CheckUnknown", "settings/check", "crc",
                   "b.json: settings.check: \"crc\" is not one of length, pattern, none"},
        BrokenFile{"TimeoutAsText", "settings/timeout_ms", "1000",
                   "b.json: settings.timeout_ms: \"1000\" is not a whole number from 1 to "
                   "4294967295"},
        BrokenFile{"SettingsSizeZero", "settings/sizes", QJsonArray{512, 0},
                   "b.json: settings.sizes: 0 is not a whole number from 1 to 4194304 (a size "
                   "--size takes)"},
        BrokenFile{"ModeEmpty", "settings/mode", "",
                   "b.json: settings.mode: \"\" is not one of reply, in, out, loopback, battery"},
        BrokenFile{"ModeOfNoWriter", "settings/mode", "stream",
                   "b.json: settings.mode: \"stream\" is not one of reply, in, out, loopback, "
                   "battery"},
        BrokenFile{"ProtocolUnknown", "settings/protocol", "brenvik-3",
                   "b.json: settings.protocol: \"brenvik-3\" is not one of classic, brenvik-2, "
                   "zero"},
        BrokenFile{"ClassicOutMode", "settings/protocol", "classic",
                   "b.json: settings.protocol: \"classic\" has no mode \"out\"", SavedRole::Drawn,
                   "settings/mode", "out"},
        BrokenFile{"ModeNotText", "settings/mode", 2,
                   "b.json: settings.mode: 2 is not one of reply, in, out, loopback, battery"},
        BrokenFile{"SettingsNotAnObject", "settings", "fast",
                   "b.json: settings: \"fast\" is not an object"},
        BrokenFile{"EnvironmentNotText", "settings/environment",
                   QJsonObject{{"BRENVIK_SIM_SPEED", 3}},
                   "b.json: settings.environment: \"BRENVIK_SIM_SPEED\" is 3, not a string"},
        BrokenFile{"ExchangesDisagree", "exchanges_per_run", 20,
                   "b.json: exchanges_per_run: 20 disagrees with settings.exchanges 1000"},
        BrokenFile{"SpeedUnknown", "device/speed", "ultra",
                   "b.json: device.speed: \"ultra\" is not low, full, high, super or a speed code"},
        BrokenFile{"VidPidMalformed", "device/vid_pid", "1209-0001",
                   "b.json: device.vid_pid: \"1209-0001\" is not a VID:PID such as \"1209:0001\""},
        BrokenFile{"PacketSizeNegative", "device/pipes/in/max_packet_size", -512,
                   "b.json: device.pipes.in.max_packet_size: -512 is not a whole number from 0 "
                   "to 65535"},
        BrokenFile{"BackendNotText", "host/backend", true,
                   "b.json: host.backend: true is not a string"},
        BrokenFile{"StartedAtNotATime", "started_at", "yesterday",
                   "b.json: started_at: \"yesterday\" is not a time in ISO 8601"},
        BrokenFile{"ToolNameNotText", "tool/name", QJsonArray{},
                   "b.json: tool.name: an array is not a string"}),
    [](const testing::TestParamInfo<BrokenFile> &info) { return std::string(info.param.name); });

// A timed run's buckets read back; in a file without its gaps, they are found again at the
// threshold it was measured with.
TEST(SavedFile, ATimedRunsTimelineReadsBackWithItsGaps) {
    QJsonArray buckets;
    for (int index = 0; index < 10; ++index) {
        const int bytes = index == 4 ? 100 * 1024 : index == 5 ? 250 * 1024 : 1024 * 1024;
        buckets.append(QJsonObject{{"start_s", index * 0.1},
                                   {"length_s", 0.1},
                                   {"bytes", bytes},
                                   {"exchanges", bytes / 512},
                                   {"failures", index == 4 ? 1 : 0},
                                   {"latency_p50_us", 280.5},
                                   {"latency_p99_us", 300}});
    }
    const QJsonObject timeline{{"interval_s", 0.1}, {"buckets", buckets}};
    for (const double threshold : {0.5, 0.2}) {
        SCOPED_TRACE(threshold);
        QJsonObject document =
            With(ValidDocument(), {"runs", "0", "timeline"}, timeline).toObject();
        document = With(document, {"settings", "gap_threshold"}, threshold).toObject();
        const Parsed parsed = Parse(Bytes(document));
        ASSERT_TRUE(parsed.ok) << parsed.error.toStdString();
        const RunTimeline &read = parsed.result.runs[0].timeline;
        ASSERT_TRUE(read.present);
        ASSERT_EQ(read.buckets.size(), 10u);
        EXPECT_EQ(read.bucketLength, std::chrono::milliseconds(100));
        EXPECT_EQ(read.buckets[4].failures, 1u);
        EXPECT_EQ(read.buckets[4].exchanges, 200u);
        EXPECT_DOUBLE_EQ(read.buckets[4].latencyP99Ns, 300000);
        ASSERT_FALSE(read.slowSpans.empty());
        EXPECT_EQ(read.slowSpans[0].firstBucket, 4u);
        EXPECT_EQ(read.slowSpans[0].buckets, threshold == 0.5 ? 2u : 1u);
        EXPECT_FALSE(parsed.result.runs[1].timeline.present);
    }
}

// Where a file has its gaps, they are the ones drawn, also where its buckets would give others.
TEST(SavedFile, ATimedRunsSavedGapsAreTheOnesKept) {
    const struct {
        const char *name;
        QJsonValue gaps;
        std::vector<size_t> firstBuckets;
    } cases[] = {
        {"none saved: found again", kRemoved, {1}},
        {"an empty list", QJsonArray{}, {}},
        {"the first bucket", Gaps(0, 0.1, 1), {0}},
    };
    for (const auto &item : cases) {
        SCOPED_TRACE(item.name);
        QJsonObject timeline = ThreeBuckets(QJsonValue());
        QJsonObject document =
            With(ValidDocument(), {"runs", "0", "timeline"}, timeline).toObject();
        document = With(document, {"runs", "0", "gaps"}, item.gaps).toObject();
        const Parsed parsed = Parse(Bytes(document));
        ASSERT_TRUE(parsed.ok) << parsed.error.toStdString();
        std::vector<size_t> firstBuckets;
        for (const SlowSpan &span : parsed.result.runs[0].timeline.slowSpans) {
            firstBuckets.push_back(span.firstBucket);
            EXPECT_EQ(span.buckets, 1u);
            EXPECT_EQ(span.length, std::chrono::milliseconds(100));
        }
        EXPECT_EQ(firstBuckets, item.firstBuckets);
    }
}

// Runs as brenvik-cli records them: a timed one with a gap and its host cost, a failed one
// with CPU time but nothing to divide it by, and one without CPU time.
std::vector<RunRecord> LongRuns() {
    using std::chrono::milliseconds;
    using std::chrono::nanoseconds;
    RunRecord timed;
    timed.size = 512;
    timed.repeat = 2;
    std::vector<TimelineBucket> buckets;
    for (int index = 0; index < 6; ++index) {
        TimelineBucket bucket;
        bucket.start = milliseconds(250 * index);
        bucket.length = milliseconds(index == 5 ? 100 : 250);
        bucket.exchanges = index == 2 ? 40 : 2000;
        bucket.bytes = bucket.exchanges * 512ull;
        bucket.failures = index == 2 ? 1 : 0;
        bucket.latencyP50Ns = 250500;
        bucket.latencyP99Ns = 900250;
        buckets.push_back(bucket);
        timed.result.exchangesDone += bucket.exchanges;
        timed.result.bytesReceived += bucket.bytes;
    }
    timed.timeline = AnalyzeTimeline(buckets, milliseconds(250), 0.5);
    timed.result.bytesSent = timed.result.exchangesDone * 64ull;
    timed.result.elapsedSeconds = 1.35;
    timed.result.megabytesPerSecond = RateInMegabytesPerSecond(timed.result.bytesReceived, 1.35);
    timed.result.cpuMeasured = true;
    timed.result.cpuUserSeconds = 0.412345;
    timed.result.cpuSystemSeconds = 0.987654;
    timed.longestQuiet = {nanoseconds(512345678), nanoseconds(301234567)};
    timed.latency = {true, 250, 240, 400, 900};
    // It kept going after the failure in its third bucket.
    timed.failures.present = true;
    timed.failures.total = 1;
    timed.failures.counts = {{FailureKind::Timeout, 1}};
    timed.failures.longestWithoutFailure = nanoseconds(851234567);

    RunRecord failed;
    failed.size = 4096;
    failed.repeat = 1;
    failed.result.failed = true;
    failed.result.failure.kind = FailureKind::Timeout;
    failed.result.failure.exchange = 1;
    failed.result.failure.error = 121;
    failed.result.bytesSent = 64;
    failed.result.failureWaitSeconds = 1;
    failed.result.cpuMeasured = true;
    failed.result.cpuUserSeconds = 0.001;
    failed.result.cpuSystemSeconds = 0;
    failed.longestQuiet = {nanoseconds(0), milliseconds(1000)};

    RunRecord unmeasured;
    unmeasured.size = 1024;
    unmeasured.repeat = 1;
    unmeasured.result.exchangesDone = 1000;
    unmeasured.result.bytesReceived = 1024000;
    unmeasured.result.elapsedSeconds = 0.5;
    unmeasured.result.megabytesPerSecond = RateInMegabytesPerSecond(1024000, 0.5);
    unmeasured.longestQuiet = {milliseconds(250), milliseconds(2)};
    return {timed, failed, unmeasured};
}

QByteArray JsonOf(const std::vector<RunRecord> &runs) {
    OutputContext context;
    context.metadata.toolName = "brenvik-cli";
    context.metadata.startedAt = QDateTime(QDate(2026, 12, 19), QTime(7, 0), Qt::UTC);
    std::FILE *out = std::tmpfile();
    EXPECT_NE(out, nullptr);
    CreateJsonWriter(out, context)->Finish(runs, SummarizeRates(runs), nullptr);
    std::fflush(out);
    std::rewind(out);
    QByteArray bytes;
    char buffer[4096];
    for (size_t read; (read = std::fread(buffer, 1, sizeof buffer, out)) > 0;) {
        bytes.append(buffer, int(read));
    }
    std::fclose(out);
    return bytes;
}

// Written, read back and written again, a run's gaps, timeline, host cost and failures counted
// come out as they went in, in each format.
TEST(SavedFile, LongRunFieldsReadBackAsWrittenInEachFormat) {
    const struct {
        const char *name;
        std::function<QString(const RunRecord &)> render;
    } formats[] = {
        {"json",
         [](const RunRecord &run) {
             QJsonObject object;
             AddLongRunFields(run, &object);
             return QString::fromUtf8(QJsonDocument(object).toJson());
         }},
        {"csv", [](const RunRecord &run) { return LongRunCells(run).join(','); }},
        {"text", [](const RunRecord &run) { return LongRunText(run, true); }},
    };
    const std::vector<RunRecord> runs = LongRuns();
    ASSERT_FALSE(runs[0].timeline.slowSpans.empty()); // the fixture has its gap
    const Parsed parsed = Parse(JsonOf(runs));
    ASSERT_TRUE(parsed.ok) << parsed.error.toStdString();
    ASSERT_EQ(parsed.result.runs.size(), runs.size());
    for (const auto &format : formats) {
        for (size_t index = 0; index < runs.size(); ++index) {
            SCOPED_TRACE(testing::Message() << format.name << ", run " << index + 1);
            EXPECT_EQ(format.render(parsed.result.runs[index]).toStdString(),
                      format.render(runs[index]).toStdString());
        }
    }
}

TEST(SavedFile, WhatTheToolWritesReadsBack) {
    const Parsed parsed = Parse(Bytes(ValidDocument()), SavedRole::Baseline);
    ASSERT_TRUE(parsed.ok) << parsed.error.toStdString();
    const SavedResult &result = parsed.result;
    ASSERT_EQ(result.runs.size(), 2u);
    EXPECT_EQ(result.runs[0].size, 512);
    EXPECT_EQ(result.runs[1].size, 4096);
    EXPECT_EQ(result.runs[0].result.exchangesDone, 1000u);
    EXPECT_TRUE(result.runs[0].latency.present);
    // The full-precision field, not the 3 decimals of rate_mb_s.
    EXPECT_DOUBLE_EQ(result.runs[0].result.megabytesPerSecond, 1.7512345678);
    EXPECT_EQ(result.speed, "high");
    EXPECT_EQ(result.vidPid, "1209:0001");
    EXPECT_TRUE(result.startedAt.isValid());
    EXPECT_EQ(result.settings.queue.toDouble(), 1);
    EXPECT_EQ(result.settings.check.toString(), "length");
    EXPECT_EQ(result.settings.exchanges.toDouble(), 1000);
    EXPECT_EQ(result.settings.timeoutMs.toDouble(), 1000);
    EXPECT_EQ(result.settings.backend.toString(), "simulated");
    EXPECT_EQ(result.settings.mode.toString(), kClassicMode);
    EXPECT_EQ(result.metadata["tool"].toObject()["name"].toString(), "brenvik-cli");
    EXPECT_EQ(result.metadata["settings"].toObject()["queue"].toInt(), 1);
}

TEST(SavedFile, OnlyTheRoundedRateIsReadWhereItIsAlone) {
    const QJsonObject document =
        With(ValidDocument(), {"runs", "0", "rate_bytes_s"}, kRemoved).toObject();
    const Parsed parsed = Parse(Bytes(document));
    ASSERT_TRUE(parsed.ok) << parsed.error.toStdString();
    EXPECT_DOUBLE_EQ(parsed.result.runs[0].result.megabytesPerSecond, 1.751);
}

TEST(SavedFile, FilesOfEarlierVersionsReadWithWhatTheyRecord) {
    // Before the metadata: the runs and exchanges_per_run alone.
    QJsonObject old = {
        {"exchanges_per_run", 20},
        {"runs", QJsonArray{QJsonObject{{"size", 512}, {"rate_mb_s", 2.5}, {"failed", false}}}},
        {"summary", QJsonArray{}}};
    Parsed parsed = Parse(Bytes(old), SavedRole::Baseline);
    ASSERT_TRUE(parsed.ok) << parsed.error.toStdString();
    EXPECT_EQ(parsed.result.settings.exchanges.toDouble(), 20);
    EXPECT_TRUE(parsed.result.settings.queue.isNull());
    EXPECT_TRUE(parsed.result.settings.speed.isNull());
    EXPECT_EQ(parsed.result.settings.mode.toString(), kClassicMode);
    EXPECT_EQ(parsed.result.runs[0].repeat, 1u);
    EXPECT_FALSE(parsed.result.runs[0].result.cpuMeasured);
    EXPECT_EQ(parsed.result.runs[0].longestQuiet.length.count(), 0);
    EXPECT_TRUE(parsed.result.metadata["settings"].isNull());
    // Settings from before --queue and --check: one exchange at a time, no check.
    QJsonObject settings = ValidDocument();
    QJsonObject inner = settings["settings"].toObject();
    inner.remove("queue");
    inner.remove("check");
    settings["settings"] = inner;
    parsed = Parse(Bytes(settings));
    ASSERT_TRUE(parsed.ok) << parsed.error.toStdString();
    EXPECT_EQ(parsed.result.settings.queue.toDouble(), 1);
    EXPECT_EQ(parsed.result.settings.check.toString(), "none");
    EXPECT_EQ(parsed.result.protocol, kClassicProtocol);
    // A version 2 mode is read as it is named.
    QJsonObject loopback = With(ValidDocument(), {"settings", "mode"}, "loopback").toObject();
    parsed = Parse(Bytes(With(loopback, {"settings", "protocol"}, "brenvik-2").toObject()));
    ASSERT_TRUE(parsed.ok) << parsed.error.toStdString();
    EXPECT_EQ(parsed.result.settings.mode.toString(), "loopback");
    EXPECT_EQ(parsed.result.protocol, "brenvik-2");
}

TEST(SavedFile, ABaselineNeedsARateAboveZeroInItsCompleteRuns) {
    QJsonObject zero = RunObject(256, 0);
    zero["rate_mb_s"] = 0;
    zero["rate_bytes_s"] = 0;
    const QJsonObject document =
        With(ValidDocument(), {"runs"}, QJsonArray{RunObject(512, 2), zero}).toObject();
    const Parsed baseline = Parse(Bytes(document), SavedRole::Baseline);
    EXPECT_FALSE(baseline.ok);
    EXPECT_EQ(baseline.error.toStdString(),
              "b.json: run 2: rate_bytes_s: 0: a complete run of a baseline must have a rate "
              "above 0; no ratio can be taken against it");
    // Drawn, or compared with a baseline, a zero rate is a figure like any other.
    EXPECT_TRUE(Parse(Bytes(document)).ok);
    // A failed run's rate is in no median.
    zero["failed"] = true;
    const QJsonObject failed =
        With(ValidDocument(), {"runs"}, QJsonArray{RunObject(512, 2), zero}).toObject();
    EXPECT_TRUE(Parse(Bytes(failed), SavedRole::Baseline).ok);
    // Only the rounded rate, rounded to 0.
    QJsonObject rounded = RunObject(256, 0.0001);
    rounded.remove("rate_bytes_s");
    const Parsed roundedToZero =
        Parse(Bytes(With(ValidDocument(), {"runs"}, QJsonArray{rounded}).toObject()),
              SavedRole::Baseline);
    EXPECT_FALSE(roundedToZero.ok);
    EXPECT_TRUE(roundedToZero.error.startsWith("b.json: run 1: rate_mb_s: 0: "))
        << roundedToZero.error.toStdString();
}

TEST(SavedFile, TextThatIsNoResultIsRefused) {
    const struct {
        QByteArray bytes;
        const char *message;
    } cases[] = {
        {"size,repeat\n512,1\n", "b.json: not json ("},
        {"", "b.json: not json ("},
        {"[1, 2]", "b.json: not a json object; save results with --format json"},
        {"{\"runs\": [{\"size\": 1e400}]}", "b.json: not json (illegal number"},
        {"{}", "b.json: no \"runs\" array"},
    };
    for (const auto &item : cases) {
        const Parsed parsed = Parse(item.bytes);
        EXPECT_FALSE(parsed.ok);
        EXPECT_TRUE(parsed.error.startsWith(item.message)) << parsed.error.toStdString();
    }
}

TEST(SavedFile, LongTextInAMessageIsCutShort) {
    const Parsed parsed =
        Parse(Bytes(With(ValidDocument(), {"settings", "check"}, QString(5000, 'x')).toObject()));
    EXPECT_FALSE(parsed.ok);
    EXPECT_LT(parsed.error.size(), 200) << parsed.error.toStdString();
    EXPECT_TRUE(parsed.error.contains("xxx...\" is not one of")) << parsed.error.toStdString();
}

FigureSettings Settings(int queue, const char *speed) {
    FigureSettings settings;
    settings.queue = queue;
    settings.check = "length";
    settings.exchanges = 1000;
    settings.timeoutMs = 1000;
    settings.speed = speed;
    settings.backend = "simulated";
    settings.vidPid = "1209:0001";
    settings.mode = kClassicMode;
    return settings;
}

TEST(BaselineSettings, EachDifferenceIsNamedWithBothValues) {
    EXPECT_TRUE(DifferingSettings(Settings(1, "high"), Settings(1, "high"), true).empty());
    const std::vector<SettingDifference> differences =
        DifferingSettings(Settings(1, "full"), Settings(8, "high"), true);
    ASSERT_EQ(differences.size(), 2u);
    EXPECT_EQ(differences[0].name, "settings.queue");
    EXPECT_EQ(differences[1].name, "device.speed");
    // Before the device is open, its speed is not compared.
    EXPECT_EQ(DifferingSettings(Settings(1, "full"), Settings(8, "high"), false).size(), 1u);
    const QStringList lines = DifferenceLines("b.json", differences, true);
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines[0], "baseline b.json: settings.queue differs: this run 1, baseline 8");
    EXPECT_EQ(lines[1], "baseline b.json: device.speed differs: this run full, baseline high");
    EXPECT_TRUE(lines[2].contains("refused")) << lines[2].toStdString();
    EXPECT_TRUE(lines[2].contains("--baseline-any")) << lines[2].toStdString();
    // What one side does not record differs; what neither records does not.
    FigureSettings unknown = Settings(1, "high");
    unknown.timeoutMs = QJsonValue();
    const std::vector<SettingDifference> one =
        DifferingSettings(Settings(1, "high"), unknown, true);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(DifferenceLines("b.json", one, false).value(0),
              "baseline b.json: settings.timeout_ms differs: this run 1000, baseline not recorded");
    EXPECT_TRUE(DifferingSettings(unknown, unknown, true).empty());
    // A mode of a later version is a difference like the others.
    FigureSettings stream = Settings(1, "high");
    stream.mode = "stream";
    EXPECT_EQ(DifferingSettings(Settings(1, "high"), stream, true).at(0).name, "settings.mode");
}

TEST(BaselineSettings, DifferencesRefuseAJudgedComparisonUnlessAnyIsGiven) {
    SavedResult baseline;
    baseline.settings = Settings(8, "high");
    baseline.metadata = {{"tool", QJsonObject{{"name", "brenvik-cli"}}}};
    RunRecord run;
    run.size = 512;
    run.result.megabytesPerSecond = 10;
    baseline.runs = {run};
    RateSummary here;
    here.size = 512;
    here.runs = 1;
    here.medianMegabytesPerSecond = 1;

    const BaselineComparison refused =
        CompareWithSavedBaseline({here}, Settings(1, "high"), true, baseline, "b.json", 0.9, false);
    EXPECT_TRUE(refused.Refused());
    EXPECT_FALSE(refused.Failed()); // no verdict: the status is the usage error's
    EXPECT_TRUE(refused.entries.empty());
    EXPECT_TRUE(BaselineLines(refused).isEmpty());
    const QJsonObject object = BaselineObject(refused);
    EXPECT_TRUE(object["refused"].toBool());
    EXPECT_TRUE(object["failed"].toBool());
    EXPECT_EQ(object["differences"].toArray().size(), 1);
    EXPECT_EQ(object["differences"][0]["baseline"].toInt(), 8);
    EXPECT_EQ(object["tool"]["name"].toString(), "brenvik-cli");
    EXPECT_TRUE(object["settings"].isNull());

    const BaselineComparison judged =
        CompareWithSavedBaseline({here}, Settings(1, "high"), true, baseline, "b.json", 0.9, true);
    EXPECT_FALSE(judged.Refused());
    EXPECT_TRUE(judged.Failed());
    ASSERT_EQ(judged.entries.size(), 1u);
    EXPECT_DOUBLE_EQ(judged.entries[0].ratio, 0.1);
    EXPECT_EQ(DifferenceLines(judged).size(), 1); // still named, not refused

    // Without a minimum ratio nothing is refused, and nothing judged.
    const BaselineComparison shown = CompareWithSavedBaseline(
        {here}, Settings(1, "high"), true, baseline, "b.json", std::nullopt, false);
    EXPECT_FALSE(shown.Refused());
    EXPECT_FALSE(shown.Failed());
    EXPECT_EQ(shown.entries.size(), 1u);
}

// The fuzz target's seed corpus stays what its names say: valid-* read, broken-* refused.
TEST(SavedFile, TheFuzzSeedCorpusIsWhatItsNamesSay) {
    const QDir corpus(BRENVIK_SAVED_CORPUS);
    const QStringList files = corpus.entryList({"*.json"}, QDir::Files);
    ASSERT_GE(files.size(), 10);
    for (const QString &name : files) {
        SCOPED_TRACE(name.toStdString());
        SavedResult result;
        QString error;
        const bool read = ReadSavedResult(corpus.filePath(name), SavedRole::Drawn, &result, &error);
        if (name.startsWith("valid-")) {
            EXPECT_TRUE(read) << error.toStdString();
            // Each valid file but the one of rate 0 is also a usable baseline.
            EXPECT_EQ(ReadSavedResult(corpus.filePath(name), SavedRole::Baseline, &result, &error),
                      !name.contains("zero-rate"))
                << error.toStdString();
        } else {
            EXPECT_TRUE(name.startsWith("broken-"));
            EXPECT_FALSE(read);
            EXPECT_TRUE(error.startsWith(corpus.filePath(name) + ": ")) << error.toStdString();
        }
    }
}

class InputFileTest : public testing::Test {
  protected:
    QString Write(const QString &name, const QByteArray &bytes) {
        const QString file = directory_.filePath(name);
        QFile output(file);
        EXPECT_TRUE(output.open(QIODevice::WriteOnly));
        output.write(bytes);
        return file;
    }

    QTemporaryDir directory_;
};

TEST_F(InputFileTest, ARegularFileIsReadUpToItsLimit) {
    QByteArray bytes;
    QString error;
    EXPECT_TRUE(ReadInputFile(Write("small.json", "{\"runs\": []}"), 100, &bytes, &error));
    EXPECT_EQ(bytes, "{\"runs\": []}");
    // Refused before it is read.
    EXPECT_FALSE(ReadInputFile(Write("large.json", QByteArray(101, ' ')), 100, &bytes, &error));
    EXPECT_TRUE(error.contains("101 bytes, more than a saved result may have (100)"))
        << error.toStdString();
    EXPECT_FALSE(ReadInputFile(directory_.filePath("none.json"), 100, &bytes, &error));
    EXPECT_TRUE(error.startsWith("cannot be read")) << error.toStdString();
}

TEST_F(InputFileTest, ADirectoryOrADeviceIsNotRead) {
    QByteArray bytes;
    QString error;
    EXPECT_FALSE(ReadInputFile(directory_.path(), 100, &bytes, &error));
    if (QFile::exists("/dev/zero")) {
        EXPECT_FALSE(ReadInputFile("/dev/zero", 100, &bytes, &error));
        EXPECT_TRUE(error.contains("a character device")) << error.toStdString();
        EXPECT_TRUE(bytes.isEmpty());
    }
}

#ifndef _WIN32
TEST_F(InputFileTest, ANamedPipeWithoutAWriterIsRefusedAtOnce) {
    const QString fifo = directory_.filePath("fifo");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    QByteArray bytes;
    QString error;
    EXPECT_FALSE(ReadInputFile(fifo, 100, &bytes, &error));
    EXPECT_TRUE(error.contains("a pipe that no process writes")) << error.toStdString();
    // And for writing, without a reader.
    QFile output;
    EXPECT_FALSE(OpenOutputFile(fifo, &output, &error));
    EXPECT_TRUE(error.contains("a named pipe that no process reads")) << error.toStdString();
    OutputPipeCheck check;
    EXPECT_FALSE(check.Check(fifo, &error));
    // A regular file, or one not there yet, passes the check untouched.
    OutputPipeCheck regular;
    EXPECT_TRUE(regular.Check(directory_.filePath("new.svg"), &error));
    EXPECT_FALSE(QFile::exists(directory_.filePath("new.svg")));
}
#endif

} // namespace
