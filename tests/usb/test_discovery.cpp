#include "device_discovery.h"
#include "fixtures.h"

namespace {

const HANDLE kUntouched = reinterpret_cast<HANDLE>(uintptr_t(0x77));

class DiscoveryTest : public FakeBackendTest {
  protected:
    BOOL Discover() { return GetDeviceHandle(DeviceInterfaceGuid, &handle, usbLog); }
    HANDLE handle = kUntouched;
};

TEST_F(DiscoveryTest, NoDeviceLogsTheLastErrorAndLeavesTheHandle) {
    EXPECT_EQ(Discover(), TRUE);
    EXPECT_EQ(log.messages(), QStringList{R"("Error 259\n")"});
    EXPECT_EQ(handle, kUntouched);
    EXPECT_EQ(fake().CallCount("CreateFileW"), 0u);
    EXPECT_EQ(fake().LiveSets(), 0u);
    ExpectBalancedAllocations();
}

TEST_F(DiscoveryTest, OneDeviceMakesThePlatformCallsInOrder) {
    fake().devices = FakeDevices(1);
    EXPECT_EQ(Discover(), TRUE);
    EXPECT_EQ(log.messages(), QStringList{R"("Device path: \\\\?\\fake#0")"});
    EXPECT_NE(handle, INVALID_HANDLE_VALUE);
    EXPECT_NE(handle, kUntouched);
    const std::vector<std::string> expected = {
        "SetupDiGetClassDevsW",
        "SetupDiEnumDeviceInfo",
        "LocalFree(NULL)",
        "SetupDiEnumDeviceInterfaces",
        "SetupDiGetDeviceInterfaceDetailW(size)",
        "LocalAlloc",
        "SetupDiGetDeviceInterfaceDetailW(read)",
        "LocalAlloc",
        "LocalFree(NULL)",
        "SetupDiEnumDeviceInfo",
        "CreateFileW",
        "LocalFree",
        "LocalFree",
        "SetupDiDestroyDeviceInfoList",
    };
    EXPECT_EQ(fake().calls, expected);
    ExpectBalancedAllocations();
}

TEST_F(DiscoveryTest, TwoDevicesLogBothAndOpenOnlyTheSecond) {
    fake().devices = FakeDevices(2);
    EXPECT_EQ(Discover(), TRUE);
    EXPECT_EQ(log.messages(),
              (QStringList{R"("Device path: \\\\?\\fake#0")", R"("Device path: \\\\?\\fake#1")"}));
    EXPECT_EQ(fake().openedPaths, std::vector<std::string>{"\\\\?\\fake#1"});
    ExpectBalancedAllocations();
}

TEST_F(DiscoveryTest, FailedOpenStoresInvalidHandleAndLogsTheError) {
    fake().devices = FakeDevices(1);
    fake().devices[0].createFileError = ERROR_ACCESS_DENIED;
    EXPECT_EQ(Discover(), TRUE);
    EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(log.messages().last(), R"("Error 5\n")");
    ExpectBalancedAllocations();
}

TEST_F(DiscoveryTest, FailedListCreationReturnsFalseAndStillDestroys) {
    fake().classDevsOutcomes.push_back({FakeBackend::ClassDevsOutcome::Kind::Invalid, 5});
    EXPECT_EQ(Discover(), FALSE);
    EXPECT_EQ(handle, kUntouched);
    EXPECT_EQ(log.messages(), QStringList{R"("Error SetupDiGetClassDevs: 5.\n")"});
    EXPECT_EQ(fake().calls.back(), "SetupDiDestroyDeviceInfoList");
    ExpectBalancedAllocations();
}

TEST_F(DiscoveryTest, DetailReadFailingForTheSecondDeviceOpensNothing) {
    fake().devices = FakeDevices(2);
    fake().devices[1].detailReadError = ERROR_GEN_FAILURE;
    StdoutCapture out;
    EXPECT_EQ(Discover(), TRUE);
    EXPECT_EQ(out.text(), "Error SetupDiGetDeviceInterfaceDetail: 31.\n");
    EXPECT_EQ(log.messages(), (QStringList{R"("Device path: \\\\?\\fake#0")",
                                           R"("Error SetupDiGetDeviceInterfaceDetail: 31.\n")"}));
    EXPECT_EQ(handle, kUntouched);
    EXPECT_TRUE(fake().openedPaths.empty());
    ExpectBalancedAllocations();
}

// Failures of one device's steps: each ends the call with its message, opens nothing and
// releases every block.
struct StepFailure {
    const char *name;
    void (*script)(FakeBackend &);
    const char *lastMessage;
};

const StepFailure kStepFailures[] = {
    {"interface enumeration",
     [](FakeBackend &f) { f.devices[0].interfaceError = ERROR_GEN_FAILURE; },
     R"("Error SetupDiEnumDeviceInterfaces: 31.\n")"},
    {"size query with another error",
     [](FakeBackend &f) { f.devices[0].sizeQueryError = ERROR_INVALID_PARAMETER; },
     R"("Error SetupDiGetDeviceInterfaceDetail: 87.\n")"},
    {"size query with size 0", [](FakeBackend &f) { f.devices[0].reportZeroSize = true; },
     R"("Error SetupDiGetDeviceInterfaceDetail: 122.\n")"},
    {"size query that succeeds", [](FakeBackend &f) { f.devices[0].sizeQuerySucceeds = true; },
     R"("Error SetupDiGetDeviceInterfaceDetail: 0.\n")"},
    {"detail buffer allocation", [](FakeBackend &f) { f.failAllocationNumber = 0; },
     R"("Error allocating memory for the device detail buffer.\n")"},
    {"path copy allocation", [](FakeBackend &f) { f.failAllocationNumber = 1; },
     R"("Error allocating memory for the device detail buffer.\n")"},
};

TEST_F(DiscoveryTest, EachStepFailureEndsTheCallCleanly) {
    for (const StepFailure &failure : kStepFailures) {
        SCOPED_TRACE(failure.name);
        FakeBackend &f = fake();
        f = FakeBackend();
        f.devices = FakeDevices(2);
        failure.script(f);
        log.clear();
        Platform::SetLastError(ERROR_SUCCESS);
        handle = kUntouched;

        EXPECT_EQ(Discover(), TRUE);
        EXPECT_EQ(log.messages().last(), failure.lastMessage);
        EXPECT_EQ(handle, kUntouched);
        EXPECT_EQ(f.CallCount("CreateFileW"), 0u);
        EXPECT_EQ(f.CallCount("SetupDiDestroyDeviceInfoList"), 1u);
        ExpectBalancedAllocations();
    }
}

TEST_F(DiscoveryTest, StaleNoMoreItemsAfterASuccessfulEnumerationDoesNotEndTheScan) {
    fake().devices = FakeDevices(1);
    fake().devices[0].staleNoMoreItems = true;
    EXPECT_EQ(Discover(), TRUE);
    EXPECT_EQ(fake().openedPaths, std::vector<std::string>{"\\\\?\\fake#0"});
    EXPECT_NE(handle, INVALID_HANDLE_VALUE);
}

TEST_F(DiscoveryTest, DeviceWithoutInterfaceIsSkippedAndTheLastPresentOneOpened) {
    for (size_t without : {0u, 1u, 2u}) {
        SCOPED_TRACE(testing::Message() << "device " << without << " has no interface");
        fake().devices = FakeDevices(3);
        fake().openedPaths.clear();
        fake().devices[without].interfaceError = ERROR_NO_MORE_ITEMS;
        log.clear();
        handle = INVALID_HANDLE_VALUE;
        EXPECT_EQ(Discover(), TRUE);
        EXPECT_EQ(log.messages().size(), 2);
        const std::string last = without == 2 ? "\\\\?\\fake#1" : "\\\\?\\fake#2";
        EXPECT_EQ(fake().openedPaths, std::vector<std::string>{last});
        Platform::CloseHandle(handle);
    }
    ExpectBalancedAllocations();
}

TEST_F(DiscoveryTest, SelectionByIndexOrPathOpensThatDevice) {
    fake().devices = FakeDevices(3);
    struct Case {
        DeviceSelection selection;
        std::string selectedPath; // empty: none matched, nothing opened
    };
    const Case cases[] = {{DeviceSelection::ByIndex(0), "\\\\?\\fake#0"},
                          {DeviceSelection::ByPath("\\\\?\\FAKE#1"), "\\\\?\\fake#1"},
                          {DeviceSelection::Last(), "\\\\?\\fake#2"},
                          {DeviceSelection::ByIndex(7), ""},
                          {DeviceSelection::ByPath("\\\\?\\fake#9"), ""}};
    for (const Case &item : cases) {
        DiscoveryReport report;
        EXPECT_EQ(GetDeviceHandle(DeviceInterfaceGuid, &handle, usbLog, item.selection, &report),
                  TRUE);
        EXPECT_EQ(report.devicesFound, 3u);
        EXPECT_EQ(report.selectedPath, item.selectedPath);
    }
    EXPECT_EQ(fake().openedPaths,
              (std::vector<std::string>{"\\\\?\\fake#0", "\\\\?\\fake#1", "\\\\?\\fake#2"}));
    EXPECT_EQ(log.messages().last(), R"("Error 259\n")");
    ExpectBalancedAllocations();
}

TEST_F(DiscoveryTest, ReportOfAnEmptyClassCountsNothing) {
    DiscoveryReport report{5, "stale"};
    EXPECT_EQ(
        GetDeviceHandle(DeviceInterfaceGuid, &handle, usbLog, DeviceSelection::Last(), &report),
        TRUE);
    EXPECT_EQ(report.devicesFound, 0u);
    EXPECT_EQ(report.selectedPath, "");
}

TEST_F(DiscoveryTest, OpeningAListedPathScansNothing) {
    fake().devices = FakeDevices(2);
    EXPECT_EQ(OpenDevicePath("\\\\?\\fake#1", &handle, usbLog), TRUE);
    EXPECT_NE(handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(fake().openedPaths, std::vector<std::string>{"\\\\?\\fake#1"});
    EXPECT_EQ(fake().CallCount("SetupDiGetClassDevsW"), 0u);
    EXPECT_EQ(fake().CallCount("SetupDiEnumDeviceInfo"), 0u);

    HANDLE missing = kUntouched;
    EXPECT_EQ(OpenDevicePath("\\\\?\\fake#5", &missing, usbLog), FALSE);
    EXPECT_EQ(missing, INVALID_HANDLE_VALUE);
    Platform::CloseHandle(handle);
    ExpectBalancedAllocations();
}

TEST_F(DiscoveryTest, ListingGivesThePathsInScanOrderAndOpensNothing) {
    fake().devices = FakeDevices(2);
    std::vector<std::string> paths;
    EXPECT_EQ(ListDevicePaths(DeviceInterfaceGuid, &paths, usbLog), TRUE);
    EXPECT_EQ(paths, (std::vector<std::string>{"\\\\?\\fake#0", "\\\\?\\fake#1"}));
    EXPECT_EQ(fake().CallCount("CreateFileW"), 0u);
    ExpectBalancedAllocations();

    fake().devices[1].detailReadError = ERROR_GEN_FAILURE;
    paths.clear();
    StdoutCapture out;
    EXPECT_EQ(ListDevicePaths(DeviceInterfaceGuid, &paths, usbLog), FALSE);
    EXPECT_EQ(paths.size(), 1u);
    ExpectBalancedAllocations();
}

// brenvik-devices names the call that stopped a listing, with its error.
TEST_F(DiscoveryTest, AListingThatStopsShortSaysWhere) {
    const struct {
        const char *name;
        void (*script)(FakeBackend &);
        const char *call;
        DWORD error;
    } cases[] = {
        {"list creation",
         [](FakeBackend &f) {
             f.classDevsOutcomes.push_back({FakeBackend::ClassDevsOutcome::Kind::Invalid, 5});
         },
         "SetupDiGetClassDevsW", ERROR_ACCESS_DENIED},
        {"interface enumeration",
         [](FakeBackend &f) { f.devices[1].interfaceError = ERROR_GEN_FAILURE; },
         "SetupDiEnumDeviceInterfaces", ERROR_GEN_FAILURE},
        {"detail read", [](FakeBackend &f) { f.devices[1].detailReadError = ERROR_GEN_FAILURE; },
         "SetupDiGetDeviceInterfaceDetailW", ERROR_GEN_FAILURE},
        {"path copy allocation", [](FakeBackend &f) { f.failAllocationNumber = 3; },
         "SetupDiGetDeviceInterfaceDetailW", ERROR_NOT_ENOUGH_MEMORY},
        {"no failure", [](FakeBackend &) {}, nullptr, ERROR_SUCCESS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeBackend &f = fake();
        f = FakeBackend();
        f.devices = FakeDevices(2);
        c.script(f);
        std::vector<std::string> paths;
        ScanFailure failure{"stale", 1};
        StdoutCapture out;
        EXPECT_EQ(ListDevicePaths(DeviceInterfaceGuid, &paths, UsbLogSink(), &failure),
                  c.call == nullptr ? TRUE : FALSE);
        EXPECT_EQ(failure.call == nullptr ? std::string() : failure.call,
                  c.call == nullptr ? std::string() : c.call);
        EXPECT_EQ(failure.error, c.error);
        EXPECT_EQ(out.text(), "");
        ExpectBalancedAllocations();
    }
    EXPECT_TRUE(log.messages().isEmpty());
}

} // namespace
