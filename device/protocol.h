// Protocol version 2 as bytes (README.md, "Protocol version 2"): the records of the vendor
// requests, the reply command of mode reply, and the reference stream. Pure functions.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

enum {
    PROTOCOL_VERSION = 2,
    REQUEST_INFO = 0xB0,
    REQUEST_STATUS = 0xB1,
    REQUEST_RESET = 0xB2,
    REQUEST_MODE = 0xB3,
    REQUEST_STORE = 0xB4,
    REQUEST_READ_BACK = 0xB5,
    LARGEST_STORE = 4096,
    REQUESTS_STORE_READ_BACK = 1 << 0,
    VENDOR_IN_TO_INTERFACE = 0xC1,
    VENDOR_OUT_TO_INTERFACE = 0x41,
    INFO_LENGTH = 20,
    MODE_LENGTH = 8,
    STATUS_LENGTH = 48,
    LARGEST_TRANSFER = 4 << 20,
};

enum mode { MODE_CLASSIC, MODE_REPLY, MODE_IN, MODE_OUT, MODE_LOOPBACK, MODE_COUNT };

struct mode_setting {
    enum mode mode;
    bool zero_length_packet;
    uint32_t transfer_length;
};

struct counters {
    uint64_t sourced;
    uint64_t sunk;
    uint64_t first_bad;
    uint64_t bad_words;
    uint64_t overruns;
};

void encode_info(uint16_t queue_depth, uint8_t record[INFO_LENGTH]);
void encode_status(enum mode mode, const struct counters *counters, uint8_t record[STATUS_LENGTH]);
// False for an unknown mode, flag or reserved byte, or a length beyond LARGEST_TRANSFER.
bool decode_mode(const uint8_t *record, size_t length, struct mode_setting *setting);
// The reply command of mode reply: false for one that is not (unknown flags, reserved bytes).
bool decode_reply_command(const uint8_t *command, size_t length, uint32_t *reply_length,
                          bool *zero_length_packet);

// Writes `length` bytes of the stream from byte `offset` on.
void fill_stream(uint8_t *buffer, size_t length, uint64_t offset);
// Counts the 32-bit words of the stream that `data` (from byte `offset` on) gets wrong, keeping
// the first one's offset.
void check_stream(const uint8_t *data, size_t length, uint64_t offset, struct counters *counters);
