// The hub path of --inspect from SetupAPI's location paths, read through the platform layer as
// the Windows build reads them, and the answers that leave it unknown.
#include "fixtures.h"
#include "usb_topology.h"

namespace {

class TopologyTest : public FakeBackendTest {};

// The simulated backend in place of the fake, the backend before it put back after.
class SimulatedTopologyTest : public ::testing::Test {
  protected:
    void SetUp() override { previous_ = Platform::InstallBackend(nullptr); }
    void TearDown() override {
        usbDeviceState = InitialUsbDeviceState();
        Platform::InstallBackend(std::move(previous_));
    }

  private:
    std::unique_ptr<UsbBackend> previous_;
};

TEST_F(TopologyTest, LocationPathsGiveTheHubsFromTheDeviceToTheController) {
    const struct {
        std::vector<std::string> paths;
        std::string information;
        const char *text;
    } cases[] = {
        {{"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(3)"},
         "Port_#0003.Hub_#0002",
         "USBROOT(0)#USB(2) <- USBROOT(0) <- PCIROOT(0)#PCI(1400), the device at "
         "Port_#0003.Hub_#0002"},
        // On a root port: the root hub alone.
        {{"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(4)"}, "", "USBROOT(0) <- PCIROOT(0)#PCI(1400)"},
        // Windows lists an ACPI path too, in either order; the one through a root hub counts.
        {{"ACPI(_SB_)#ACPI(PCI0)#ACPI(XHC_)#ACPI(RHUB)#ACPI(HS02)",
          "PCIROOT(0)#PCI(0801)#PCI(0003)#USBROOT(1)#USB(1)#USB(2)#USB(4)"},
         "Port_#0004.Hub_#0005",
         "USBROOT(1)#USB(1)#USB(2) <- USBROOT(1)#USB(1) <- USBROOT(1) <- "
         "PCIROOT(0)#PCI(0801)#PCI(0003), the device at Port_#0004.Hub_#0005"},
        {{"ACPI(_SB_)#ACPI(PCI0)#ACPI(XHC_)"},
         "",
         "unknown (SetupAPI's location paths name no USB root hub: "
         "ACPI(_SB_)#ACPI(PCI0)#ACPI(XHC_))"},
        // A root hub with no port after it is the root hub's own path, not a device's.
        {{"PCIROOT(0)#PCI(1400)#USBROOT(0)"},
         "",
         "unknown (SetupAPI's location paths name no USB root hub: "
         "PCIROOT(0)#PCI(1400)#USBROOT(0))"},
        {{},
         "Port_#0001.Hub_#0001",
         "unknown (SetupAPI gave no location paths: ERROR_INVALID_DATA)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        fake().devices = FakeDevices(2);
        fake().devices[1].locationPaths = c.paths;
        fake().devices[1].locationInformation = c.information;
        const UsbTopology topology = ReadUsbTopology(kBrenvikInterfaceClassGuid, "\\\\?\\FAKE#1");
        EXPECT_EQ(TopologyText(topology).toStdString(), c.text);
        EXPECT_EQ(fake().LiveSets(), 0u);
    }
}

TEST_F(SimulatedTopologyTest, ABackendWithoutLocationsOrAGoneDeviceLeavesItUnknown) {
    InstallSimulated(SimulatedDeviceSettings());
    EXPECT_EQ(TopologyText(ReadUsbTopology(kBrenvikInterfaceClassGuid,
                                           QString::fromStdString(SimulatedDevicePath(0))))
                  .toStdString(),
              "unknown (the path does not say where the device is plugged in)");
    EXPECT_EQ(
        TopologyText(ReadUsbTopology(kBrenvikInterfaceClassGuid, "\\\\?\\sim#gone")).toStdString(),
        "unknown (SetupAPI gave no location paths: ERROR_FILE_NOT_FOUND)");
}

} // namespace
