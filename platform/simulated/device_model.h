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
    // Late: that reply goes out faultDelayMs late, and the replies behind it wait for it.
    enum class Fault { None, Unplug, Silent, Stall, Short, Corrupt, Late };

    int deviceCount = 1;
    Speed speed = Speed::High;
    Timing timing = Timing::Bus;
    Fault fault = Fault::None;
    unsigned long faultAfterExchanges = 0;
    unsigned long faultDelayMs = 0; // Late only
};

// Reads BRENVIK_SIM_DEVICES, BRENVIK_SIM_SPEED, BRENVIK_SIM_TIMING and BRENVIK_SIM_FAULT.
// Returns false with a message naming the variable and its accepted values on a bad value.
bool ReadSimulatedDeviceSettings(SimulatedDeviceSettings *settings, std::string *error);

std::unique_ptr<UsbBackend> CreateSimulatedBackend(const SimulatedDeviceSettings &settings);

// The device path the simulated backend reports for device `index`.
std::string SimulatedDevicePath(int index);
