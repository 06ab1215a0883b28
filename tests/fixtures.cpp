#include "fixtures.h"

#include <QMutex>
#include <QMutexLocker>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>

#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
int OpenNewFile(const std::string &path) {
    return _open(path.c_str(), _O_CREAT | _O_EXCL | _O_RDWR | _O_BINARY, _S_IREAD | _S_IWRITE);
}
int Duplicate(int fd) {
    return _dup(fd);
}
int DuplicateOnto(int fd, int target) {
    return _dup2(fd, target);
}
int CloseFile(int fd) {
    return _close(fd);
}
#else
int OpenNewFile(const std::string &path) {
    return open(path.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
}
int Duplicate(int fd) {
    return dup(fd);
}
int DuplicateOnto(int fd, int target) {
    return dup2(fd, target);
}
int CloseFile(int fd) {
    return close(fd);
}
#endif

// A file of our own in the temporary folder: O_EXCL turns a name that is taken into a retry.
int CreateTemporaryFile(std::string *path) {
    static std::atomic<unsigned> serial{0};
    const auto folder = std::filesystem::temp_directory_path();
    const auto salt = std::chrono::steady_clock::now().time_since_epoch().count();
    for (int attempt = 0; attempt < 100; ++attempt) {
        *path =
            (folder / ("brenvik-stdout-" + std::to_string(salt) + "-" + std::to_string(serial++)))
                .string();
        const int fd = OpenNewFile(*path);
        if (fd >= 0) {
            return fd;
        }
    }
    return -1;
}

QMutex logMutex;
QStringList capturedMessages;
QtMessageHandler previousHandler = nullptr;

void CaptureMessage(QtMsgType, const QMessageLogContext &, const QString &message) {
    QMutexLocker lock(&logMutex);
    capturedMessages.append(message);
}

} // namespace

LogCapture::LogCapture() {
    clear();
    previousHandler = qInstallMessageHandler(CaptureMessage);
}

LogCapture::~LogCapture() {
    qInstallMessageHandler(previousHandler);
}

QStringList LogCapture::messages() const {
    QMutexLocker lock(&logMutex);
    return capturedMessages;
}

void LogCapture::clear() {
    QMutexLocker lock(&logMutex);
    capturedMessages.clear();
}

StdoutCapture::StdoutCapture() {
    std::fflush(stdout);
    captureFd_ = CreateTemporaryFile(&path_);
    if (captureFd_ < 0) {
        ADD_FAILURE() << "no temporary file for standard output in "
                      << std::filesystem::temp_directory_path().string();
        return;
    }
    savedStdout_ = Duplicate(1);
    DuplicateOnto(captureFd_, 1);
}

StdoutCapture::~StdoutCapture() {
    if (captureFd_ < 0) {
        return;
    }
    std::fflush(stdout);
    DuplicateOnto(savedStdout_, 1);
    CloseFile(savedStdout_);
    CloseFile(captureFd_);
    // Windows removes no file that is open, so this comes after both descriptors are closed.
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

std::string StdoutCapture::text() {
    std::fflush(stdout);
    std::ifstream file(path_, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

void FakeBackendTest::SetUp() {
    auto fake = std::make_unique<FakeBackend>();
    fake_ = fake.get();
    previous_ = Platform::InstallBackend(std::move(fake));
    usbDeviceState = InitialUsbDeviceState();
    Platform::SetLastError(ERROR_SUCCESS);
}

void FakeBackendTest::TearDown() {
    EXPECT_TRUE(fake_->allocationErrors.empty());
    EXPECT_EQ(fake_->transferErrors, std::vector<std::string>{});
    usbDeviceState = InitialUsbDeviceState();
    Platform::InstallBackend(std::move(previous_));
}

void FakeBackendTest::ExpectBalancedAllocations() const {
    EXPECT_EQ(fake_->LiveAllocations(), 0u);
    EXPECT_TRUE(fake_->allocationErrors.empty());
}

void InstallSimulated(const SimulatedDeviceSettings &settings) {
    Platform::InstallBackend(CreateSimulatedBackend(settings));
    usbDeviceState = InitialUsbDeviceState();
}

std::vector<FakeDevice> FakeDevices(int count) {
    std::vector<FakeDevice> devices(static_cast<size_t>(count));
    for (int index = 0; index < count; ++index) {
        devices[size_t(index)].path = "\\\\?\\fake#" + std::to_string(index);
    }
    return devices;
}

FakeBackend::ControlAnswer EndpointStatus(bool halted) {
    return {ERROR_SUCCESS, {UCHAR(halted ? 1 : 0), 0}};
}
