#include "device.h"

#include "device_protocol.h"

#include <algorithm>

namespace Simulated {

using Fault = SimulatedDeviceSettings::Fault;

ExchangeStage StageOf(Fault fault) {
    switch (fault) {
    case Fault::Silent:
    case Fault::Short:
    case Fault::Corrupt:
    case Fault::Late:
        return ExchangeStage::CommandTaken;
    case Fault::Stall:
        return ExchangeStage::ReplyStarts;
    case Fault::None:
    case Fault::Unplug:
        break;
    }
    return ExchangeStage::Begins;
}

Fault FaultFiring(const SimulatedDeviceSettings &settings, bool fired, ExchangeStage stage,
                  unsigned long exchange) {
    if (settings.fault == Fault::None || fired || StageOf(settings.fault) != stage ||
        exchange < settings.faultAfterExchanges) {
        return Fault::None;
    }
    return settings.fault;
}

void FillStream(PUCHAR buffer, ULONG length, uint32_t offset) {
    DeviceProtocol::FillStream(buffer, length, offset);
}

Device::Device(const SimulatedDeviceSettings &settings) : settings_(settings) {}

Fault Device::Fire(ExchangeStage stage, unsigned long exchange) {
    const Fault fault = FaultFiring(settings_, faultFired_, stage, exchange);
    if (fault != Fault::None) {
        faultFired_ = true;
    }
    return fault;
}

void Device::Open() {
    silent_ = false;
    owed_.erase(std::remove_if(owed_.begin(), owed_.end(),
                               [](const Reply &reply) { return !reply.answered; }),
                owed_.end());
}

// The device drops off the bus once its N-th reply has gone out (see AnswerRead); N = 0 takes it
// off at the first transfer.
void Device::TransferStarts(TimePoint now) {
    if (!unplugAt_ && Fire(ExchangeStage::Begins, repliesSent_) == Fault::Unplug) {
        unplugAt_ = now;
    }
}

void Device::TakeCommand(const UCHAR *command, ULONG length, TimePoint takenAt) {
    // The device reads whole 64-byte commands; byte 1 asks for the reply length.
    if (length < 2) {
        return;
    }
    const ULONG asked = ULONG(command[1]) * 256;
    const unsigned long exchange = commands_++;
    const Fault fault = Fire(ExchangeStage::CommandTaken, exchange);
    if (fault == Fault::Silent) {
        silent_ = true;
    }
    Reply reply{asked, takenAt, !silent_, false, exchange};
    if (fault == Fault::Short) {
        reply.remaining -= std::min<ULONG>(reply.remaining, 256);
    }
    if (fault == Fault::Corrupt) {
        reply.corrupt = true;
    }
    if (fault == Fault::Late) {
        reply.availableAt += std::chrono::milliseconds(settings_.faultDelayMs);
    }
    owed_.push_back(reply);
}

std::optional<Device::ReadEnd> Device::AnswerRead(TimePoint submittedAt, TimePoint deadline,
                                                  PUCHAR buffer, ULONG length, BusSchedule &bus) {
    if (inStalled_) {
        return ReadEnd{std::max(submittedAt, stalledAt_), ERROR_GEN_FAILURE, 0, Taken{}};
    }
    if (owed_.empty() || !owed_.front().answered) {
        return std::nullopt;
    }
    Reply &reply = owed_.front();
    // Replies go out in order: one behind a late one waits for it, also without bus timing.
    const TimePoint ready = std::max({submittedAt, reply.availableAt, lastReplyStart_});
    if (ready >= deadline) {
        return std::nullopt;
    }
    Taken taken;
    taken.reply = true;
    taken.attachment = attachment_;
    taken.before = reply;
    taken.lastReplyStart = lastReplyStart_;
    lastReplyStart_ = ready;
    if (Fire(ExchangeStage::ReplyStarts, reply.exchange) == Fault::Stall) {
        inStalled_ = true;
        stalledAt_ = ready;
        owed_.pop_front();
        taken.finished = true;
        taken.fired = Fault::Stall;
        return ReadEnd{ready, ERROR_GEN_FAILURE, 0, taken};
    }
    const ULONG delivered = std::min(reply.remaining, length);
    FillStream(buffer, delivered, streamOffset_);
    if (reply.corrupt && delivered >= 4) {
        buffer[(delivered / 2) & ~ULONG(3)] ^= 0xFF;
        reply.corrupt = false;
    }
    streamOffset_ += delivered;
    reply.remaining -= delivered;
    taken.delivered = delivered;
    const TimePoint end = bus.Occupy(ready, submittedAt, bus.ReadPackets(delivered));
    if (reply.remaining == 0) {
        owed_.pop_front();
        ++repliesSent_;
        taken.finished = true;
        if (!unplugAt_ && Fire(ExchangeStage::Begins, repliesSent_) == Fault::Unplug) {
            unplugAt_ = end;
            taken.fired = Fault::Unplug;
        }
    }
    return ReadEnd{end, ERROR_SUCCESS, delivered, taken};
}

void Device::GiveBack(const Taken &taken) {
    if (!taken.reply || taken.attachment != attachment_) {
        return;
    }
    if (taken.fired != Fault::None) {
        faultFired_ = false;
    }
    if (taken.fired == Fault::Stall) {
        inStalled_ = false;
    } else if (taken.finished) {
        --repliesSent_;
    }
    if (taken.fired == Fault::Unplug) {
        unplugAt_.reset();
    }
    if (taken.finished) {
        owed_.push_front(taken.before);
    } else {
        owed_.front() = taken.before;
    }
    streamOffset_ -= taken.delivered;
    lastReplyStart_ = taken.lastReplyStart;
}

void Device::LeaveBus() {
    unplugAt_.reset();
    ++attachment_;
    owed_.clear();
    streamOffset_ = 0;
}

} // namespace Simulated
