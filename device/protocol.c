#include "protocol.h"

#include <string.h>

enum { FLAG_ZERO_LENGTH_PACKET = 0x01 };

static void put16(uint8_t *at, uint16_t value) {
    at[0] = value & 0xFF;
    at[1] = value >> 8;
}

// Spelt out rather than a loop: GCC merges these into one store, and fill_stream runs it for
// every word of every IN transfer.
static void put32(uint8_t *at, uint32_t value) {
    at[0] = (uint8_t)value;
    at[1] = (uint8_t)(value >> 8);
    at[2] = (uint8_t)(value >> 16);
    at[3] = (uint8_t)(value >> 24);
}

static void put64(uint8_t *at, uint64_t value) {
    put32(at, (uint32_t)value);
    put32(at + 4, (uint32_t)(value >> 32));
}

static uint32_t get32(const uint8_t *at) {
    return (uint32_t)at[0] | (uint32_t)at[1] << 8 | (uint32_t)at[2] << 16 | (uint32_t)at[3] << 24;
}

static bool all_zero(const uint8_t *from, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        if (from[i] != 0)
            return false;
    }
    return true;
}

void encode_info(uint16_t queue_depth, uint8_t record[INFO_LENGTH]) {
    memset(record, 0, INFO_LENGTH);
    memcpy(record, "BRNV", 4);
    record[4] = PROTOCOL_VERSION;
    record[5] = INFO_LENGTH;
    put16(record + 6, (1u << MODE_COUNT) - 1);
    put32(record + 8, LARGEST_TRANSFER);
    put16(record + 12, queue_depth);
    put16(record + 14, 1); // the offset words
    put32(record + 16, REQUESTS_STORE_READ_BACK);
}

void encode_status(enum mode mode, const struct counters *counters, uint8_t record[STATUS_LENGTH]) {
    memset(record, 0, STATUS_LENGTH);
    record[0] = PROTOCOL_VERSION;
    record[1] = STATUS_LENGTH;
    record[2] = (uint8_t)mode;
    put64(record + 8, counters->sourced);
    put64(record + 16, counters->sunk);
    put64(record + 24, counters->first_bad);
    put64(record + 32, counters->bad_words);
    put64(record + 40, counters->overruns);
}

bool decode_mode(const uint8_t *record, size_t length, struct mode_setting *setting) {
    if (length < MODE_LENGTH || record[0] >= MODE_COUNT ||
        (record[1] & ~FLAG_ZERO_LENGTH_PACKET) != 0 || !all_zero(record + 2, 2))
        return false;
    uint32_t transfer_length = get32(record + 4);
    if (transfer_length > LARGEST_TRANSFER || (record[0] == MODE_IN && transfer_length == 0))
        return false;
    setting->mode = (enum mode)record[0];
    setting->zero_length_packet = (record[1] & FLAG_ZERO_LENGTH_PACKET) != 0;
    setting->transfer_length = transfer_length;
    return true;
}

bool decode_reply_command(const uint8_t *command, size_t length, uint32_t *reply_length,
                          bool *zero_length_packet) {
    if (length != 64 || (command[4] & ~FLAG_ZERO_LENGTH_PACKET) != 0 ||
        !all_zero(command + 5, 59) || get32(command) > LARGEST_TRANSFER)
        return false;
    *reply_length = get32(command);
    *zero_length_packet = (command[4] & FLAG_ZERO_LENGTH_PACKET) != 0;
    return true;
}

static uint8_t stream_byte(uint64_t position) {
    uint32_t word = (uint32_t)position & ~(uint32_t)3;
    return (word >> (8 * (position & 3))) & 0xFF;
}

void fill_stream(uint8_t *buffer, size_t length, uint64_t offset) {
    if (offset % 4 == 0 && length % 4 == 0) {
        for (size_t i = 0; i < length; i += 4)
            put32(buffer + i, (uint32_t)(offset + i));
        return;
    }
    for (size_t i = 0; i < length; ++i)
        buffer[i] = stream_byte(offset + i);
}

void check_stream(const uint8_t *data, size_t length, uint64_t offset, struct counters *counters) {
    uint64_t last_bad = UINT64_MAX;
    size_t i = 0;
    // Whole words first, while both are aligned: the common case of a clean transfer.
    for (; offset % 4 == 0 && i + 4 <= length; i += 4) {
        if (get32(data + i) == (uint32_t)(offset + i))
            continue;
        if (counters->bad_words++ == 0)
            counters->first_bad = offset + i;
        last_bad = offset + i;
    }
    for (; i < length; ++i) {
        uint64_t word = (offset + i) & ~(uint64_t)3;
        if (data[i] == stream_byte(offset + i) || word == last_bad)
            continue;
        if (counters->bad_words++ == 0)
            counters->first_bad = word;
        last_bad = word;
    }
}
