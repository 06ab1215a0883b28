// The bulk endpoints' I/O through Linux AIO: command reads stay queued on OUT and replies go out
// on IN without waiting for each other, so that a host with several exchanges in flight gets its
// replies back to back. Completions are signalled on an eventfd, and the time of a late reply on
// a timerfd, for poll() next to ep0.
//
// All calls are made from the one thread that polls; none of them waits for the host.
#pragma once

#include "fault.h"
#include "protocol.h"

#include <linux/aio_abi.h>
#include <stdbool.h>
#include <stdint.h>
#include <time.h>

enum {
    COMMAND_SIZE = 64,
    REPLY_UNIT = 256,
    MAX_REPLY_SIZE = 255 * REPLY_UNIT,
    // Reads queued on OUT whenever a connection is up: commands that a queued host writes ahead
    // land at once, and the device answers them in their order.
    COMMAND_READS_DEFAULT = 48,
    COMMAND_READS_MAX = 96,
    // Replies (and in mode in, the source's transfers) whose writes the kernel may hold at one
    // time, each with a ZLP after it if needed. With the reads, a host may keep 64 exchanges in
    // flight (brenvik-cli's deepest queue) before its commands wait. Both can be made deeper, to
    // show that a benchmark's figures do not depend on them.
    REPLIES_IN_FLIGHT_DEFAULT = 16,
    REPLIES_IN_FLIGHT_MAX = 32,
    // Protocol version 2: IN transfers go out in writes of at most this (a multiple of every
    // packet size), and modes out and loopback keep reads of it queued on OUT: by default four
    // times the deepest queue a benchmark runs, so that the device is not what a host measures.
    CHUNK_SIZE = 65536,
    DATA_READS_DEFAULT = 32,
    DATA_READS_MAX = 64,
    REQUESTS_MAX = COMMAND_READS_MAX + DATA_READS_MAX + 2 * REPLIES_IN_FLIGHT_MAX,
};

// How many requests of each kind the device keeps with the kernel.
struct queue_depths {
    unsigned command_reads;     // 1 to COMMAND_READS_MAX
    unsigned replies_in_flight; // 1 to REPLIES_IN_FLIGHT_MAX
    unsigned data_reads;        // 1 to DATA_READS_MAX
};

struct request {
    struct iocb iocb;
    bool in_kernel; // submitted and its completion not reaped yet
};

struct command_slot {
    struct request read;
    bool received; // completed; `result` waits to be handled in order
    long long result;
    uint8_t data[COMMAND_SIZE];
};

struct reply_slot {
    struct request data;
    struct request zero_length; // after a reply that fills its last packet
    uint8_t bytes[CHUNK_SIZE];
};

struct data_slot {
    struct request read;
    bool received;
    long long result;
    uint8_t bytes[CHUNK_SIZE];
};

struct aio_queue {
    int ep_out;
    int ep_in;
    int event_fd;
    int timer_fd; // readable when a late reply is due
    aio_context_t context;
    struct fault fault;
    unsigned in_kernel; // requests the kernel holds
    struct iocb *to_submit[REQUESTS_MAX];
    unsigned to_submit_count;

    // The connection: serving is false from a disconnect error or a DISABLE until the next ENABLE.
    bool serving;
    unsigned max_packet;
    uint32_t stream_offset;
    long commands_taken; // of this connection, answered or not
    bool silence_logged;
    bool late_armed; // the late reply's time is set (late_until)
    struct timespec late_until;
    unsigned next_command; // slot of the oldest queued read; reads complete in ring order
    unsigned next_reply;   // slot the next reply takes; replies go out in ring order

    // Protocol version 2 (false with --classic: every vendor request is stalled).
    bool version2;
    struct mode_setting mode;
    struct counters counters;
    bool in_open;        // an IN transfer (a reply, a source's transfer) is still being queued
    uint64_t in_left;    // its bytes not queued yet
    uint64_t in_total;   // its length
    bool in_zero_length; // it ends with a ZLP when its length fills its last packet
    uint64_t in_stream;  // the next byte of the stream a version 2 IN transfer sends
    size_t data_read_size;
    long data_taken; // OUT transfers of this mode, for FAULT_SINK_BAD
    unsigned next_data;

    struct command_slot commands[COMMAND_READS_MAX];
    struct reply_slot replies[REPLIES_IN_FLIGHT_MAX];
    struct data_slot data[DATA_READS_MAX];
    struct queue_depths depths; // how many of each array are used
};

// Sets up the AIO context, the eventfd and the timerfd for endpoint files opened with O_NONBLOCK
// (so that a request submitted while the function is disabled fails at once instead of blocking
// the submitter), the IN one also for reading (which is how FunctionFS halts it). Dies on
// failure. The queue lives as long as the process.
void aio_queue_init(struct aio_queue *queue, int ep_out, int ep_in, const struct fault *fault,
                    bool version2, const struct queue_depths *depths);

// MODE and RESET (as mode classic): cancels what the kernel holds (aio_queue_stop), then, if a
// connection was up, serves the mode from the start of the stream with the counters at 0.
void aio_queue_set_mode(struct aio_queue *queue, const struct mode_setting *mode);

// At ENABLE: ends any previous connection (aio_queue_stop), then starts a new one with a fresh
// reply stream and its command reads. Logs and stays stopped if the endpoints are gone again.
void aio_queue_start(struct aio_queue *queue);

// At DISABLE or UNBIND: cancels every request the kernel holds and waits until all have come back,
// so that every slot is free again. Waits only for the kernel, never for the host.
void aio_queue_stop(struct aio_queue *queue);

// When the eventfd or the timerfd is readable: reaps the completions, answers the commands
// received in their order (as the fault says), and queues the reads and replies that follow. Does
// not block.
void aio_queue_complete(struct aio_queue *queue);
