// What the two minimal Brenvik hosts (minimal_libusb_loop, synchronous, and
// minimal_libusb_async_loop, several exchanges in flight) share: the command line, opening the
// device, checking the reply stream and the summary line. None of it runs in their timed loops.
#pragma once

#include <libusb.h>
#include <stdbool.h>
#include <stdint.h>
#include <time.h>

enum {
    COMMAND_SIZE = 64,
    REPLY_UNIT = 256,
    MAX_REPLY_SIZE = 255 * REPLY_UNIT,
    READ_SIZE = 81920,
    MAX_QUEUE = 256,
    EXIT_TRANSFER_FAILED = 1,
    EXIT_NO_DEVICE = 2,
    EXIT_TIMED_OUT = 3,
    EXIT_USAGE = 64,
};

struct loop_options {
    uint16_t vid;
    uint16_t pid;
    unsigned size;
    unsigned long count;
    unsigned timeout_ms;
    bool check;
    unsigned queue; // exchanges in flight; 0 for the synchronous loop, which has no --queue
};

// Parses the command line of `program`; a non-zero `queue_default` adds --queue. Exits with 0
// after --help and with EXIT_USAGE on a bad command line.
struct loop_options loop_parse_options(int argc, char **argv, const char *program,
                                       unsigned queue_default);

struct loop_device {
    libusb_device_handle *handle;
    uint8_t in;
    uint8_t out;
    uint16_t in_max_packet;
};

// Initialises libusb's default context, opens the device and claims interface 0, then names the
// device and its endpoints on standard error. Returns 0, or EXIT_NO_DEVICE with nothing left open.
int loop_open(const char *program, const struct loop_options *options, struct loop_device *device);

// Gives back interface 0, closes the device and ends the libusb context.
void loop_close(struct loop_device *device);

// The device's replies form one stream of little-endian 32-bit words, each holding its own byte
// offset in the stream. The first word received sets where this run joined the stream.
struct reply_check {
    uint32_t next_offset;
    bool started;
};

// Returns false, and says why on standard error, when the reply has the wrong length or breaks
// the stream.
bool loop_check_reply(const char *program, struct reply_check *check, const uint8_t *data,
                      int length, unsigned expected_length, unsigned long exchange);

double loop_seconds_between(const struct timespec *start, const struct timespec *end);

// Reports a failed transfer (`error`, a libusb error code, 0 if none) or a byte count that does
// not add up, prints the summary line on standard output (with `cpu_seconds`, the process's CPU
// time in the timed loop) and returns the exit status: `status` if it is a failure already, else
// one that follows from the rest.
int loop_finish(const char *program, const struct loop_options *options, unsigned long exchanges,
                unsigned long long received, double seconds, double cpu_seconds, int error,
                int status);
