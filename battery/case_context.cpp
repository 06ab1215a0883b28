#include "case_context.h"

#include "command_packet.h"
#include "link_speed.h"
#include "standard_requests.h"
#include "throughput_run.h"
#include "winusb_device.h"

namespace {

TransferEnd EndOf(BOOL done, DWORD error) {
    if (done) {
        return TransferEnd::Done;
    }
    switch (error) {
    case ERROR_GEN_FAILURE:
        return TransferEnd::Stalled;
    case ERROR_SEM_TIMEOUT:
        return TransferEnd::TimedOut;
    default:
        return TransferEnd::Failed;
    }
}

} // namespace

std::string TransferEndText(TransferEnd end, DWORD error) {
    switch (end) {
    case TransferEnd::Done:
        return "done";
    case TransferEnd::Stalled:
        return "a stall";
    case TransferEnd::TimedOut:
        return "its time-out";
    case TransferEnd::Failed:
        break;
    }
    return "error " + std::to_string(error);
}

CaseContext::CaseContext(UsbDeviceState &state, const ProtocolCapabilities &capabilities,
                         std::chrono::nanoseconds deadline, const MonotonicClock &clock)
    : state_(state), capabilities_(capabilities), deadline_(deadline), clock_(clock),
      receive_(kReceiveLength) {
    USHORT outPacket = 0;
    if (!QueryPipeMaxPacketSize(state.winUsbHandle, state.pipeId.pipeInId, &inPacket_)) {
        inPacket_ = 0;
    }
    if (!QueryPipeMaxPacketSize(state.winUsbHandle, state.pipeId.pipeOutId, &outPacket)) {
        outPacket = 0;
    }
    speed_ = InferLinkSpeed(state.deviceSpeed, inPacket_, outPacket);
}

bool CaseContext::PastDeadline() const {
    return clock_.Now() > deadline_;
}

BOOL CaseContext::NoteControl(BOOL done, const char *what) {
    if (!done && Platform::GetLastError() == ERROR_SEM_TIMEOUT && hung_.empty()) {
        hung_ = std::string(what) + " got no answer within its time-out";
    }
    return done;
}

BOOL CaseContext::Descriptor(UCHAR type, UCHAR index, USHORT languageId, USHORT length,
                             std::vector<UCHAR> *descriptor) {
    return NoteControl(GetDescriptor(Handle(), type, index, languageId, length, descriptor),
                       "GET_DESCRIPTOR");
}

BOOL CaseContext::Status(UCHAR recipient, USHORT index, USHORT *status) {
    return NoteControl(GetStatus(Handle(), recipient, index, status), "GET_STATUS");
}

BOOL CaseContext::SetHalt(UCHAR endpoint) {
    return NoteControl(SetEndpointHalt(Handle(), endpoint), "SET_FEATURE(ENDPOINT_HALT)");
}

BOOL CaseContext::ClearHalt(UCHAR endpoint) {
    return NoteControl(ClearEndpointHalt(Handle(), endpoint), "CLEAR_FEATURE(ENDPOINT_HALT)");
}

BOOL CaseContext::VendorBytes(UCHAR recipient, UCHAR request, USHORT value, USHORT index,
                              USHORT length, std::vector<UCHAR> *data) {
    return NoteControl(GetVendorBytes(Handle(), recipient, request, value, index, length, data),
                       "a vendor request");
}

BOOL CaseContext::InterfaceNumber(UCHAR *number) {
    USB_INTERFACE_DESCRIPTOR interface {};
    if (Handle() == INVALID_HANDLE_VALUE ||
        !Platform::WinUsb_QueryInterfaceSettings(Handle(), 0, &interface)) {
        return FALSE;
    }
    *number = interface.bInterfaceNumber;
    return TRUE;
}

BOOL CaseContext::StoreBytes(ControlStore store, const std::vector<UCHAR> &data) {
    return NoteControl(StoreControlBytes(Handle(), store, data), "the control write");
}

BOOL CaseContext::ReadBackBytes(ControlStore store, USHORT length, std::vector<UCHAR> *data) {
    return NoteControl(ReadBackControlBytes(Handle(), store, length, data), "the read-back");
}

TransferEnd CaseContext::Write(const UCHAR *data, ULONG length, DWORD *error) {
    UCHAR pipe = OutPipe();
    const BOOL done = WriteToBulkEndpoint(Handle(), &pipe, const_cast<UCHAR *>(data), length);
    *error = done ? ERROR_SUCCESS : Platform::GetLastError();
    return EndOf(done, *error);
}

TransferEnd CaseContext::Read(UCHAR *buffer, ULONG length, ULONG *moved, DWORD *error) {
    UCHAR pipe = InPipe();
    *moved = 0;
    const BOOL done = ReadFromBulkEndpoint(Handle(), &pipe, buffer, length, moved);
    *error = done ? ERROR_SUCCESS : Platform::GetLastError();
    return EndOf(done, *error);
}

TransferEnd CaseContext::Exchange(int size, std::string *problem) {
    CommandPacket command = BuildCommandPacket(size);
    DWORD error = 0;
    TransferEnd end = Write(reinterpret_cast<const UCHAR *>(&command), kCommandLength, &error);
    if (end != TransferEnd::Done) {
        *problem = "the command for " + std::to_string(size) + " bytes ended with " +
                   TransferEndText(end, error);
        return end;
    }
    ULONG moved = 0;
    end = Read(receive_.data(), ULONG(receive_.size()), &moved, &error);
    if (end != TransferEnd::Done) {
        *problem = "the reply of " + std::to_string(size) + " bytes ended with " +
                   TransferEndText(end, error);
        return end;
    }
    if (moved != ULONG(size)) {
        *problem = "the reply had " + std::to_string(moved) + " bytes, " + std::to_string(size) +
                   " were asked for";
        return TransferEnd::Failed;
    }
    std::string wrong;
    if (!stream_.Take(receive_.data(), moved, &wrong)) {
        *problem = "the reply of " + std::to_string(size) + " bytes broke the stream: " + wrong;
        return TransferEnd::Failed;
    }
    return TransferEnd::Done;
}
