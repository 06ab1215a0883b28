// One simulated device as the host meets it on the bus: the commands it has taken and the replies
// it owes, the reference device's data stream, its fault, whether its IN endpoint is halted, and
// when it leaves the bus. Which fault fires at which exchange is decided in one place, FaultFiring.
//
// Told the time and never reads a clock (time points as in bus_schedule.h); nothing here blocks,
// and nothing has threads: the backend calls it from the thread that makes the platform call.
#pragma once

#include "bus_schedule.h"
#include "device_model.h"
#include "device_protocol.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace Simulated {

// Where in an exchange a fault can fire. Each fault has one stage; `exchange` counts from 0.
enum class ExchangeStage {
    Begins,       // exchange `exchange` is next: the replies of all before it have gone out
    CommandTaken, // the device has taken the command of exchange `exchange`
    ReplyStarts,  // the reply of exchange `exchange` is about to go out
    // A version 2 mode's OUT transfer `exchange` (counted from the mode's start) has been taken.
    TransferTaken,
    ReadBack, // control read-back `exchange` (counted from the start) is about to be answered
};

// The stage at which `fault` fires: Unplug as its exchange begins; Silent, Short, Corrupt and Late
// once its command is taken; Stall as its reply starts; SinkBad and LoopbackDrop once their OUT
// transfer is taken; ReadBackBad as its read-back is answered. Begins for Fault::None, which never
// fires.
ExchangeStage StageOf(SimulatedDeviceSettings::Fault fault);
// Unplug and Drop.
bool LeavesTheBus(SimulatedDeviceSettings::Fault fault);
// How long a dropped device stays away before it can be opened again.
constexpr std::chrono::seconds kDroppedFor(1);

// The one place that decides whether a fault fires: returns the fault of `settings` when it has
// not `fired` yet, `stage` is its stage and `exchange` is at least faultAfterExchanges (so that it
// fires after that many exchanges); Fault::None otherwise. Pure; does not block.
SimulatedDeviceSettings::Fault FaultFiring(const SimulatedDeviceSettings &settings, bool fired,
                                           ExchangeStage stage, unsigned long exchange);

// Writes `length` bytes of the reference device's stream from byte `offset` on: each 32-bit word
// holds its own byte offset, little-endian.
void FillStream(PUCHAR buffer, ULONG length, uint32_t offset);

class Device {
  public:
    // A device plugged in: its stream at 0, nothing owed, its fault (settings.fault after
    // settings.faultAfterExchanges exchanges) still to fire. Speed and timing are the bus's.
    explicit Device(const SimulatedDeviceSettings &settings);

    // Which plug-in this is: starts at 0 and advances each time the device leaves the bus, so
    // that whatever was opened before is told apart from what is there now.
    unsigned Attachment() const { return attachment_; }

    // A new open (CreateFileW): a silent device answers again, and the replies it held back are
    // never sent. The replies owed otherwise stay owed, the stream runs on and a halted IN
    // endpoint stays halted: an open resets nothing on hardware.
    void Open();
    // CLEAR_FEATURE ENDPOINT_HALT on the IN endpoint (WinUsb_ResetPipe).
    void ClearStall() { inStalled_ = false; }
    bool InStalled() const { return inStalled_; }
    // SET_FEATURE ENDPOINT_HALT from the host (control.h): the IN endpoint then fails reads from
    // `at` on, as a stall does; the OUT endpoint fails writes. Both last until CLEAR_FEATURE
    // ENDPOINT_HALT (ClearStall, ClearOutHalt), across opens as on hardware.
    void HaltIn(TimePoint at) {
        if (!inStalled_) {
            inStalled_ = true;
            stalledAt_ = at;
        }
    }
    void HaltOut() { outHalted_ = true; }
    void ClearOutHalt() { outHalted_ = false; }
    bool OutHalted() const { return outHalted_; }

    // A transfer starts at `now`: when Unplug is due (the device has sent as many replies as it
    // was to send, none for a count of 0), the device is to leave the bus now (LeavesBusAt).
    void TransferStarts(TimePoint now);

    // The command of a write that ends at `takenAt`: byte 1 asks for a reply of byte 1 x 256
    // bytes, which is owed from then on (from faultDelayMs later for a Late one; a silent device
    // never sends it). Commands shorter than two bytes ask for nothing.
    void TakeCommand(const UCHAR *command, ULONG length, TimePoint takenAt);

    // Version 2 (device_protocol.h), on a device of Protocol::Brenvik; a classic device never
    // gets here, as it stalls every vendor request. Resets the device (nothing owed or buffered
    // any more, the stream and the counters from 0), then enters the mode of `request`.
    void SetMode(const DeviceProtocol::ModeRequest &request);
    bool SpeaksVersion2() const {
        return settings_.protocol == SimulatedDeviceSettings::Protocol::Brenvik;
    }
    DeviceProtocol::Status Counters() const { return counters_; }
    // What STORE (gadget zero: its control write) left for the read-back.
    std::vector<UCHAR> &StoredBytes() { return stored_; }
    // Counts a read-back: whether it is the one Fault::ReadBackBad spoils.
    bool SpoilsThisReadBack() {
        return Fire(ExchangeStage::ReadBack, readBacks_++) ==
               SimulatedDeviceSettings::Fault::ReadBackBad;
    }
    bool IsGadgetZero() const {
        return settings_.protocol == SimulatedDeviceSettings::Protocol::Zero;
    }
    SimulatedDeviceSettings::MicrosoftOs MicrosoftOs() const { return settings_.microsoftOs; }

    // A command taken: the reply it asks for, owed from `availableAt` on.
    struct Reply {
        ULONG remaining;
        TimePoint availableAt;
        bool answered; // a silent device never sends it
        bool corrupt;
        unsigned long exchange;
        // A classic reply always ends with a short or zero-length packet; a version 2 one does
        // with the ZLP only when it asks for it.
        bool classic = true;
        bool zeroLengthPacket = false;
        bool echo = false;       // a loopback's: the data is echoes_.front()
        bool zeroSource = false; // a gadget-zero source's request of kZeroRequestLength bytes
    };
    // What one read took from the device, so that GiveBack can return it.
    struct Taken {
        bool reply = false; // false: it took nothing (a halted endpoint failed it)
        unsigned attachment = 0;
        unsigned generation = 0; // a reset since makes it nothing to give back
        std::vector<UCHAR> echo; // a finished loopback reply's data
        Reply before{};          // the oldest reply owed, as it was before the read
        TimePoint lastReplyStart{};
        bool finished = false; // the read took the last of it
        ULONG delivered = 0;
        SimulatedDeviceSettings::Fault fired = SimulatedDeviceSettings::Fault::None;
    };
    // How a read ends: when, with which error (ERROR_SUCCESS or ERROR_GEN_FAILURE), how many
    // bytes it moved, and what it took.
    struct ReadEnd {
        TimePoint at;
        DWORD error;
        ULONG moved;
        Taken taken;
    };
    // Answers a read of up to `length` bytes into `buffer`, submitted at `submittedAt` and timed
    // out at `deadline`, with the oldest reply owed (or what is left of it), its time taken on
    // `bus`. A halted endpoint fails it, and so does a reply that stalls now. Once a reply has
    // gone out in full, an Unplug due then is to happen at this read's end. Returns nothing, and
    // changes nothing, while no reply is ready to go out before `deadline`: the read waits (for a
    // later command, or its time-out), and a reply that comes later is left to a later read.
    std::optional<ReadEnd> AnswerRead(TimePoint submittedAt, TimePoint deadline, PUCHAR buffer,
                                      ULONG length, BusSchedule &bus);
    // Undoes what a read took, for a read ended before its reply went through (aborted, or its
    // handle freed): the device owes that reply again, from the same place in the stream, and a
    // fault that the read set off is to fire again. Reads are given back latest first. Nothing
    // for a read of an earlier attachment.
    void GiveBack(const Taken &taken);

    // When the device leaves the bus, once that is decided (Unplug); transfers that would end
    // later end then, with ERROR_DEVICE_NOT_CONNECTED.
    std::optional<TimePoint> LeavesBusAt() const { return unplugAt_; }
    // A dropped device cannot be opened until a second after it left.
    bool AbsentAt(TimePoint now) const { return absentUntil_ && now < *absentUntil_; }
    // Once `now` has reached that time, takes the device off the bus and at once plugs it in
    // again, as a new attachment: its stream starts at 0 again, nothing is owed. Returns whether
    // it did.
    bool LeaveBusIfDue(TimePoint now) {
        if (!unplugAt_ || now < *unplugAt_) {
            return false;
        }
        LeaveBus();
        return true;
    }

  private:
    void LeaveBus();
    // Owes the reply of a command asking for `asked` bytes, with the faults of the commands.
    Reply &Owe(ULONG asked, TimePoint takenAt);
    // TakeCommand in a version 2 mode.
    void TakeModeWrite(const UCHAR *data, ULONG length, TimePoint takenAt);
    // Checks an OUT transfer against the stream and counts it.
    void Sink(const UCHAR *data, ULONG length, bool seesBadWord);
    // Protocol::Zero's sink.
    void ZeroSink(const UCHAR *data, ULONG length);
    USHORT PacketSize() const;
    // The fault that fires at `stage` of `exchange`, marked as fired; Fault::None when none does.
    SimulatedDeviceSettings::Fault Fire(ExchangeStage stage, unsigned long exchange);

    SimulatedDeviceSettings settings_;
    unsigned attachment_ = 0;
    std::deque<Reply> owed_;
    unsigned long commands_ = 0; // taken since the process started
    unsigned long repliesSent_ = 0;
    bool faultFired_ = false;
    bool silent_ = false;
    bool inStalled_ = false;
    bool outHalted_ = false;
    TimePoint stalledAt_{};
    TimePoint lastReplyStart_{}; // when the last reply taken started to go out
    std::optional<TimePoint> unplugAt_;
    std::optional<TimePoint> absentUntil_;
    uint32_t streamOffset_ = 0;
    DeviceProtocol::ModeRequest mode_;
    DeviceProtocol::Status counters_;
    unsigned generation_ = 0;
    unsigned long modeTransfers_ = 0;
    std::deque<std::vector<UCHAR>> echoes_;
    std::vector<UCHAR> stored_;
    unsigned long readBacks_ = 0;
    std::vector<UCHAR> expected_; // the sink's stream, kept so that checks allocate nothing
};

} // namespace Simulated
