// The measurement's RAW_IO step on the fake: after each open of a queued measurement, set where
// the reads allow it, left off (and said) where not, a refusal to run for --raw-io on, and never
// with --raw-io off or one transfer at a time.
#include "fixtures.h"
#include "runs.h"
#include "usb_requests.h"

#include <cstdio>

namespace {

class RunsTest : public FakeBackendTest {};

TEST_F(RunsTest, RawIoIsSetRefusedOrLeftAloneAsAsked) {
    const struct {
        const char *name;
        RawIoChoice choice;
        uint32_t queueDepth;
        ULONG maximumTransferSize;
        bool set;
        RunsOutcome outcome;
    } cases[] = {
        {"auto where allowed", RawIoChoice::Auto, 8, 0x1FEC00, true, RunsOutcome::Complete},
        {"on where allowed", RawIoChoice::On, 8, 0x1FEC00, true, RunsOutcome::Complete},
        {"auto where refused", RawIoChoice::Auto, 8, 65536, false, RunsOutcome::Complete},
        {"on where refused", RawIoChoice::On, 8, 65536, false, RunsOutcome::NoDevice},
        {"off", RawIoChoice::Off, 8, 0x1FEC00, false, RunsOutcome::Complete},
        {"one at a time", RawIoChoice::Auto, 1, 0x1FEC00, false, RunsOutcome::Complete},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake() = FakeBackend();
        fake().devices = FakeDevices(1);
        fake().maximumTransferSize = c.maximumTransferSize;
        RunPlan plan;
        plan.sizes = {512, 1024};
        plan.exchanges = 10;
        plan.queueDepth = c.queueDepth;
        plan.rawIo = c.choice;
        std::FILE *results = std::tmpfile();
        ASSERT_NE(results, nullptr);
        const std::unique_ptr<ResultWriter> writer =
            CreateResultWriter(OutputFormat::Csv, results, OutputContext());
        Measurement measurement;
        StdoutCapture out;
        EXPECT_EQ(RunAll(plan, *writer, nullptr, &measurement), c.outcome);
        std::fclose(results);
        EXPECT_EQ(measurement.runs.size(), c.outcome == RunsOutcome::Complete ? 2u : 0u);
        std::vector<std::pair<UCHAR, bool>> policies;
        if (c.set) {
            policies.emplace_back(0x81, true);
        }
        // Once: both sizes run on the one open.
        EXPECT_EQ(fake().rawIoPolicies, policies);
        EXPECT_EQ(fake().OpenFiles() + fake().OpenInterfaces(), 0u);
    }
}

// A mode run's reads of 4 MiB are above MAXIMUM_TRANSFER_SIZE (some 2 MiB on WinUSB): --raw-io on
// refuses before any transfer, auto runs without it. A gadget-zero device is asked nothing first.
TEST_F(RunsTest, RawIoJudgesTheModeRunsReads) {
    for (const RawIoChoice choice : {RawIoChoice::On, RawIoChoice::Auto}) {
        SCOPED_TRACE(RawIoChoiceName(choice));
        fake() = FakeBackend();
        fake().devices = FakeDevices(1);
        RunPlan plan;
        plan.sizes = {65536, 4194304};
        plan.exchanges = 2;
        plan.queueDepth = 2;
        plan.gadgetZero = true;
        plan.mode = DeviceProtocol::Mode::In;
        plan.rawIo = choice;
        std::FILE *results = std::tmpfile();
        ASSERT_NE(results, nullptr);
        const std::unique_ptr<ResultWriter> writer =
            CreateResultWriter(OutputFormat::Csv, results, OutputContext());
        Measurement measurement;
        StdoutCapture out;
        const RunsOutcome outcome = RunAll(plan, *writer, nullptr, &measurement);
        std::fclose(results);
        EXPECT_TRUE(fake().rawIoPolicies.empty());
        if (choice == RawIoChoice::On) {
            EXPECT_EQ(outcome, RunsOutcome::NoDevice);
            EXPECT_TRUE(measurement.runs.empty());
            EXPECT_EQ(fake().reads, 0);
        } else {
            EXPECT_FALSE(measurement.runs.empty());
        }
    }
}

// A classic device must never see a byte it could misread: a plain run asks it nothing, and a
// run that needs version 2 sends only the discovery request, which it stalls, before it is
// refused with nothing written to its bulk OUT pipe.
TEST_F(RunsTest, OnlyARunThatNeedsVersion2AsksAndAClassicDeviceIsRefusedBeforeItsPipes) {
    const struct {
        const char *name;
        bool version2;
        DeviceProtocol::Mode mode;
        RunsOutcome outcome;
        size_t vendorRequests;
    } cases[] = {
        {"plain classic run", false, DeviceProtocol::Mode::Reply, RunsOutcome::Complete, 0},
        {"out", true, DeviceProtocol::Mode::Out, RunsOutcome::NoDevice, 1},
        {"reply of 511 bytes", true, DeviceProtocol::Mode::Reply, RunsOutcome::NoDevice, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake() = FakeBackend();
        fake().devices = FakeDevices(1);
        RunPlan plan;
        plan.sizes = {512};
        plan.exchanges = 10;
        plan.version2 = c.version2;
        plan.mode = c.mode;
        std::FILE *results = std::tmpfile();
        ASSERT_NE(results, nullptr);
        const std::unique_ptr<ResultWriter> writer =
            CreateResultWriter(OutputFormat::Csv, results, OutputContext());
        Measurement measurement;
        StdoutCapture out;
        EXPECT_EQ(RunAll(plan, *writer, nullptr, &measurement), c.outcome);
        std::fclose(results);
        size_t vendor = 0;
        for (const FakeBackend::ControlRequest &request : fake().controlRequests) {
            if ((request.setup.RequestType & UsbRequest::kTypeMask) == UsbRequest::kTypeVendor) {
                ++vendor;
                EXPECT_EQ(request.setup.RequestType, DeviceProtocol::kVendorInToInterface);
                EXPECT_EQ(request.setup.Request, DeviceProtocol::kRequestInfo);
            }
        }
        EXPECT_EQ(vendor, c.vendorRequests);
        EXPECT_EQ(fake().writes, c.outcome == RunsOutcome::Complete ? 10 : 0);
    }
}

} // namespace
