#include "device_model.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool ParseCount(const char *text, unsigned long limit, unsigned long *value) {
    if (text == nullptr || *text < '0' || *text > '9') {
        return false;
    }
    char *end = nullptr;
    errno = 0;
    unsigned long parsed = std::strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || parsed > limit) {
        return false;
    }
    *value = parsed;
    return true;
}

std::string Refusal(const char *variable, const char *value, const char *accepted) {
    return std::string(variable) + ": unknown value \"" + value +
           "\"; accepted values: " + accepted;
}

constexpr unsigned long kMaxFaultCount = 1000000000UL;
constexpr unsigned long kMaxFaultDelayMs = 3600000UL;

// late:N:MS and pause:N:MS
bool ReadDelayFault(const char *value, SimulatedDeviceSettings *settings) {
    const bool pause = std::strncmp(value, "pause:", 6) == 0;
    if (!pause && std::strncmp(value, "late:", 5) != 0) {
        return false;
    }
    const std::string counts(value + (pause ? 6 : 5));
    const size_t colon = counts.find(':');
    unsigned long count = 0;
    unsigned long delayMs = 0;
    if (colon == std::string::npos ||
        !ParseCount(counts.substr(0, colon).c_str(), kMaxFaultCount, &count) ||
        !ParseCount(counts.c_str() + colon + 1, kMaxFaultDelayMs, &delayMs)) {
        return false;
    }
    settings->fault =
        pause ? SimulatedDeviceSettings::Fault::Pause : SimulatedDeviceSettings::Fault::Late;
    settings->faultAfterExchanges = count;
    settings->faultDelayMs = delayMs;
    return true;
}

bool ReadFault(const char *value, SimulatedDeviceSettings *settings) {
    if (std::strcmp(value, "none") == 0) {
        settings->fault = SimulatedDeviceSettings::Fault::None;
        return true;
    }
    struct Kind {
        const char *prefix;
        SimulatedDeviceSettings::Fault fault;
    };
    const Kind kinds[] = {{"unplug:", SimulatedDeviceSettings::Fault::Unplug},
                          {"silent:", SimulatedDeviceSettings::Fault::Silent},
                          {"stall:", SimulatedDeviceSettings::Fault::Stall},
                          {"short:", SimulatedDeviceSettings::Fault::Short},
                          {"corrupt:", SimulatedDeviceSettings::Fault::Corrupt},
                          {"drop:", SimulatedDeviceSettings::Fault::Drop},
                          {"sink-bad:", SimulatedDeviceSettings::Fault::SinkBad},
                          {"loopback-drop:", SimulatedDeviceSettings::Fault::LoopbackDrop},
                          {"readback-bad:", SimulatedDeviceSettings::Fault::ReadBackBad}};
    for (const Kind &kind : kinds) {
        size_t prefixLength = std::strlen(kind.prefix);
        if (std::strncmp(value, kind.prefix, prefixLength) == 0) {
            unsigned long count = 0;
            if (!ParseCount(value + prefixLength, kMaxFaultCount, &count)) {
                return false;
            }
            settings->fault = kind.fault;
            settings->faultAfterExchanges = count;
            return true;
        }
    }
    return ReadDelayFault(value, settings);
}

} // namespace

bool ReadSimulatedDeviceSettings(SimulatedDeviceSettings *settings, std::string *error) {
    SimulatedDeviceSettings read;

    if (const char *devices = std::getenv("BRENVIK_SIM_DEVICES")) {
        unsigned long count = 0;
        if (!ParseCount(devices, 16, &count)) {
            *error = Refusal("BRENVIK_SIM_DEVICES", devices, "a number of devices from 0 to 16");
            return false;
        }
        read.deviceCount = int(count);
    }

    if (const char *speed = std::getenv("BRENVIK_SIM_SPEED")) {
        if (std::strcmp(speed, "low") == 0) {
            read.speed = SimulatedDeviceSettings::Speed::Low;
        } else if (std::strcmp(speed, "full") == 0) {
            read.speed = SimulatedDeviceSettings::Speed::Full;
        } else if (std::strcmp(speed, "high") == 0) {
            read.speed = SimulatedDeviceSettings::Speed::High;
        } else if (std::strcmp(speed, "super") == 0) {
            read.speed = SimulatedDeviceSettings::Speed::Super;
        } else {
            *error = Refusal("BRENVIK_SIM_SPEED", speed, "low, full, high, super");
            return false;
        }
    }

    if (const char *timing = std::getenv("BRENVIK_SIM_TIMING")) {
        if (std::strcmp(timing, "bus") == 0) {
            read.timing = SimulatedDeviceSettings::Timing::Bus;
        } else if (std::strcmp(timing, "none") == 0) {
            read.timing = SimulatedDeviceSettings::Timing::None;
        } else {
            *error = Refusal("BRENVIK_SIM_TIMING", timing, "bus, none");
            return false;
        }
    }

    if (const char *fault = std::getenv("BRENVIK_SIM_FAULT")) {
        if (!ReadFault(fault, &read)) {
            const std::string accepted = "none, unplug:N, silent:N, stall:N, short:N, corrupt:N, "
                                         "late:N:MS, pause:N:MS, drop:N (MS at most " +
                                         std::to_string(kMaxFaultDelayMs) +
                                         "), sink-bad:N, loopback-drop:N, readback-bad:N";
            *error = Refusal("BRENVIK_SIM_FAULT", fault, accepted.c_str());
            return false;
        }
    }

    if (const char *protocol = std::getenv("BRENVIK_SIM_PROTOCOL")) {
        if (std::strcmp(protocol, "classic") == 0) {
            read.protocol = SimulatedDeviceSettings::Protocol::Classic;
        } else if (std::strcmp(protocol, "brenvik") == 0) {
            read.protocol = SimulatedDeviceSettings::Protocol::Brenvik;
        } else if (std::strcmp(protocol, "zero") == 0) {
            read.protocol = SimulatedDeviceSettings::Protocol::Zero;
        } else {
            *error = Refusal("BRENVIK_SIM_PROTOCOL", protocol, "classic, brenvik, zero");
            return false;
        }
    }

    *settings = read;
    return true;
}
