// Protocol version 2 as the reference device reads and writes it: the same bytes as the host's
// encoding (tests/platform/test_device_protocol.cpp), the records it must not act on, and the
// sink's count of bad words.
#include "protocol.h"

#include <stdio.h>
#include <string.h>

static int failed = 0;

static void expect(bool condition, const char *what) {
    if (!condition) {
        ++failed;
        printf("FAIL %s\n", what);
    }
}

static void records(void) {
    static const uint8_t info[INFO_LENGTH] = {'B',  'R', 'N', 'V', 2, 20, 0x1F, 0, 0, 0,
                                              0x40, 0,   16,  0,   1, 0,  1,    0, 0, 0};
    uint8_t encoded[INFO_LENGTH];
    encode_info(16, encoded);
    expect(memcmp(encoded, info, sizeof info) == 0, "the info record");

    struct counters counters = {.sunk = 0x0102030405, .first_bad = 0x40, .bad_words = 1};
    uint8_t status[STATUS_LENGTH];
    encode_status(MODE_OUT, &counters, status);
    expect(status[0] == 2 && status[1] == 48 && status[2] == 3 && status[16] == 5 &&
               status[20] == 1 && status[24] == 0x40 && status[32] == 1,
           "the status record");
}

static void mode_records(void) {
    static const struct {
        const char *what;
        uint8_t record[MODE_LENGTH];
        bool taken;
    } cases[] = {
        {"loopback with ZLP", {4, 1, 0, 0, 0x00, 0xFF, 0x01, 0}, true},
        {"out", {3, 0, 0, 0, 0x00, 0x10, 0, 0}, true},
        {"unknown mode", {5, 0, 0, 0, 0, 2, 0, 0}, false},
        {"unknown flag", {2, 2, 0, 0, 0, 2, 0, 0}, false},
        {"reserved byte", {2, 0, 1, 0, 0, 2, 0, 0}, false},
        {"a source without a length", {2, 0, 0, 0, 0, 0, 0, 0}, false},
        {"beyond the largest transfer", {2, 0, 0, 0, 1, 0, 0x40, 0}, false},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        struct mode_setting setting = {MODE_CLASSIC, false, 0};
        expect(decode_mode(cases[i].record, MODE_LENGTH, &setting) == cases[i].taken,
               cases[i].what);
    }
    struct mode_setting loopback;
    decode_mode(cases[0].record, MODE_LENGTH, &loopback);
    expect(loopback.mode == MODE_LOOPBACK && loopback.zero_length_packet &&
               loopback.transfer_length == 0x1FF00,
           "the loopback record's fields");

    uint8_t command[64] = {0x01, 0x02, 0, 0, 1};
    uint32_t length = 0;
    bool zero_length = false;
    expect(decode_reply_command(command, 64, &length, &zero_length) && length == 513 && zero_length,
           "a reply command of 513 bytes with ZLP");
    command[63] = 1;
    expect(!decode_reply_command(command, 64, &length, &zero_length), "a reserved byte set");
}

static void sink(void) {
    static uint8_t data[4096];
    const struct {
        const char *what;
        uint64_t offset;
        size_t length;
        int flipped[2]; // bytes made wrong, -1 for none
        uint64_t bad_words;
        uint64_t first_bad;
    } cases[] = {
        {"a clean transfer", 8192, 4096, {-1, -1}, 0, 0},
        {"one bad byte", 8192, 4096, {2048, -1}, 1, 10240},
        {"two bad bytes of one word", 8192, 4096, {2049, 2050}, 1, 10240},
        {"two bad words", 0, 4096, {5, 4095}, 2, 4},
        {"an unaligned clean transfer", 3, 9, {-1, -1}, 0, 0},
        {"an unaligned bad one", 3, 9, {0, -1}, 1, 0},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        fill_stream(data, cases[i].length, cases[i].offset);
        for (int j = 0; j < 2; ++j) {
            if (cases[i].flipped[j] >= 0)
                data[cases[i].flipped[j]] ^= 0xFF;
        }
        struct counters counters = {0};
        check_stream(data, cases[i].length, cases[i].offset, &counters);
        expect(counters.bad_words == cases[i].bad_words &&
                   (cases[i].bad_words == 0 || counters.first_bad == cases[i].first_bad),
               cases[i].what);
    }
}

int main(void) {
    records();
    mode_records();
    sink();
    printf("%s\n", failed == 0 ? "all passed" : "some failed");
    return failed == 0 ? 0 : 1;
}
