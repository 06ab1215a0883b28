// The smallest queued Brenvik host: N exchanges of a 64-byte command and one 81920-byte read with
// Q exchanges in flight, through libusb's asynchronous API on the calling thread. Each exchange's
// command and reply read are submitted together; replies are taken in the order of the
// exchanges, and a slot is used for exchange k + Q once both transfers of exchange k are back,
// from the completion callback that brings the last of them, as a bare libusb program does.
// It is the yardstick for a host that keeps exchanges queued, as minimal_libusb_loop is for one
// that does not.
#include "loop_common.h"

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static const char PROGRAM[] = "minimal_libusb_async_loop";
static const unsigned DEFAULT_QUEUE = 8;

struct run;

struct slot {
    struct run *run;
    struct libusb_transfer *command;
    struct libusb_transfer *reply;
    unsigned long exchange;
    bool command_pending; // submitted, its callback not run yet
    bool reply_pending;
};

struct run {
    const struct loop_options *options;
    struct slot *slots;
    unsigned long submitted; // exchanges whose transfers went out
    unsigned long taken;     // replies taken, in order
    unsigned in_flight;      // transfers whose callbacks have not run
    int completed;           // set when in_flight reaches 0 after the start
    struct timespec end;     // when the last transfer came back
    int error;               // the first failure, a libusb error code
    int status;
    unsigned long long received;
    struct reply_check check;
};

static int error_of(enum libusb_transfer_status status) {
    switch (status) {
    case LIBUSB_TRANSFER_COMPLETED:
        return 0;
    case LIBUSB_TRANSFER_TIMED_OUT:
        return LIBUSB_ERROR_TIMEOUT;
    case LIBUSB_TRANSFER_STALL:
        return LIBUSB_ERROR_PIPE;
    case LIBUSB_TRANSFER_NO_DEVICE:
        return LIBUSB_ERROR_NO_DEVICE;
    case LIBUSB_TRANSFER_OVERFLOW:
        return LIBUSB_ERROR_OVERFLOW;
    default:
        return LIBUSB_ERROR_IO;
    }
}

static bool failed(const struct run *run) {
    return run->error != 0 || run->status != EXIT_SUCCESS;
}

// After the first failure nothing more is submitted and what is still out is cancelled; the
// cancelled transfers come back through their callbacks.
static void fail(struct run *run, int error, int status) {
    if (failed(run))
        return;
    run->error = error;
    run->status = status;
    for (unsigned i = 0; i < run->options->queue; ++i) {
        if (run->slots[i].command_pending)
            libusb_cancel_transfer(run->slots[i].command);
        if (run->slots[i].reply_pending)
            libusb_cancel_transfer(run->slots[i].reply);
    }
}

static void submit(struct run *run, struct libusb_transfer *transfer, bool *pending) {
    int rc = libusb_submit_transfer(transfer);
    if (rc != 0) {
        fail(run, rc, EXIT_SUCCESS);
        return;
    }
    *pending = true;
    ++run->in_flight;
}

static void submit_exchange(struct run *run, struct slot *slot) {
    slot->exchange = run->submitted++;
    submit(run, slot->command, &slot->command_pending);
    if (!failed(run))
        submit(run, slot->reply, &slot->reply_pending);
}

// Takes the replies that are back, oldest first, and gives their slots to the next exchanges.
static void take_replies(struct run *run) {
    while (!failed(run) && run->taken < run->submitted) {
        struct slot *slot = &run->slots[run->taken % run->options->queue];
        if (slot->command_pending || slot->reply_pending)
            return;
        int length = slot->reply->actual_length;
        if (run->options->check && !loop_check_reply(PROGRAM, &run->check, slot->reply->buffer,
                                                     length, run->options->size, run->taken)) {
            fail(run, 0, EXIT_TRANSFER_FAILED);
            return;
        }
        run->received += (unsigned)length;
        ++run->taken;
        if (run->submitted < run->options->count)
            submit_exchange(run, slot);
    }
}

static void LIBUSB_CALL transfer_done(struct libusb_transfer *transfer) {
    struct slot *slot = transfer->user_data;
    struct run *run = slot->run;
    bool is_command = transfer == slot->command;
    *(is_command ? &slot->command_pending : &slot->reply_pending) = false;
    int error = error_of(transfer->status);
    if (error == 0 && is_command && transfer->actual_length != COMMAND_SIZE)
        error = LIBUSB_ERROR_IO;
    if (error != 0)
        fail(run, error, EXIT_SUCCESS);
    else
        take_replies(run);
    if (--run->in_flight == 0) {
        clock_gettime(CLOCK_MONOTONIC, &run->end);
        run->completed = 1;
    }
}

// Allocates every transfer and buffer up front, so that the timed part only submits and reaps.
static bool allocate_slots(struct run *run, const struct loop_device *device, uint8_t *command) {
    unsigned queue = run->options->queue;
    run->slots = calloc(queue, sizeof *run->slots);
    if (run->slots == NULL)
        return false;
    for (unsigned i = 0; i < queue; ++i) {
        struct slot *slot = &run->slots[i];
        slot->run = run;
        slot->command = libusb_alloc_transfer(0);
        slot->reply = libusb_alloc_transfer(0);
        uint8_t *buffer = malloc(READ_SIZE);
        if (slot->command == NULL || slot->reply == NULL || buffer == NULL) {
            free(buffer);
            return false;
        }
        // All commands are the same and OUT transfers only read their buffer.
        libusb_fill_bulk_transfer(slot->command, device->handle, device->out, command, COMMAND_SIZE,
                                  transfer_done, slot, run->options->timeout_ms);
        libusb_fill_bulk_transfer(slot->reply, device->handle, device->in, buffer, READ_SIZE,
                                  transfer_done, slot, run->options->timeout_ms);
        slot->reply->flags = LIBUSB_TRANSFER_FREE_BUFFER;
    }
    return true;
}

static void free_slots(struct run *run) {
    if (run->slots == NULL)
        return;
    for (unsigned i = 0; i < run->options->queue; ++i) {
        libusb_free_transfer(run->slots[i].command);
        libusb_free_transfer(run->slots[i].reply);
    }
    free(run->slots);
}

int main(int argc, char **argv) {
    struct loop_options options = loop_parse_options(argc, argv, PROGRAM, DEFAULT_QUEUE);
    struct loop_device device;
    int status = loop_open(PROGRAM, &options, &device);
    if (status != 0)
        return status;

    uint8_t command[COMMAND_SIZE] = {0};
    command[1] = (uint8_t)(options.size / REPLY_UNIT);
    struct run run = {.options = &options};
    if (!allocate_slots(&run, &device, command)) {
        fprintf(stderr, "%s: cannot allocate %u transfers\n", PROGRAM, options.queue);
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
    for (unsigned i = 0; i < options.queue && run.submitted < options.count && !failed(&run); ++i)
        submit_exchange(&run, &run.slots[i]);
    while (run.in_flight > 0) {
        // Blocks in poll until a transfer completes; the time-out only bounds a wait that
        // libusb's own transfer time-outs end anyway.
        struct timeval patience = {1, 0};
        int rc = libusb_handle_events_timeout_completed(NULL, &patience, &run.completed);
        if (rc != 0 && rc != LIBUSB_ERROR_INTERRUPTED) {
            fprintf(stderr, "%s: handling events failed: %s\n", PROGRAM, libusb_error_name(rc));
            fail(&run, rc, EXIT_SUCCESS);
        }
    }

    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu_end);

    status = loop_finish(PROGRAM, &options, run.taken, run.received,
                         loop_seconds_between(&start, &run.end),
                         loop_seconds_between(&cpu_start, &cpu_end), run.error, run.status);
    free_slots(&run);
    loop_close(&device);
    return status;
}
