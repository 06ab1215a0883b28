// A scriptable backend for unit tests: it records the platform calls in order, fails the ones a
// test asks it to, and watches every LocalAlloc block until it is freed.
//
// Overlapped transfers stay pending until the caller waits for one (WinUsb_GetOverlappedResult
// with wait, or WaitForSingleObject on its event); the fake then ends pending transfers, in the
// order the script names, until that one has ended. Reads carry the reference device's stream
// (32-bit little-endian words holding their byte offset), in the order they were submitted.
//
// The device owes a reply for each command it has taken (every write that succeeds, taken when it
// is submitted) and for each that a test says an earlier run left. A read takes the oldest reply
// owed when it is submitted; one submitted while none is owed finds nothing to answer, takes no
// read number, and ends only by its time-out or an abort (see silentFromRead). A read that ends by
// time-out or abort leaves its reply owed, as the device still has it to send.
//
// Pipe policies start as WinUSB's do (no time-out but on pipe 0, RAW_IO off) and are kept per
// WinUSB handle. Control transfers are answered by the script, and stall when it says nothing.
#pragma once

#include "backend.h"
#include "backend_support.h"

#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

struct FakePipe {
    USBD_PIPE_TYPE type;
    UCHAR id;
    bool queryFails = false;
    USHORT maxPacketSize = 512;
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
    // SPDRP_LOCATION_PATHS, each string of the REG_MULTI_SZ, and SPDRP_LOCATION_INFORMATION; a
    // property left empty fails with ERROR_INVALID_DATA, as one the device does not have.
    std::vector<std::string> locationPaths;
    std::string locationInformation;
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
    int failReadNumber = -1;       // reads are numbered from 0 as they take a reply owed
    DWORD transferError = ERROR_GEN_FAILURE;
    ULONG bytesOnFailedRead = 0;
    // Reply length for every successful read; by default byte 1 of the last command x 256.
    long replyLength = -1;
    // Reply lengths by read number, ahead of replyLength.
    std::map<int, ULONG> replyLengths;
    // Reads whose reply has one word wrong, at this byte offset of the reply.
    std::map<int, ULONG> corruptWordAt;
    DWORD setPolicyError = 0;
    DWORD getPolicyError = 0;
    ULONG maximumTransferSize = 0x1FEC00;
    // A control request as the fake saw it: its setup and, going to the device, its data stage.
    struct ControlRequest {
        WINUSB_SETUP_PACKET setup;
        std::vector<UCHAR> data;
    };
    // How it ends: with `error`, or with `data` as the data stage of a request to the host (cut
    // to setup.Length).
    struct ControlAnswer {
        DWORD error = ERROR_SUCCESS;
        std::vector<UCHAR> data;
    };
    // Each control transfer takes the next queued answer; with none left the handler answers
    // when there is one; otherwise the request stalls (ERROR_GEN_FAILURE).
    std::deque<ControlAnswer> controlAnswers;
    std::function<ControlAnswer(const ControlRequest &)> controlHandler;
    // Overlapped transfers: the failures above show at the transfer's end, or, with this set,
    // as the submission's own result.
    bool failuresAtSubmission = false;
    // Replies owed and not yet read; a test adds those an earlier run left.
    int owedReplies = 0;
    // Reads from this number on are never answered, as those that find no reply owed. Such a
    // read ends with ERROR_OPERATION_ABORTED when its pipe is aborted, and with ERROR_SEM_TIMEOUT
    // when a wait outlasts its pipe's time-out: a synchronous read at once, an overlapped one when
    // it is waited for without a bound, or with one at least the time-out. A bounded wait that is
    // shorter, or on a pipe without a time-out, leaves it pending (WaitForSingleObject answers
    // WAIT_TIMEOUT at once); waiting without a bound on a pipe without one would never end, which
    // transferErrors records before the read ends as timed out all the same.
    int silentFromRead = -1;
    // The order in which pending transfers end, as "W<n>" and "R<n>" (write and read numbers
    // from 0). A wait ends the first named transfer that is pending, again and again, until the
    // awaited one has ended; transfers not named end oldest first.
    std::vector<std::string> completionOrder;
    DWORD resetPipeError = 0;

    // What happened.
    std::vector<std::string> calls;
    std::vector<std::string> allocationErrors;
    std::vector<ULONG> timeoutPolicies;                // each PIPE_TRANSFER_TIMEOUT set
    std::vector<std::pair<UCHAR, bool>> rawIoPolicies; // each RAW_IO set, with its pipe
    std::vector<DWORD> transferWaits; // the bound of each WaitForSingleObject on a transfer
    std::vector<ControlRequest> controlRequests;
    std::vector<std::string> openedPaths;
    UCHAR lastCommandByte1 = 0;
    int writes = 0;
    int reads = 0;
    std::vector<UCHAR> abortedPipes;
    std::vector<UCHAR> resetPipes;
    // Transfers in the order they ended, by name ("W0", "R0", ...).
    std::vector<std::string> ended;
    std::vector<std::string> transferErrors; // misuse of overlapped transfers that the fake saw

    size_t LiveAllocations() const { return liveBlocks_.size(); }
    size_t OpenFiles() const { return files_.size(); }
    size_t OpenInterfaces() const { return interfaces_.size(); }
    size_t LiveSets() const { return sets_.size(); }
    size_t PendingTransfers() const { return pending_.size(); }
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
    BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, PSP_DEVINFO_DATA info, DWORD property,
                                           PDWORD type, PBYTE buffer, DWORD size,
                                           PDWORD required) override;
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
    BOOL WinUsb_GetPipePolicy(WINUSB_INTERFACE_HANDLE handle, UCHAR pipeId, ULONG policy,
                              PULONG length, void *value) override;
    BOOL WinUsb_ControlTransfer(WINUSB_INTERFACE_HANDLE handle, WINUSB_SETUP_PACKET setup,
                                PUCHAR buffer, ULONG length, PULONG transferred,
                                LPOVERLAPPED overlapped) override;
    BOOL WinUsb_WritePipe(WINUSB_INTERFACE_HANDLE handle, UCHAR pipeId, PUCHAR buffer, ULONG length,
                          PULONG transferred, LPOVERLAPPED) override;
    BOOL WinUsb_ReadPipe(WINUSB_INTERFACE_HANDLE handle, UCHAR pipeId, PUCHAR buffer, ULONG length,
                         PULONG transferred, LPOVERLAPPED overlapped) override;
    BOOL WinUsb_GetOverlappedResult(WINUSB_INTERFACE_HANDLE handle, LPOVERLAPPED overlapped,
                                    LPDWORD transferred, BOOL wait) override;
    BOOL WinUsb_AbortPipe(WINUSB_INTERFACE_HANDLE handle, UCHAR pipeId) override;
    BOOL WinUsb_ResetPipe(WINUSB_INTERFACE_HANDLE handle, UCHAR pipeId) override;
    DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) override;

  private:
    struct Pending {
        std::string name;
        WINUSB_INTERFACE_HANDLE handle;
        UCHAR pipeId;
        LPOVERLAPPED overlapped;
        DWORD error; // what it ends with
        ULONG bytes;
        bool answered; // false: it ends only by its time-out or an abort
        bool tookReply;
    };
    // The outcome of write `number`, or of read `number` into `buffer`.
    DWORD WriteOutcome(int number, PUCHAR buffer, ULONG length, ULONG *bytes);
    DWORD ReadOutcome(int number, PUCHAR buffer, ULONG length, ULONG *bytes);
    BOOL Queue(Pending pending, PULONG transferred);
    void EndPending(size_t index, DWORD error, ULONG bytes);
    // Ends answered pending transfers in the scripted order until the one of `overlapped` has
    // ended; returns false, ending nothing, when that one is not answered.
    bool EndUpTo(const OVERLAPPED *overlapped);
    size_t NextToEnd() const;
    Pending *FindPending(const OVERLAPPED *overlapped);
    // The PIPE_TRANSFER_TIMEOUT of the pipe; 0 for none.
    ULONG PipeTimeout(WINUSB_INTERFACE_HANDLE handle, UCHAR pipeId);
    // Ends an unanswered pending transfer as its time-out does, noting a wait that never ends.
    void TimeOut(size_t index, bool waitedWithoutBound);
    BOOL Fail(DWORD error);
    const FakeDevice *DeviceOfInterface(WINUSB_INTERFACE_HANDLE handle);
    // The policies of a pipe of the handle's device, or of pipe 0; null with the last error set.
    PipePolicies *PoliciesOf(WINUSB_INTERFACE_HANDLE handle, UCHAR pipeId);
    uintptr_t NewToken() { return nextToken_ += 0x10; }

    std::set<uintptr_t> sets_;
    std::map<uintptr_t, size_t> files_;                            // file handle -> device index
    std::map<uintptr_t, size_t> interfaces_;                       // WinUSB handle -> device index
    std::map<std::pair<uintptr_t, UCHAR>, PipePolicies> policies_; // by WinUSB handle and pipe
    std::map<void *, SIZE_T> liveBlocks_;
    std::vector<Pending> pending_; // in submission order
    uint32_t streamOffset_ = 0;
    std::set<void *> freedBlocks_;
    int allocations_ = 0;
    uintptr_t nextToken_ = 0x5000;
};
