// Pieces that every backend without the real SetupAPI needs in the same form.
#pragma once

#include "windows_api.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

// The source of every handle token in the process: tables of different kinds (and of different
// backends) never hand out the same value, so a handle of the wrong kind is found in no table.
// Returns values that are never 0 or INVALID_HANDLE_VALUE and never repeat.
inline uintptr_t NextHandleToken() {
    static std::atomic<uintptr_t> last{0x1000};
    return last.fetch_add(0x10) + 0x10;
}

// Handles are opaque tokens from NextHandleToken, kept in one table per kind of handle, so that a
// stale, foreign or wrong kind of handle is told apart from a live one.
template <typename Entry> class HandleTable {
  public:
    HANDLE Add(Entry entry) {
        const uintptr_t token = NextHandleToken();
        entries_.emplace(token, std::move(entry));
        return reinterpret_cast<HANDLE>(token);
    }

    // Sets ERROR_INVALID_HANDLE and returns null when `handle` is not in the table.
    Entry *Find(HANDLE handle) {
        auto found = entries_.find(reinterpret_cast<uintptr_t>(handle));
        if (found == entries_.end()) {
            Platform::SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
        return &found->second;
    }

    // Same contract as Find; returns whether the handle was there.
    bool Remove(HANDLE handle) {
        if (entries_.erase(reinterpret_cast<uintptr_t>(handle)) == 0) {
            Platform::SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        return true;
    }

    std::map<uintptr_t, Entry> &Entries() { return entries_; }

  private:
    std::map<uintptr_t, Entry> entries_;
};

// SetupDiGetDeviceInterfaceDetailW once the member's path is known: reports the size needed and,
// with a block large enough, writes the NUL-terminated UTF-16 path after cbSize. Without one it
// fails with ERROR_INSUFFICIENT_BUFFER, as Windows does for the size query.
BOOL WriteInterfaceDetail(const std::string &path, PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail,
                          DWORD detailSize, PDWORD requiredSize);

// WinUsb_QueryDeviceInformation once the interface is known: DEVICE_SPEED is the only
// information served, one byte. ERROR_INVALID_PARAMETER for any other, ERROR_INSUFFICIENT_BUFFER
// for a buffer of no bytes.
BOOL WriteDeviceSpeed(ULONG informationType, PULONG bufferLength, void *buffer, UCHAR speed);

// The largest data stage of a control transfer that WinUSB documents; libusb's Linux backend
// refuses longer ones too, so the backends without WinUSB refuse them alike.
constexpr ULONG kLargestControlTransfer = 4096;

// The policies that a backend without WinUSB keeps for one pipe.
struct PipePolicies {
    ULONG timeoutMs;    // PIPE_TRANSFER_TIMEOUT; 0 for none
    bool rawIo = false; // RAW_IO
};

// WinUsb_SetPipePolicy once the pipe is known (`defaultPipe` for pipe 0): PIPE_TRANSFER_TIMEOUT
// (a ULONG) on every pipe, RAW_IO (a UCHAR, nonzero for TRUE) on the others. FALSE with
// ERROR_INVALID_PARAMETER for MAXIMUM_TRANSFER_SIZE, which is read-only, for any other policy,
// and for a value of another length, as WinUSB does for the length.
BOOL SetPolicyOfPipe(PipePolicies &pipe, bool defaultPipe, ULONG policyType, ULONG valueLength,
                     const void *value);

// WinUsb_GetPipePolicy once the pipe is known: what SetPolicyOfPipe sets, and on pipes other than
// pipe 0 MAXIMUM_TRANSFER_SIZE, the backend's `maximumTransferSize`. Writes the value and its
// size to *valueLength. FALSE with ERROR_INVALID_PARAMETER for any other policy or a value
// buffer too small for it (WinUSB documents no code of its own for that).
BOOL GetPolicyOfPipe(const PipePolicies &pipe, bool defaultPipe, ULONG maximumTransferSize,
                     ULONG policyType, PULONG valueLength, void *value);
