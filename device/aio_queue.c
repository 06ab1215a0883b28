#define _GNU_SOURCE

#include "aio_queue.h"

#include "log.h"

#include <errno.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

// What a request's aio_data says about it: its slot, and which request of the slot it is.
enum request_kind { COMMAND_READ, REPLY_DATA, REPLY_ZERO_LENGTH, DATA_READ, REQUEST_KINDS };

// glibc wraps none of the kernel's AIO calls (its aio_* functions are a thread pool).
static long io_setup(unsigned events, aio_context_t *context) {
    return syscall(SYS_io_setup, events, context);
}

static long io_submit(aio_context_t context, long count, struct iocb **iocbs) {
    return syscall(SYS_io_submit, context, count, iocbs);
}

static long io_getevents(aio_context_t context, long min, long max, struct io_event *events,
                         struct timespec *timeout) {
    return syscall(SYS_io_getevents, context, min, max, events, timeout);
}

static long io_cancel(aio_context_t context, struct iocb *iocb, struct io_event *result) {
    return syscall(SYS_io_cancel, context, iocb, result);
}

static bool is_disconnect(long long error) {
    // ESHUTDOWN: the endpoint was disabled under the request; EAGAIN: submitted while disabled
    // (O_NONBLOCK); ECONNRESET: cancelled.
    return error == -ESHUTDOWN || error == -ENODEV || error == -EAGAIN || error == -ECONNRESET;
}

void aio_queue_init(struct aio_queue *queue, int ep_out, int ep_in, const struct fault *fault,
                    bool version2, const struct queue_depths *depths) {
    memset(queue, 0, sizeof *queue);
    queue->version2 = version2;
    queue->depths = *depths;
    queue->ep_out = ep_out;
    queue->ep_in = ep_in;
    queue->fault = *fault;
    queue->event_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (queue->event_fd < 0)
        die("cannot create an eventfd: %s", strerror(errno));
    queue->timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (queue->timer_fd < 0)
        die("cannot create a timerfd: %s", strerror(errno));
    if (io_setup(REQUESTS_MAX, &queue->context) != 0)
        die("cannot set up an AIO context: %s", strerror(errno));
}

static void prepare(struct aio_queue *queue, struct request *request, int fd, uint16_t opcode,
                    void *buffer, size_t size, enum request_kind kind, unsigned slot) {
    memset(&request->iocb, 0, sizeof request->iocb);
    request->iocb.aio_data = (uint64_t)slot * REQUEST_KINDS + kind;
    request->iocb.aio_lio_opcode = opcode;
    request->iocb.aio_fildes = (uint32_t)fd;
    request->iocb.aio_buf = (uint64_t)(uintptr_t)buffer;
    request->iocb.aio_nbytes = size;
    request->iocb.aio_flags = IOCB_FLAG_RESFD;
    request->iocb.aio_resfd = (uint32_t)queue->event_fd;
    request->in_kernel = true;
    queue->to_submit[queue->to_submit_count++] = &request->iocb;
}

static void submit(struct aio_queue *queue) {
    if (queue->to_submit_count == 0)
        return;
    // The context has room for every request there is, and a request that the endpoint refuses
    // fails in its completion, so a short submission is a bug, not a state of the connection.
    long submitted = io_submit(queue->context, queue->to_submit_count, queue->to_submit);
    if (submitted != (long)queue->to_submit_count)
        die("submitting %u requests returned %ld: %s", queue->to_submit_count, submitted,
            submitted < 0 ? strerror(errno) : "short submission");
    queue->in_kernel += queue->to_submit_count;
    queue->to_submit_count = 0;
}

static void queue_read(struct aio_queue *queue, unsigned slot) {
    struct command_slot *command = &queue->commands[slot];
    command->received = false;
    prepare(queue, &command->read, queue->ep_out, IOCB_CMD_PREAD, command->data,
            sizeof command->data, COMMAND_READ, slot);
}

static bool reply_busy(const struct reply_slot *reply) {
    return reply->data.in_kernel || reply->zero_length.in_kernel;
}

static void queue_data_read(struct aio_queue *queue, unsigned slot) {
    struct data_slot *data = &queue->data[slot];
    data->received = false;
    prepare(queue, &data->read, queue->ep_out, IOCB_CMD_PREAD, data->bytes, queue->data_read_size,
            DATA_READ, slot);
}

static void start_in_transfer(struct aio_queue *queue, uint64_t length, bool zero_length) {
    queue->in_open = true;
    queue->in_left = length;
    queue->in_total = length;
    queue->in_zero_length = zero_length;
}

// Queues the writes of the IN transfer in progress while reply slots are free; in mode in, one
// transfer after another for as long as the host reads.
static void pump_in(struct aio_queue *queue) {
    for (;;) {
        if (!queue->in_open) {
            if (queue->mode.mode != MODE_IN)
                return;
            start_in_transfer(queue, queue->mode.transfer_length, queue->mode.zero_length_packet);
        }
        unsigned slot = queue->next_reply;
        struct reply_slot *reply = &queue->replies[slot];
        if (reply_busy(reply))
            return;
        size_t chunk = queue->in_left < CHUNK_SIZE ? (size_t)queue->in_left : CHUNK_SIZE;
        fill_stream(reply->bytes, chunk, queue->in_stream);
        queue->in_stream += chunk;
        queue->in_left -= chunk;
        queue->counters.sourced += chunk;
        // A transfer of 0 bytes is one zero-length write.
        prepare(queue, &reply->data, queue->ep_in, IOCB_CMD_PWRITE, reply->bytes, chunk, REPLY_DATA,
                slot);
        if (queue->in_left == 0) {
            queue->in_open = false;
            if (queue->in_zero_length && queue->in_total != 0 &&
                queue->in_total % queue->max_packet == 0)
                prepare(queue, &reply->zero_length, queue->ep_in, IOCB_CMD_PWRITE, reply->bytes, 0,
                        REPLY_ZERO_LENGTH, slot);
        }
        queue->next_reply = (slot + 1) % queue->depths.replies_in_flight;
    }
}

// Mode out: the fault makes one byte of its transfer come in wrong, as a bad cable would.
static void sink(struct aio_queue *queue, uint8_t *bytes, size_t size) {
    if (queue->fault.kind == FAULT_SINK_BAD && queue->data_taken == queue->fault.after &&
        size != 0) {
        bytes[size / 2] ^= 0xFF;
        log_message("OUT transfer %ld: byte %zu taken wrong", queue->data_taken + 1, size / 2);
    }
    check_stream(bytes, size, queue->counters.sunk, &queue->counters);
    queue->counters.sunk += size;
    ++queue->data_taken;
}

// Mode loopback: false while no reply slot is free for the echo.
static bool echo(struct aio_queue *queue, const uint8_t *bytes, size_t size) {
    unsigned slot = queue->next_reply;
    struct reply_slot *reply = &queue->replies[slot];
    if (reply_busy(reply))
        return false;
    memcpy(reply->bytes, bytes, size);
    prepare(queue, &reply->data, queue->ep_in, IOCB_CMD_PWRITE, reply->bytes, size, REPLY_DATA,
            slot);
    // A read ends where the host's transfer does only when that fits in one read.
    if (queue->mode.zero_length_packet && size != 0 && size % queue->max_packet == 0 &&
        queue->mode.transfer_length <= CHUNK_SIZE)
        prepare(queue, &reply->zero_length, queue->ep_in, IOCB_CMD_PWRITE, reply->bytes, 0,
                REPLY_ZERO_LENGTH, slot);
    queue->counters.sunk += size;
    queue->counters.sourced += size;
    ++queue->data_taken;
    queue->next_reply = (slot + 1) % queue->depths.replies_in_flight;
    return true;
}

// Modes out and loopback: the reads in their ring order.
static void handle_data(struct aio_queue *queue) {
    while (queue->serving) {
        unsigned slot = queue->next_data;
        struct data_slot *data = &queue->data[slot];
        if (!data->received)
            break;
        long long result = data->result;
        if (is_disconnect(result)) {
            queue->serving = false;
            break;
        }
        if (result < 0) {
            log_message("data read failed: %s", strerror((int)-result));
            usleep(10000);
        } else if (queue->mode.mode == MODE_OUT) {
            sink(queue, data->bytes, (size_t)result);
        } else if (!echo(queue, data->bytes, (size_t)result)) {
            break;
        }
        queue_data_read(queue, slot);
        queue->next_data = (slot + 1) % queue->depths.data_reads;
    }
}

// The reply to the command taken now; `fault` may make it short or corrupt. The stream runs on
// from the end of what is sent.
static void queue_reply(struct aio_queue *queue, unsigned units, enum fault_kind fault) {
    unsigned slot = queue->next_reply;
    struct reply_slot *reply = &queue->replies[slot];
    size_t size = (size_t)units * REPLY_UNIT;
    if (fault == FAULT_SHORT) {
        size = size > REPLY_UNIT ? size - REPLY_UNIT : 0;
        log_message("reply to command %ld: %zu bytes, 256 short", queue->commands_taken + 1, size);
    }
    for (size_t i = 0; i < size; i += 4) {
        uint32_t offset = queue->stream_offset;
        reply->bytes[i] = offset & 0xFF;
        reply->bytes[i + 1] = (offset >> 8) & 0xFF;
        reply->bytes[i + 2] = (offset >> 16) & 0xFF;
        reply->bytes[i + 3] = offset >> 24;
        queue->stream_offset += 4;
    }
    if (fault == FAULT_CORRUPT && size >= 4) {
        // The word in the middle, as the simulated device does.
        size_t wrong = (size / 2) & ~(size_t)3;
        reply->bytes[wrong] ^= 0xFF;
        log_message("reply to command %ld: word at byte %zu corrupted", queue->commands_taken + 1,
                    wrong);
    }
    // The IN endpoint sends its requests in the order they were queued, so the ZLP follows its
    // reply directly. FunctionFS sends a transfer that fills its last packet without one, and
    // the host's longer read would not end; length 0 is a zero-length packet by itself.
    prepare(queue, &reply->data, queue->ep_in, IOCB_CMD_PWRITE, reply->bytes, size, REPLY_DATA,
            slot);
    if (size != 0 && size % queue->max_packet == 0)
        prepare(queue, &reply->zero_length, queue->ep_in, IOCB_CMD_PWRITE, reply->bytes, 0,
                REPLY_ZERO_LENGTH, slot);
    queue->next_reply = (slot + 1) % queue->depths.replies_in_flight;
}

// The fault that hits the command taken now: the one after fault.after commands, and for silence
// every one from there on.
static enum fault_kind fault_now(const struct aio_queue *queue) {
    const struct fault *fault = &queue->fault;
    if (queue->commands_taken < fault->after)
        return FAULT_NONE;
    if (queue->commands_taken == fault->after || fault->kind == FAULT_SILENT)
        return fault->kind;
    return FAULT_NONE;
}

static bool any_reply_in_kernel(const struct aio_queue *queue) {
    for (unsigned i = 0; i < queue->depths.replies_in_flight; ++i) {
        if (reply_busy(&queue->replies[i]))
            return true;
    }
    return false;
}

static bool before(const struct timespec *a, const struct timespec *b) {
    return a->tv_sec < b->tv_sec || (a->tv_sec == b->tv_sec && a->tv_nsec < b->tv_nsec);
}

static void set_timer(struct aio_queue *queue, const struct timespec *at) {
    struct itimerspec setting = {.it_value = *at};
    if (timerfd_settime(queue->timer_fd, TFD_TIMER_ABSTIME, &setting, NULL) != 0)
        die("cannot set the timerfd: %s", strerror(errno));
}

// Whether the late reply may go out now. Its time runs from when its command is first up to be
// taken, that is once the replies ahead of it are queued.
static bool late_reply_due(struct aio_queue *queue) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (!queue->late_armed) {
        long long due = (long long)now.tv_nsec + queue->fault.delay_ms % 1000 * 1000000LL;
        queue->late_until.tv_sec = now.tv_sec + queue->fault.delay_ms / 1000 + due / 1000000000;
        queue->late_until.tv_nsec = (long)(due % 1000000000);
        queue->late_armed = true;
        log_message("reply to command %ld: held back %ld ms", queue->commands_taken + 1,
                    queue->fault.delay_ms);
        if (before(&now, &queue->late_until))
            set_timer(queue, &queue->late_until);
    }
    return !before(&now, &queue->late_until);
}

// FunctionFS halts an endpoint on I/O against its direction, so a read of the IN endpoint's file
// halts IN; it answers EBADMSG whether or not the UDC took the halt.
static void halt_in(struct aio_queue *queue) {
    uint8_t unused;
    if (read(queue->ep_in, &unused, sizeof unused) < 0 && errno == EBADMSG)
        log_message("command %ld: IN endpoint halted", queue->commands_taken + 1);
    else
        log_message("command %ld: halting the IN endpoint failed: %s", queue->commands_taken + 1,
                    strerror(errno));
}

// Takes a whole command, as the fault says. Returns false while it must wait: for a reply slot,
// for the time of a late reply, or before a halt for the replies ahead of it to go out (a UDC may
// refuse to halt an IN endpoint that has requests queued; dummy_hcd does).
static bool take_command(struct aio_queue *queue, const uint8_t *data) {
    if (queue->mode.mode == MODE_REPLY) {
        uint32_t length = 0;
        bool zero_length = false;
        if (queue->in_open)
            return false;
        if (decode_reply_command(data, COMMAND_SIZE, &length, &zero_length))
            start_in_transfer(queue, length, zero_length);
        else
            log_message("command %ld: not a reply command, dropped", queue->commands_taken + 1);
        ++queue->commands_taken;
        return true;
    }
    unsigned units = data[1];
    enum fault_kind fault = fault_now(queue);
    if (fault == FAULT_SILENT) {
        // A silent device still takes the host's commands, so that it is the host's read of the
        // reply that times out, not its write.
        if (!queue->silence_logged) {
            log_message("silent after %ld commands", queue->commands_taken);
            queue->silence_logged = true;
        }
    } else if (fault == FAULT_STALL) {
        if (any_reply_in_kernel(queue))
            return false;
        halt_in(queue);
    } else {
        if (fault == FAULT_LATE && !late_reply_due(queue))
            return false;
        if (reply_busy(&queue->replies[queue->next_reply]))
            return false;
        queue_reply(queue, units, fault);
    }
    ++queue->commands_taken;
    return true;
}

// Takes the received commands in the order their reads were queued. Returns when the oldest read
// is still out, or when its command has to wait (take_command).
static void take_commands(struct aio_queue *queue) {
    while (queue->serving) {
        unsigned slot = queue->next_command;
        struct command_slot *command = &queue->commands[slot];
        if (!command->received)
            break;
        long long result = command->result;
        if (is_disconnect(result)) {
            queue->serving = false;
            break;
        }
        if (result == COMMAND_SIZE) {
            if (!take_command(queue, command->data))
                break;
            pump_in(queue);
        } else if (result < 0) {
            log_message("command read failed: %s", strerror((int)-result));
            // Keeps an error that repeats at once from spinning.
            usleep(10000);
        } else {
            log_message("ignoring a %lld-byte command", result);
        }
        queue_read(queue, slot);
        queue->next_command = (slot + 1) % queue->depths.command_reads;
    }
}

static void handle_commands(struct aio_queue *queue) {
    if (queue->mode.mode == MODE_OUT || queue->mode.mode == MODE_LOOPBACK)
        handle_data(queue);
    else
        take_commands(queue);
    if (queue->serving)
        pump_in(queue);
    submit(queue);
}

// Marks the request of `event` as back; while serving, records what it brought.
static void take_completion(struct aio_queue *queue, const struct io_event *event) {
    unsigned slot = (unsigned)(event->data / REQUEST_KINDS);
    enum request_kind kind = (enum request_kind)(event->data % REQUEST_KINDS);
    --queue->in_kernel;
    if (kind == COMMAND_READ) {
        struct command_slot *command = &queue->commands[slot];
        command->read.in_kernel = false;
        command->received = queue->serving;
        command->result = event->res;
        return;
    }
    if (kind == DATA_READ) {
        struct data_slot *data = &queue->data[slot];
        data->read.in_kernel = false;
        data->received = queue->serving;
        data->result = event->res;
        return;
    }
    struct reply_slot *reply = &queue->replies[slot];
    struct request *request = kind == REPLY_DATA ? &reply->data : &reply->zero_length;
    request->in_kernel = false;
    if (!queue->serving)
        return;
    if (is_disconnect(event->res)) {
        queue->serving = false;
    } else if (event->res != (long long)request->iocb.aio_nbytes) {
        log_message("reply write returned %lld of %llu bytes%s%s", event->res,
                    (unsigned long long)request->iocb.aio_nbytes, event->res < 0 ? ": " : "",
                    event->res < 0 ? strerror((int)-event->res) : "");
    }
}

void aio_queue_complete(struct aio_queue *queue) {
    uint64_t signalled;
    // Cleared before reaping: a completion after this read signals again.
    if (read(queue->event_fd, &signalled, sizeof signalled) < 0 && errno != EAGAIN)
        die("reading the AIO eventfd failed: %s", strerror(errno));
    if (read(queue->timer_fd, &signalled, sizeof signalled) < 0 && errno != EAGAIN)
        die("reading the timerfd failed: %s", strerror(errno));
    struct io_event events[REQUESTS_MAX];
    struct timespec no_wait = {0, 0};
    long count;
    while ((count = io_getevents(queue->context, 0, REQUESTS_MAX, events, &no_wait)) > 0) {
        for (long i = 0; i < count; ++i)
            take_completion(queue, &events[i]);
    }
    if (count < 0 && errno != EINTR)
        die("reaping AIO completions failed: %s", strerror(errno));
    handle_commands(queue);
}

static void cancel(struct aio_queue *queue, struct request *request) {
    if (!request->in_kernel)
        return;
    struct io_event event;
    // Current kernels give a cancelled request back through the ring (EINPROGRESS); older ones
    // could hand it back here instead. EINVAL: it has completed already, and is in the ring.
    if (io_cancel(queue->context, &request->iocb, &event) == 0)
        take_completion(queue, &event);
}

void aio_queue_stop(struct aio_queue *queue) {
    queue->serving = false;
    set_timer(queue, &(struct timespec){0, 0});
    for (unsigned i = 0; i < queue->depths.command_reads; ++i)
        cancel(queue, &queue->commands[i].read);
    for (unsigned i = 0; i < queue->depths.data_reads; ++i)
        cancel(queue, &queue->data[i].read);
    for (unsigned i = 0; i < queue->depths.replies_in_flight; ++i) {
        cancel(queue, &queue->replies[i].data);
        cancel(queue, &queue->replies[i].zero_length);
    }
    // The kernel still owns the buffers of a request it has not given back.
    struct io_event events[REQUESTS_MAX];
    while (queue->in_kernel > 0) {
        struct timespec patience = {1, 0};
        long count = io_getevents(queue->context, 1, REQUESTS_MAX, events, &patience);
        if (count < 0 && errno != EINTR)
            die("reaping cancelled requests failed: %s", strerror(errno));
        if (count == 0)
            log_message("waiting for %u cancelled requests", queue->in_kernel);
        for (long i = 0; i < count; ++i)
            take_completion(queue, &events[i]);
    }
}

static bool read_endpoint_descriptor(int fd, struct usb_endpoint_descriptor *descriptor) {
    if (ioctl(fd, FUNCTIONFS_ENDPOINT_DESC, descriptor) == 0)
        return true;
    log_message("cannot read an endpoint descriptor: %s", strerror(errno));
    return false;
}

// Serves queue->mode from the start of the stream: its reads queued, its first writes out.
static void begin_serving(struct aio_queue *queue) {
    queue->stream_offset = 0;
    queue->next_command = 0;
    queue->next_reply = 0;
    queue->next_data = 0;
    queue->in_open = false;
    queue->in_stream = 0;
    queue->data_taken = 0;
    memset(&queue->counters, 0, sizeof queue->counters);
    size_t length = queue->mode.transfer_length != 0 ? queue->mode.transfer_length : CHUNK_SIZE;
    size_t rounded = (length + queue->max_packet - 1) / queue->max_packet * queue->max_packet;
    queue->data_read_size = rounded < CHUNK_SIZE ? rounded : CHUNK_SIZE;
    if (queue->mode.mode == MODE_OUT || queue->mode.mode == MODE_LOOPBACK) {
        for (unsigned i = 0; i < queue->depths.data_reads; ++i)
            queue_data_read(queue, i);
    } else if (queue->mode.mode != MODE_IN) {
        for (unsigned i = 0; i < queue->depths.command_reads; ++i)
            queue_read(queue, i);
    }
    queue->serving = true;
    pump_in(queue);
    submit(queue);
}

void aio_queue_start(struct aio_queue *queue) {
    // FunctionFS drops a DISABLE that an ENABLE follows before it was read.
    aio_queue_stop(queue);
    // FunctionFS hands out the descriptors of the current speed, with the addresses the UDC gave.
    struct usb_endpoint_descriptor in;
    struct usb_endpoint_descriptor out;
    if (!read_endpoint_descriptor(queue->ep_in, &in) ||
        !read_endpoint_descriptor(queue->ep_out, &out))
        return;
    queue->max_packet = in.wMaxPacketSize & 0x7FF;
    log_message("connected: max packet %u bytes, OUT 0x%02x, IN 0x%02x", queue->max_packet,
                out.bEndpointAddress, in.bEndpointAddress);
    if (queue->max_packet == 0)
        return;
    queue->commands_taken = 0;
    queue->silence_logged = false;
    queue->late_armed = false;
    queue->mode = (struct mode_setting){MODE_CLASSIC, false, 0};
    begin_serving(queue);
}

void aio_queue_set_mode(struct aio_queue *queue, const struct mode_setting *mode) {
    static const char *const names[] = {"classic", "reply", "in", "out", "loopback"};
    bool connected = queue->serving;
    aio_queue_stop(queue);
    queue->mode = *mode;
    log_message("mode %s, transfers of %u bytes%s", names[mode->mode], mode->transfer_length,
                mode->zero_length_packet ? ", with ZLP" : "");
    if (connected)
        begin_serving(queue);
}
