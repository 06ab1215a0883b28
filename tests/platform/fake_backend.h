// A scriptable backend for unit tests: it records the platform calls in order, fails the ones a
// test asks it to, and watches every LocalAlloc block until it is freed.
#pragma once

#include "backend.h"

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

struct FakePipe {
    USBD_PIPE_TYPE type;
    UCHAR id;
    bool queryFails = false;
};

struct FakeDevice {
    std::string path;
    // Interface enumeration: 0 succeeds; otherwise it fails with this last error.
    DWORD interfaceError = 0;
    // A successful interface enumeration that leaves a stale ERROR_NO_MORE_ITEMS behind.
    bool staleNoMoreItems = false;
    // Size query: fails with this last error (the platform's ERROR_INSUFFICIENT_BUFFER), or
    // succeeds when sizeQuerySucceeds is set.
    DWORD sizeQueryError = ERROR_INSUFFICIENT_BUFFER;
    bool sizeQuerySucceeds = false;
    bool reportZeroSize = false;
    DWORD detailReadError = 0;
    DWORD createFileError = 0;
    DWORD initializeError = 0;
    DWORD speedQueryError = 0;
    UCHAR speedByte = HighSpeed;
    DWORD settingsQueryError = 0;
    std::vector<FakePipe> pipes = {{UsbdPipeTypeBulk, 0x81}, {UsbdPipeTypeBulk, 0x01}};
};

class FakeBackend final : public UsbBackend {
  public:
    struct ClassDevsOutcome {
        enum class Kind { Set, Invalid, Null } kind;
        DWORD error = 0;
    };

    // The script. Each SetupDiGetClassDevsW takes the next outcome; with none left it gives a set.
    std::vector<FakeDevice> devices;
    std::deque<ClassDevsOutcome> classDevsOutcomes;
    int failAllocationNumber = -1; // 0 is the first LocalAlloc of the test
    int failWriteNumber = -1;      // 0 is the first write
    int failReadNumber = -1;
    DWORD transferError = ERROR_GEN_FAILURE;
    ULONG bytesOnFailedRead = 0;
    // Reply length for every successful read; by default byte 1 of the last command x 256.
    long replyLength = -1;
    DWORD setPolicyError = 0;

    // What happened.
    std::vector<std::string> calls;
    std::vector<std::string> allocationErrors;
    std::vector<ULONG> timeoutPolicies;
    std::vector<std::string> openedPaths;
    UCHAR lastCommandByte1 = 0;
    int writes = 0;
    int reads = 0;

    size_t LiveAllocations() const { return liveBlocks_.size(); }
    size_t OpenFiles() const { return files_.size(); }
    size_t OpenInterfaces() const { return interfaces_.size(); }
    size_t LiveSets() const { return sets_.size(); }
    size_t CallCount(const std::string &name) const;
    // Transfers are left out, so that sequences stay short enough to compare whole.
    std::vector<std::string> CallsWithoutTransfers() const;

    HDEVINFO SetupDiGetClassDevsW(const GUID *, PCWSTR, HWND, DWORD flags) override;
    BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD memberIndex, PSP_DEVINFO_DATA info) override;
    BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA info, const GUID *,
                                     DWORD memberIndex, PSP_DEVICE_INTERFACE_DATA data) override;
    BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                          PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD size,
                                          PDWORD required, PSP_DEVINFO_DATA info) override;
    BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) override;
    HANDLE CreateFileW(LPCWSTR path, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD,
                       HANDLE) override;
    BOOL CloseHandle(HANDLE handle) override;
    HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) override;
    HLOCAL LocalFree(HLOCAL block) override;
    BOOL WinUsb_Initialize(HANDLE file, WINUSB_INTERFACE_HANDLE *handle) override;
    BOOL WinUsb_Free(WINUSB_INTERFACE_HANDLE handle) override;
    BOOL WinUsb_QueryDeviceInformation(WINUSB_INTERFACE_HANDLE handle, ULONG type, PULONG length,
                                       void *buffer) override;
    BOOL WinUsb_QueryInterfaceSettings(WINUSB_INTERFACE_HANDLE handle, UCHAR alt,
                                       PUSB_INTERFACE_DESCRIPTOR descriptor) override;
    BOOL WinUsb_QueryPipe(WINUSB_INTERFACE_HANDLE handle, UCHAR alt, UCHAR index,
                          PWINUSB_PIPE_INFORMATION pipe) override;
    BOOL WinUsb_SetPipePolicy(WINUSB_INTERFACE_HANDLE handle, UCHAR pipeId, ULONG policy,
                              ULONG length, void *value) override;
    BOOL WinUsb_WritePipe(WINUSB_INTERFACE_HANDLE handle, UCHAR pipeId, PUCHAR buffer, ULONG length,
                          PULONG transferred, LPOVERLAPPED) override;
    BOOL WinUsb_ReadPipe(WINUSB_INTERFACE_HANDLE handle, UCHAR pipeId, PUCHAR buffer, ULONG length,
                         PULONG transferred, LPOVERLAPPED) override;

  private:
    BOOL Fail(DWORD error);
    const FakeDevice *DeviceOfInterface(WINUSB_INTERFACE_HANDLE handle);
    uintptr_t NewToken() { return nextToken_ += 0x10; }

    std::set<uintptr_t> sets_;
    std::map<uintptr_t, size_t> files_;      // file handle -> device index
    std::map<uintptr_t, size_t> interfaces_; // WinUSB handle -> device index
    std::map<void *, SIZE_T> liveBlocks_;
    std::set<void *> freedBlocks_;
    int allocations_ = 0;
    uintptr_t nextToken_ = 0x5000;
};
