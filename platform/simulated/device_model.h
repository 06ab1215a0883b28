// The simulated device: devices of the class kBrenvikInterfaceClassGuid that answer each 64-byte
// command with one reply of byte 1 x 256 bytes, on bulk IN 0x81 and bulk OUT 0x01. The replies
// carry the reference device's data stream: little-endian 32-bit words that each hold their own
// byte offset in the stream, which starts at 0 when the device is plugged in.
#pragma once

#include "backend.h"

#include <memory>
#include <string>

struct SimulatedDeviceSettings {
    enum class Speed { Low, Full, High, Super };
    enum class Timing { Bus, None };
    // Each fires once per process, at the exchange that follows faultAfterExchanges exchanges:
    // Unplug: the device drops off the bus until the next open; Silent: it takes the commands
    // but answers none until the next open; Stall: its IN endpoint halts until the host resets
    // the pipe; Short: that reply is 256 bytes short; Corrupt: one word of that reply is wrong;
    // Late: that reply goes out faultDelayMs late, and the replies behind it wait for it; Pause:
    // the device answers nothing for faultDelayMs, then goes on (on the wire, the same); Drop:
    // as Unplug, but the device can be opened again only a second after it left.
    // In the version 2 modes, counted in OUT transfers since the mode was set: SinkBad: the sink
    // finds one bad word in that transfer; LoopbackDrop: that transfer's echo lacks its middle
    // byte. ReadBackBad: read-back N + 1 (STORE's, or gadget zero's 0x5c) has its first byte
    // inverted, or one byte too many when nothing was stored.
    enum class Fault {
        None,
        Unplug,
        Silent,
        Stall,
        Short,
        Corrupt,
        Late,
        Pause,
        Drop,
        SinkBad,
        LoopbackDrop,
        ReadBackBad
    };
    // Classic: stalls every vendor request, as a device that knows only the 64-byte commands;
    // Brenvik: also speaks version 2 (device_protocol.h), starting in its classic mode; Zero: a
    // gadget-zero SourceSink function with pattern 1 (mod63): its source answers every read from
    // requests of 4096 bytes, its sink takes every write and halts its OUT endpoint at the first
    // byte off the pattern (SinkBad makes one), and it stalls every vendor request but its
    // control write and read (0x5b, 0x5c).
    enum class Protocol { Classic, Brenvik, Zero };
    // Microsoft OS 1.0 descriptors (control.h), whatever the protocol. None: no string 0xEE, so
    // nothing names a vendor code for them; WinUsb: string 0xEE, the extended compat ID giving
    // interface 0 "WINUSB" and its extended properties with the class GUID as
    // DeviceInterfaceGUID; NotWinUsb: as WinUsb, with interface 0's compatible ID empty;
    // OtherGuid: as WinUsb, with another GUID in the properties; NoProperties: as WinUsb, with
    // the properties request stalled.
    enum class MicrosoftOs { None, WinUsb, NotWinUsb, OtherGuid, NoProperties };

    int deviceCount = 1;
    Speed speed = Speed::High;
    Timing timing = Timing::Bus;
    Fault fault = Fault::None;
    unsigned long faultAfterExchanges = 0;
    unsigned long faultDelayMs = 0; // Late and Pause only
    Protocol protocol = Protocol::Classic;
    MicrosoftOs microsoftOs = MicrosoftOs::None;
};

// Reads BRENVIK_SIM_DEVICES, BRENVIK_SIM_SPEED, BRENVIK_SIM_TIMING, BRENVIK_SIM_FAULT and
// BRENVIK_SIM_PROTOCOL.
// Returns false with a message naming the variable and its accepted values on a bad value.
bool ReadSimulatedDeviceSettings(SimulatedDeviceSettings *settings, std::string *error);

std::unique_ptr<UsbBackend> CreateSimulatedBackend(const SimulatedDeviceSettings &settings);

// The device path the simulated backend reports for device `index`.
std::string SimulatedDevicePath(int index);
