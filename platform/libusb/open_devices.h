// The Kernel32 file and WinUSB calls of the libusb backend: an opened device, its claimed
// interface, its pipes and their transfers.
#pragma once

#include "backend_support.h"
#include "probe.h"
#include "queued_transfers.h"
#include "session.h"

#include <array>
#include <libusb.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// An open device. The handle is closed before the session it belongs to ends.
struct OpenDevice {
    LibusbSession::Session session;
    LibusbSession::DeviceHandle handle;
    std::string location;
};

// The claim on the device's WinUSB interface, released when the last WinUSB handle of the file
// goes.
class ClaimedInterface {
  public:
    ClaimedInterface(std::shared_ptr<OpenDevice> device, int number)
        : device_(std::move(device)), number_(number) {}
    // Blocks: libusb resets the interface to its first alternate setting with a control request,
    // and gives this interface (no other) back to its kernel driver where it took it away.
    ~ClaimedInterface() { libusb_release_interface(Handle(), number_); }
    ClaimedInterface(const ClaimedInterface &) = delete;
    ClaimedInterface &operator=(const ClaimedInterface &) = delete;

    libusb_device_handle *Handle() const { return device_->handle.get(); }
    const LibusbSession::Session &Session() const { return device_->session; }

  private:
    std::shared_ptr<OpenDevice> device_;
    int number_;
};

struct AlternateSetting {
    USB_INTERFACE_DESCRIPTOR descriptor;
    std::vector<WINUSB_PIPE_INFORMATION> pipes;
};

struct PipeState {
    USBD_PIPE_TYPE type;
    PipePolicies policies;
};

// The pipes of an interface by endpoint address, found without a search: every transfer looks
// its pipe up.
class PipeTable {
  public:
    void Add(UCHAR pipeId, PipeState state) { pipes_[pipeId] = state; }
    // Null for an address that the interface has no pipe at.
    PipeState *Find(UCHAR pipeId) { return pipes_[pipeId] ? &*pipes_[pipeId] : nullptr; }

  private:
    std::array<std::optional<PipeState>, 256> pipes_;
};

struct WinUsbInterface {
    std::shared_ptr<ClaimedInterface> claim;
    std::vector<AlternateSetting> settings;
    PipeTable pipes; // of alternate setting 0, the one in use
    PipePolicies defaultPipe{kDefaultPipeTimeoutMs};
    UCHAR speed = 0;
    // Declared last, so that its transfers are drained before the claim can go.
    std::unique_ptr<QueuedTransfers> transfers;
};

struct OpenFile {
    std::shared_ptr<OpenDevice> device;
    // The interface that the device's descriptors name for the path's class.
    uint8_t interfaceNumber;
    // Shared by the WinUSB handles of this file; the interface stays claimed while one is left.
    std::weak_ptr<ClaimedInterface> claim;
};

class LibusbOpenDevices {
  public:
    explicit LibusbOpenDevices(LibusbProbe::DeviceClassifier &classifier)
        : classifier_(classifier) {}

    // Blocks while a new libusb session lists the devices and the one at the path's location is
    // opened, and, when a device there has not been probed yet (another one took the place of
    // the one a scan found), while it is probed. Returns a file handle; INVALID_HANDLE_VALUE with
    // ERROR_FILE_NOT_FOUND when no present device has the path or the device there does not
    // belong to the path's class, ERROR_ACCESS_DENIED when this process has it open already
    // (WinUSB opens exclusively) or lacks the permission, or libusb's error.
    HANDLE CreateFileW(LPCWSTR path, DWORD disposition);

    // Does not block. The device closes once no WinUSB handle of the file is left either.
    BOOL CloseHandle(HANDLE handle);

    // Blocks while the interface that the device's descriptors name for the class (the first one
    // when they name none) is claimed, taking it from its kernel driver where libusb can; no
    // other interface is touched. When it has several alternate settings, blocks while setting 0
    // is selected. Returns a WinUSB handle whose pipes all start at kTransferTimeoutMs; FALSE
    // with libusb's error, for example ERROR_BUSY when another program has the interface, or
    // ERROR_NOT_SUPPORTED when the active configuration has no such interface.
    BOOL WinUsb_Initialize(HANDLE deviceHandle, WINUSB_INTERFACE_HANDLE *interfaceHandle);

    // Blocks while the handle's transfers in flight are cancelled and drained, and while the
    // interface is released when this was the file's last WinUSB handle.
    BOOL WinUsb_Free(WINUSB_INTERFACE_HANDLE interfaceHandle);

    // Does not block. DEVICE_SPEED only: one byte, LowSpeed, FullSpeed or HighSpeed (from the
    // descriptors when libusb does not know the speed).
    BOOL WinUsb_QueryDeviceInformation(WINUSB_INTERFACE_HANDLE interfaceHandle,
                                       ULONG informationType, PULONG bufferLength, void *buffer);

    // Does not block. Returns the interface descriptor of the alternate setting at that index in
    // the active configuration; ERROR_NO_MORE_ITEMS past the last one.
    BOOL WinUsb_QueryInterfaceSettings(WINUSB_INTERFACE_HANDLE interfaceHandle,
                                       UCHAR alternateSetting,
                                       PUSB_INTERFACE_DESCRIPTOR descriptor);

    // Does not block. Returns the endpoint at that index of the alternate setting;
    // ERROR_NO_MORE_ITEMS past the last one.
    BOOL WinUsb_QueryPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR alternateSetting,
                          UCHAR pipeIndex, PWINUSB_PIPE_INFORMATION pipeInformation);

    // Does not block. PIPE_TRANSFER_TIMEOUT, in milliseconds, 0 for none, on the interface's
    // pipes and pipe 0; RAW_IO on the interface's pipes, remembered and read back. RAW_IO changes
    // nothing here: on Windows it lets reads reach the host controller without WinUSB's own queue
    // in between, and libusb hands every submitted transfer to usbfs, which queues it at the
    // host controller, anyway. Other policies, lengths or pipes fail with
    // ERROR_INVALID_PARAMETER (SetPolicyOfPipe).
    BOOL WinUsb_SetPipePolicy(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId,
                              ULONG policyType, ULONG valueLength, void *value);

    // Does not block but for reading one sysfs file. What WinUsb_SetPipePolicy set (pipe 0 starts
    // at kDefaultPipeTimeoutMs, the others at kTransferTimeoutMs), and MAXIMUM_TRANSFER_SIZE as
    // LibusbSupport::MaximumTransferSize gives it for usbfs_memory_mb as it is now.
    BOOL WinUsb_GetPipePolicy(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId,
                              ULONG policyType, PULONG valueLength, void *value);

    // Blocks until the device has answered or pipe 0's time-out has passed: one
    // libusb_control_transfer, which handles the session's events meanwhile (so overlapped
    // transfers may end inside it). Synchronous only: FALSE with ERROR_NOT_SUPPORTED given an
    // OVERLAPPED. Returns the bytes of the data stage that moved; FALSE with libusb's error
    // mapped (a stalled request is ERROR_GEN_FAILURE), or ERROR_INVALID_PARAMETER for a data
    // stage over kLargestControlTransfer.
    BOOL WinUsb_ControlTransfer(WINUSB_INTERFACE_HANDLE interfaceHandle,
                                WINUSB_SETUP_PACKET setupPacket, PUCHAR buffer,
                                PULONG lengthTransferred, LPOVERLAPPED overlapped);

    // Without an OVERLAPPED, blocks until the transfer completes or the pipe's time-out passes,
    // and returns TRUE with the bytes written, or FALSE with the bytes that did move and the
    // mapped libusb error. With one, submits it to libusb and returns at once (QueuedTransfers).
    BOOL WinUsb_WritePipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, PUCHAR buffer,
                          ULONG bufferLength, PULONG lengthTransferred, LPOVERLAPPED overlapped);

    // As WinUsb_WritePipe, with the bytes read.
    BOOL WinUsb_ReadPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, PUCHAR buffer,
                         ULONG bufferLength, PULONG lengthTransferred, LPOVERLAPPED overlapped);

    // On the caller's thread; with `wait`, blocks in libusb's event handling until the
    // transfer has ended (QueuedTransfers::Result).
    BOOL WinUsb_GetOverlappedResult(WINUSB_INTERFACE_HANDLE interfaceHandle,
                                    LPOVERLAPPED overlapped, LPDWORD lengthTransferred, BOOL wait);

    // Blocks until the pipe's transfers in flight have been cancelled and drained.
    BOOL WinUsb_AbortPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId);

    // Blocks: aborts the pipe's transfers as WinUsb_AbortPipe does (libusb wants none in flight),
    // then sends CLEAR_FEATURE(ENDPOINT_HALT) with libusb_clear_halt, which also resets the host's
    // data toggle. FALSE with libusb's error mapped.
    BOOL WinUsb_ResetPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId);

    // WaitForSingleObject on the event of a transfer in flight: blocks in the event handling of
    // that transfer's session until it has ended or `milliseconds` passed. Returns false, without
    // waiting, when no transfer in flight has that event.
    bool WaitForTransferEvent(HANDLE event, DWORD milliseconds);

  private:
    WinUsbInterface *FindInterface(WINUSB_INTERFACE_HANDLE handle);

    HANDLE OpenFileFor(libusb_device *device, const libusb_device_descriptor &descriptor,
                       const LibusbSession::Session &session, uint8_t interfaceNumber);

    // Returns a libusb result. A failure after the claim gives the interface back.
    static int ClaimInterface(libusb_device_handle *handle, const libusb_interface &interface);

    BOOL Transfer(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, PUCHAR buffer,
                  ULONG bufferLength, PULONG lengthTransferred, LPOVERLAPPED overlapped,
                  uint8_t direction);

    // The interface and its pipe; ERROR_INVALID_PARAMETER for a pipe it does not have.
    WinUsbInterface *FindInterfaceWithPipe(WINUSB_INTERFACE_HANDLE handle, UCHAR pipeId);
    // The policies of the interface's pipe, or of pipe 0; null with the last error set.
    PipePolicies *FindPipePolicies(WINUSB_INTERFACE_HANDLE handle, UCHAR pipeId);

    LibusbProbe::DeviceClassifier &classifier_;
    // WinUSB handles go before files, so that a claim is released before its device closes.
    HandleTable<OpenFile> files_;
    HandleTable<std::unique_ptr<WinUsbInterface>> interfaces_;
    // The WinUSB handle found last, so that the transfers of a run find theirs without a search.
    WINUSB_INTERFACE_HANDLE lastHandle_ = nullptr;
    WinUsbInterface *lastInterface_ = nullptr;
};
