#include "device.h"

#include "device_protocol.h"

#include <algorithm>

namespace Simulated {

using Fault = SimulatedDeviceSettings::Fault;

bool LeavesTheBus(Fault fault) {
    return fault == Fault::Unplug || fault == Fault::Drop;
}

ExchangeStage StageOf(Fault fault) {
    switch (fault) {
    case Fault::Silent:
    case Fault::Short:
    case Fault::Corrupt:
    case Fault::Late:
    case Fault::Pause:
        return ExchangeStage::CommandTaken;
    case Fault::Stall:
        return ExchangeStage::ReplyStarts;
    case Fault::SinkBad:
    case Fault::LoopbackDrop:
        return ExchangeStage::TransferTaken;
    case Fault::ReadBackBad:
        return ExchangeStage::ReadBack;
    case Fault::None:
    case Fault::Unplug:
    case Fault::Drop:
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
    if (!unplugAt_ && LeavesTheBus(Fire(ExchangeStage::Begins, repliesSent_))) {
        unplugAt_ = now;
    }
}

void Device::TakeCommand(const UCHAR *command, ULONG length, TimePoint takenAt) {
    // The device reads whole 64-byte commands; byte 1 asks for the reply length.
    if (IsGadgetZero()) {
        ZeroSink(command, length);
        return;
    }
    if (mode_.mode != DeviceProtocol::Mode::Classic) {
        TakeModeWrite(command, length, takenAt);
        return;
    }
    if (length < 2) {
        return;
    }
    Owe(ULONG(command[1]) * 256, takenAt);
}

Device::Reply &Device::Owe(ULONG asked, TimePoint takenAt) {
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
    if (fault == Fault::Late || fault == Fault::Pause) {
        reply.availableAt += std::chrono::milliseconds(settings_.faultDelayMs);
    }
    owed_.push_back(reply);
    return owed_.back();
}

void Device::TakeModeWrite(const UCHAR *data, ULONG length, TimePoint takenAt) {
    using DeviceProtocol::Mode;
    switch (mode_.mode) {
    case Mode::Reply: {
        DeviceProtocol::ReplyCommand command;
        // Firmware drops what it cannot read; the host then times out on its reply.
        if (DeviceProtocol::DecodeReplyCommand(data, length, &command)) {
            Reply &reply = Owe(command.length, takenAt);
            reply.classic = false;
            reply.zeroLengthPacket = command.zeroLengthPacket;
        }
        return;
    }
    case Mode::Out:
        Sink(data, length, Fire(ExchangeStage::TransferTaken, modeTransfers_++) == Fault::SinkBad);
        return;
    case Mode::Loopback: {
        const bool drops =
            Fire(ExchangeStage::TransferTaken, modeTransfers_++) == Fault::LoopbackDrop;
        std::vector<UCHAR> echo(data, data + length);
        if (drops && !echo.empty()) {
            echo.erase(echo.begin() + echo.size() / 2);
        }
        counters_.bytesSunk += length;
        Reply reply{ULONG(echo.size()), takenAt, true, false, 0};
        reply.classic = false;
        reply.zeroLengthPacket = mode_.zeroLengthPacket;
        reply.echo = true;
        echoes_.push_back(std::move(echo));
        owed_.push_back(reply);
        return;
    }
    case Mode::In:
    case Mode::Classic:
        return;
    }
}

void Device::Sink(const UCHAR *data, ULONG length, bool seesBadWord) {
    expected_.resize(length);
    const uint64_t start = counters_.bytesSunk;
    FillStream(expected_.data(), length, uint32_t(start));
    if (seesBadWord && length != 0) {
        expected_[length / 2] ^= 0xFF;
    }
    counters_.bytesSunk += length;
    if (std::equal(data, data + length, expected_.begin())) {
        return;
    }
    uint64_t lastBadWord = ~uint64_t(0);
    for (ULONG index = 0; index < length; ++index) {
        const uint64_t word = (start + index) & ~uint64_t(3);
        if (data[index] == expected_[index] || word == lastBadWord) {
            continue;
        }
        if (counters_.badWords++ == 0) {
            counters_.firstBadOffset = word;
        }
        lastBadWord = word;
    }
}

USHORT Device::PacketSize() const {
    switch (settings_.speed) {
    case SimulatedDeviceSettings::Speed::Low:
        return 8;
    case SimulatedDeviceSettings::Speed::Full:
        return 64;
    case SimulatedDeviceSettings::Speed::High:
        break;
    case SimulatedDeviceSettings::Speed::Super:
        return 1024;
    }
    return 512;
}

// Each request starts on a packet boundary, so byte i of a transfer is (i % packet) % 63.
void Device::ZeroSink(const UCHAR *data, ULONG length) {
    const bool seesBadByte =
        Fire(ExchangeStage::TransferTaken, modeTransfers_++) == Fault::SinkBad && length != 0;
    const USHORT packet = PacketSize();
    for (ULONG index = 0; index < length; ++index) {
        const UCHAR expected = UCHAR(index % packet % 63);
        if (data[index] != expected || (seesBadByte && index == length / 2)) {
            HaltOut();
            return;
        }
    }
}

void Device::SetMode(const DeviceProtocol::ModeRequest &request) {
    mode_ = request;
    counters_ = DeviceProtocol::Status{};
    counters_.mode = request.mode;
    owed_.clear();
    echoes_.clear();
    streamOffset_ = 0;
    modeTransfers_ = 0;
    ++generation_;
}

std::optional<Device::ReadEnd> Device::AnswerRead(TimePoint submittedAt, TimePoint deadline,
                                                  PUCHAR buffer, ULONG length, BusSchedule &bus) {
    if (inStalled_) {
        return ReadEnd{std::max(submittedAt, stalledAt_), ERROR_GEN_FAILURE, 0, Taken{}};
    }
    constexpr ULONG kZeroRequestLength = 4096;
    if (owed_.empty() && IsGadgetZero()) {
        Reply next{kZeroRequestLength, submittedAt, true, false, 0};
        next.classic = false;
        next.zeroSource = true;
        owed_.push_back(next);
    }
    if (owed_.empty() && mode_.mode == DeviceProtocol::Mode::In) {
        // A source always has its next transfer ready.
        Reply next{mode_.transferLength, submittedAt, true, false, 0};
        next.classic = false;
        next.zeroLengthPacket = mode_.zeroLengthPacket;
        owed_.push_back(next);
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
    taken.generation = generation_;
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
    if (reply.echo) {
        const std::vector<UCHAR> &echo = echoes_.front();
        std::copy_n(echo.begin() + (echo.size() - reply.remaining), delivered, buffer);
    } else if (reply.zeroSource) {
        const ULONG start = kZeroRequestLength - reply.remaining;
        const USHORT packet = PacketSize();
        for (ULONG index = 0; index < delivered; ++index) {
            buffer[index] = UCHAR((start + index) % packet % 63);
        }
    } else {
        FillStream(buffer, delivered, streamOffset_);
        streamOffset_ += delivered;
    }
    if (reply.corrupt && delivered >= 4) {
        buffer[(delivered / 2) & ~ULONG(3)] ^= 0xFF;
        reply.corrupt = false;
    }
    reply.remaining -= delivered;
    counters_.bytesSourced += delivered;
    taken.delivered = delivered;
    ULONG packets = bus.ReadPackets(delivered);
    if (!reply.classic) {
        const ULONG size = bus.MaxPacketSize();
        const bool closes = reply.remaining == 0 && delivered % size == 0 &&
                            (reply.zeroLengthPacket || delivered == 0);
        packets = delivered / size + (delivered % size != 0 ? 1 : 0) + (closes ? 1 : 0);
    }
    const TimePoint end = bus.Occupy(BusDirection::In, ready, submittedAt, packets);
    if (reply.remaining == 0) {
        if (reply.echo) {
            taken.echo = std::move(echoes_.front());
            echoes_.pop_front();
        }
        owed_.pop_front();
        ++repliesSent_;
        taken.finished = true;
        const Fault fired = unplugAt_ ? Fault::None : Fire(ExchangeStage::Begins, repliesSent_);
        if (LeavesTheBus(fired)) {
            unplugAt_ = end;
            taken.fired = fired;
        }
    }
    return ReadEnd{end, ERROR_SUCCESS, delivered, taken};
}

void Device::GiveBack(const Taken &taken) {
    if (!taken.reply || taken.attachment != attachment_ || taken.generation != generation_) {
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
    if (LeavesTheBus(taken.fired)) {
        unplugAt_.reset();
    }
    if (taken.finished) {
        owed_.push_front(taken.before);
    } else {
        owed_.front() = taken.before;
    }
    if (taken.before.echo && taken.finished) {
        echoes_.push_front(taken.echo);
    } else if (!taken.before.echo && !taken.before.zeroSource) {
        streamOffset_ -= taken.delivered;
    }
    counters_.bytesSourced -= taken.delivered;
    lastReplyStart_ = taken.lastReplyStart;
}

void Device::LeaveBus() {
    if (settings_.fault == Fault::Drop) {
        absentUntil_ = *unplugAt_ + kDroppedFor;
    }
    unplugAt_.reset();
    ++attachment_;
    SetMode(DeviceProtocol::ModeRequest{});
}

} // namespace Simulated
