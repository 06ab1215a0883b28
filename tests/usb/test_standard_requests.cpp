#include "fixtures.h"
#include "standard_requests.h"

namespace {

class StandardRequestsTest : public FakeBackendTest {
  protected:
    WINUSB_INTERFACE_HANDLE Open() {
        fake().devices = {FakeDevice()};
        fake().devices[0].path = "dev";
        HANDLE file = Platform::CreateFileW(WIDE("dev"), 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        WINUSB_INTERFACE_HANDLE handle = INVALID_HANDLE_VALUE;
        EXPECT_EQ(Platform::WinUsb_Initialize(file, &handle), TRUE);
        return handle;
    }
};

bool SameSetup(const WINUSB_SETUP_PACKET &a, const WINUSB_SETUP_PACKET &b) {
    return a.RequestType == b.RequestType && a.Request == b.Request && a.Value == b.Value &&
           a.Index == b.Index && a.Length == b.Length;
}

// The bytes on the wire are chapter 9's: a wrong direction or recipient bit is a request that a
// device stalls or, worse, takes for another.
TEST_F(StandardRequestsTest, EachRequestHasChapterNinesSetup) {
    const WINUSB_INTERFACE_HANDLE handle = Open();
    fake().controlHandler = [](const FakeBackend::ControlRequest &) {
        return FakeBackend::ControlAnswer{ERROR_SUCCESS, {0x01, 0x00, 0xAA}};
    };
    std::vector<UCHAR> descriptor;
    USHORT status = 0;
    EXPECT_TRUE(GetDescriptor(handle, 0x03, 2, 0x0409, 255, &descriptor));
    EXPECT_EQ(descriptor, (std::vector<UCHAR>{0x01, 0x00, 0xAA}));
    EXPECT_TRUE(GetStatus(handle, 0x02, 0x81, &status));
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(GetStatus(handle, 0x01, 0, &status));
    EXPECT_TRUE(SetEndpointHalt(handle, 0x01));
    EXPECT_TRUE(ClearEndpointHalt(handle, 0x81));

    const WINUSB_SETUP_PACKET expected[] = {
        {0x80, 0x06, 0x0302, 0x0409, 255}, {0x82, 0x00, 0, 0x81, 2}, {0x81, 0x00, 0, 0, 2},
        {0x02, 0x03, 0, 0x01, 0},          {0x02, 0x01, 0, 0x81, 0},
    };
    ASSERT_EQ(fake().controlRequests.size(), std::size(expected));
    for (size_t index = 0; index < std::size(expected); ++index) {
        EXPECT_TRUE(SameSetup(fake().controlRequests[index].setup, expected[index])) << index;
    }
}

TEST_F(StandardRequestsTest, AShortStatusOrAStallFailsWithItsError) {
    const WINUSB_INTERFACE_HANDLE handle = Open();
    USHORT status = 7;
    fake().controlAnswers = {{ERROR_SUCCESS, {0x01}}, {ERROR_GEN_FAILURE, {}}};
    EXPECT_FALSE(GetStatus(handle, 0x00, 0, &status));
    EXPECT_EQ(Platform::GetLastError(), DWORD(ERROR_IO_DEVICE));
    std::vector<UCHAR> descriptor = {1, 2};
    EXPECT_FALSE(GetDescriptor(handle, 0x06, 0, 0, 10, &descriptor));
    EXPECT_EQ(Platform::GetLastError(), DWORD(ERROR_GEN_FAILURE));
    EXPECT_TRUE(descriptor.empty());
    EXPECT_EQ(status, 7);
    fake().calls.clear();
    EXPECT_FALSE(GetStatus(INVALID_HANDLE_VALUE, 0x00, 0, &status));
    EXPECT_FALSE(SetEndpointHalt(INVALID_HANDLE_VALUE, 0x81));
    EXPECT_TRUE(fake().calls.empty());
}

} // namespace
