// The faults the reference device can put on, one at a time, as the simulated device does. N is how
// many commands of each connection are answered as usual before the fault: it hits the reply to
// command N + 1 (counted from 1), so silent:N is --silent-after N, and a fault fires once per
// connection (each enumeration starts the count again).
#pragma once

#include <stdbool.h>

enum fault_kind {
    FAULT_NONE,
    FAULT_SHORT,   // that reply is 256 bytes short
    FAULT_CORRUPT, // one 32-bit word of that reply is wrong
    FAULT_STALL,   // the IN endpoint halts instead of that reply, until the host clears it
    FAULT_SILENT,  // that command and all after it are read and never answered
    FAULT_LATE,    // that reply goes out delay_ms late, and the replies behind it wait for it
    // Mode out of protocol version 2, counted in OUT transfers since the mode was set: one byte
    // of transfer N + 1 is taken wrong, so that its word counts as bad.
    FAULT_SINK_BAD,
};

struct fault {
    enum fault_kind kind;
    long after;    // commands answered as usual first
    long delay_ms; // FAULT_LATE only
};

enum {
    FAULT_MAX_AFTER = 1000000000,
    FAULT_MAX_DELAY_MS = 3600000,
};

// Reads "none", "short:N", "corrupt:N", "stall:N", "silent:N", "late:N:MS" or "sink-bad:N". Returns
// false, and leaves `fault` as it was, for anything else.
bool parse_fault(const char *text, struct fault *fault);
