// The smallest queued host of each direction, the yardstick of brenvik-cli --mode: N transfers of
// SIZE bytes with Q in flight through libusb's asynchronous API on the calling thread, each
// resubmitted from its completion callback. in reads, out writes the reference stream (gadget
// zero: its mod63 pattern), loopback writes and reads back; slots are reused in transfer order.
// A protocol version 2 device is put in the mode first (MODE, then STATUS) and reset after;
// --zero asks a gadget-zero device nothing. Nothing is checked: the device's sink does that.
#include "loop_common.h"

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static const char PROGRAM[] = "minimal_libusb_mode_loop";

enum mode { MODE_IN = 2, MODE_OUT = 3, MODE_LOOPBACK = 4 };

struct run;

struct slot {
    struct run *run;
    struct libusb_transfer *out;
    struct libusb_transfer *in;
    bool out_pending;
    bool in_pending;
};

struct run {
    enum mode mode;
    bool zero;
    unsigned size;
    unsigned queue;
    unsigned long count;
    uint16_t packet;
    struct slot *slots;
    unsigned long submitted;
    unsigned long done;
    unsigned in_flight;
    int completed;
    struct timespec end;
    int error;
    unsigned long long moved; // the mode's direction: received, or sent for out
};

// Whole little-endian words where the transfer starts on one, each one store, as the fastest host
// would write them: a yardstick that fills byte by byte flatters whatever it is held against.
static void fill_stream(uint8_t *buffer, unsigned length, unsigned long long offset) {
    unsigned i = 0;
    if (offset % 4 == 0) {
        for (; i + 4 <= length; i += 4) {
            uint32_t word = (uint32_t)(offset + i);
            buffer[i] = (uint8_t)word;
            buffer[i + 1] = (uint8_t)(word >> 8);
            buffer[i + 2] = (uint8_t)(word >> 16);
            buffer[i + 3] = (uint8_t)(word >> 24);
        }
    }
    for (; i < length; ++i) {
        unsigned long long position = offset + i;
        buffer[i] = (uint8_t)(((uint32_t)position & ~3u) >> (8 * (position & 3)));
    }
}

static void fail(struct run *run, int error) {
    if (run->error != 0)
        return;
    run->error = error;
    for (unsigned i = 0; i < run->queue; ++i) {
        if (run->slots[i].out_pending)
            libusb_cancel_transfer(run->slots[i].out);
        if (run->slots[i].in_pending)
            libusb_cancel_transfer(run->slots[i].in);
    }
}

static void submit(struct run *run, struct libusb_transfer *transfer, bool *pending) {
    int rc = libusb_submit_transfer(transfer);
    if (rc != 0) {
        fail(run, rc);
        return;
    }
    *pending = true;
    ++run->in_flight;
}

static void submit_slot(struct run *run, struct slot *slot) {
    if (run->mode != MODE_IN) {
        if (!run->zero)
            fill_stream(slot->out->buffer, run->size,
                        (unsigned long long)run->submitted * run->size);
        submit(run, slot->out, &slot->out_pending);
    }
    if (run->mode != MODE_OUT && run->error == 0)
        submit(run, slot->in, &slot->in_pending);
    ++run->submitted;
}

static void take_done(struct run *run) {
    while (run->error == 0 && run->done < run->submitted) {
        struct slot *slot = &run->slots[run->done % run->queue];
        if (slot->out_pending || slot->in_pending)
            return;
        run->moved +=
            (unsigned)(run->mode == MODE_OUT ? slot->out->actual_length : slot->in->actual_length);
        ++run->done;
        if (run->submitted < run->count)
            submit_slot(run, slot);
    }
}

static void LIBUSB_CALL transfer_done(struct libusb_transfer *transfer) {
    struct slot *slot = transfer->user_data;
    struct run *run = slot->run;
    *(transfer == slot->out ? &slot->out_pending : &slot->in_pending) = false;
    if (transfer->status != LIBUSB_TRANSFER_COMPLETED)
        fail(run, transfer->status == LIBUSB_TRANSFER_STALL ? LIBUSB_ERROR_PIPE : LIBUSB_ERROR_IO);
    else
        take_done(run);
    if (--run->in_flight == 0) {
        clock_gettime(CLOCK_MONOTONIC, &run->end);
        run->completed = 1;
    }
}

static bool allocate_slots(struct run *run, const struct loop_device *device, unsigned timeout) {
    run->slots = calloc(run->queue, sizeof *run->slots);
    if (run->slots == NULL)
        return false;
    unsigned read_size = (run->size + run->packet - 1) / run->packet * run->packet;
    for (unsigned i = 0; i < run->queue; ++i) {
        struct slot *slot = &run->slots[i];
        slot->run = run;
        slot->out = libusb_alloc_transfer(0);
        slot->in = libusb_alloc_transfer(0);
        uint8_t *out = malloc(run->size);
        uint8_t *in = malloc(read_size);
        if (slot->out == NULL || slot->in == NULL || out == NULL || in == NULL) {
            free(out);
            free(in);
            return false;
        }
        for (unsigned byte = 0; run->zero && byte < run->size; ++byte)
            out[byte] = (uint8_t)(byte % run->packet % 63);
        libusb_fill_bulk_transfer(slot->out, device->handle, device->out, out, (int)run->size,
                                  transfer_done, slot, timeout);
        libusb_fill_bulk_transfer(slot->in, device->handle, device->in, in, (int)read_size,
                                  transfer_done, slot, timeout);
        slot->out->flags = LIBUSB_TRANSFER_FREE_BUFFER;
        slot->in->flags = LIBUSB_TRANSFER_FREE_BUFFER;
    }
    return true;
}

static void free_slots(struct run *run) {
    for (unsigned i = 0; run->slots != NULL && i < run->queue; ++i) {
        libusb_free_transfer(run->slots[i].out);
        libusb_free_transfer(run->slots[i].in);
    }
    free(run->slots);
}

// MODE, then STATUS, which the device answers once it is in the mode.
static bool enter_mode(const struct loop_device *device, const struct run *run) {
    uint8_t record[8] = {(uint8_t)run->mode};
    uint32_t length = run->size;
    memcpy(record + 4, &length, 4); // little-endian hosts only, as the guest is
    uint8_t status[48];
    return libusb_control_transfer(device->handle, 0x41, 0xB3, 0, 0, record, 8, 1000) == 8 &&
           libusb_control_transfer(device->handle, 0xC1, 0xB1, 0, 0, status, 48, 1000) == 48 &&
           status[2] == run->mode;
}

static _Noreturn void usage(void) {
    fprintf(stderr, "Usage: %s in|out|loopback VID:PID SIZE QUEUE COUNT [zero]\n", PROGRAM);
    exit(EXIT_USAGE);
}

int main(int argc, char **argv) {
    if (argc != 6 && !(argc == 7 && strcmp(argv[6], "zero") == 0))
        usage();
    struct run run = {.zero = argc == 7};
    if (strcmp(argv[1], "in") == 0)
        run.mode = MODE_IN;
    else if (strcmp(argv[1], "out") == 0)
        run.mode = MODE_OUT;
    else if (strcmp(argv[1], "loopback") == 0)
        run.mode = MODE_LOOPBACK;
    else
        usage();
    struct loop_options options = {.timeout_ms = 1000};
    unsigned vid = 0, pid = 0;
    if (sscanf(argv[2], "%x:%x", &vid, &pid) != 2)
        usage();
    options.vid = (uint16_t)vid;
    options.pid = (uint16_t)pid;
    run.size = (unsigned)strtoul(argv[3], NULL, 10);
    run.queue = (unsigned)strtoul(argv[4], NULL, 10);
    run.count = strtoul(argv[5], NULL, 10);
    if (run.size == 0 || run.queue == 0 || run.queue > MAX_QUEUE || run.count == 0)
        usage();
    options.size = run.size;
    struct loop_device device;
    int status = loop_open(PROGRAM, &options, &device);
    if (status != 0)
        return status;
    run.packet = device.in_max_packet != 0 ? device.in_max_packet : 512;
    if (!allocate_slots(&run, &device, options.timeout_ms) ||
        (!run.zero && !enter_mode(&device, &run))) {
        fprintf(stderr, "%s: cannot set up the run\n", PROGRAM);
        free_slots(&run);
        loop_close(&device);
        return EXIT_TRANSFER_FAILED;
    }

    struct timespec start;
    struct timespec cpu_start;
    struct timespec cpu_end;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu_start);
    clock_gettime(CLOCK_MONOTONIC, &start);
    run.end = start;
    for (unsigned i = 0; i < run.queue && run.submitted < run.count && run.error == 0; ++i)
        submit_slot(&run, &run.slots[i]);
    while (run.in_flight > 0) {
        struct timeval patience = {1, 0};
        int rc = libusb_handle_events_timeout_completed(NULL, &patience, &run.completed);
        if (rc != 0 && rc != LIBUSB_ERROR_INTERRUPTED)
            fail(&run, rc);
    }

    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu_end);

    status =
        loop_finish(PROGRAM, &options, run.done, run.moved, loop_seconds_between(&start, &run.end),
                    loop_seconds_between(&cpu_start, &cpu_end), run.error, EXIT_SUCCESS);
    if (!run.zero)
        libusb_control_transfer(device.handle, 0x41, 0xB2, 0, 0, NULL, 0, 1000);
    free_slots(&run);
    loop_close(&device);
    return status;
}
