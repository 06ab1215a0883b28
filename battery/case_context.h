// What a case runs with: the open device, its pipes and speed, and the calls a case makes, each
// of which notes a request that the device never answered (the case is then hung, whatever it
// concludes). Blocks on each platform call, on the caller's thread.
#pragma once

#include "battery.h"
#include "protocol_requests.h"
#include "stream_check.h"

#include <chrono>
#include <string>
#include <vector>

// How a bulk transfer ended, in the terms the cases judge.
enum class TransferEnd { Done, Stalled, TimedOut, Failed };

// "done", "a stall", "its time-out", "error N".
std::string TransferEndText(TransferEnd end, DWORD error);

class CaseContext {
  public:
    CaseContext(UsbDeviceState &state, const ProtocolCapabilities &capabilities,
                std::chrono::nanoseconds deadline, const MonotonicClock &clock);

    WINUSB_INTERFACE_HANDLE Handle() const { return state_.winUsbHandle; }
    UsbDeviceState &State() { return state_; }
    UCHAR InPipe() const { return state_.pipeId.pipeInId; }
    UCHAR OutPipe() const { return state_.pipeId.pipeOutId; }
    // The link's speed, SuperSpeed inferred (link_speed.h).
    UCHAR Speed() const { return speed_; }
    USHORT InPacketSize() const { return inPacket_; }
    const ProtocolCapabilities &Capabilities() const { return capabilities_; }

    // A control request or transfer that got no answer within its time-out.
    bool Hung() const { return !hung_.empty(); }
    const std::string &HungAt() const { return hung_; }
    bool PastDeadline() const;

    // Chapter 9's requests (standard_requests.h); a time-out marks the case hung.
    BOOL Descriptor(UCHAR type, UCHAR index, USHORT languageId, USHORT length,
                    std::vector<UCHAR> *descriptor);
    BOOL Status(UCHAR recipient, USHORT index, USHORT *status);
    BOOL SetHalt(UCHAR endpoint);
    BOOL ClearHalt(UCHAR endpoint);
    // A vendor read (standard_requests.h's GetVendorBytes); only with a code the device named.
    BOOL VendorBytes(UCHAR recipient, UCHAR request, USHORT value, USHORT index, USHORT length,
                     std::vector<UCHAR> *data);
    // The number of the interface the handle claims; FALSE when the platform cannot say.
    BOOL InterfaceNumber(UCHAR *number);
    // protocol_requests.h's control write and read-back; a time-out marks the case hung.
    BOOL StoreBytes(ControlStore store, const std::vector<UCHAR> &data);
    BOOL ReadBackBytes(ControlStore store, USHORT length, std::vector<UCHAR> *data);

    // One synchronous transfer, bounded by its pipe's time-out. *error is the platform's.
    TransferEnd Write(const UCHAR *data, ULONG length, DWORD *error);
    TransferEnd Read(UCHAR *buffer, ULONG length, ULONG *moved, DWORD *error);

    // One exchange of the classic protocol: a command for `size` bytes, then one read of
    // kReceiveLength bytes, which must bring exactly `size` bytes that continue the stream that
    // the case has seen so far. Done or not, *problem says what went wrong.
    TransferEnd Exchange(int size, std::string *problem);
    StreamCheck &Stream() { return stream_; }

  private:
    BOOL NoteControl(BOOL done, const char *what);

    UsbDeviceState &state_;
    ProtocolCapabilities capabilities_;
    std::chrono::nanoseconds deadline_;
    const MonotonicClock &clock_;
    USHORT inPacket_ = 0;
    UCHAR speed_ = 0;
    std::string hung_;
    StreamCheck stream_;
    std::vector<UCHAR> receive_;
};
