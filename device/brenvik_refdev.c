// brenvik-refdev: the reference bulk device for Brenvik, a FunctionFS gadget program.
//
// Protocol: the host writes a 64-byte command on bulk OUT; byte 1 is the reply length in units of
// 256 bytes. The device answers with one transfer of that many bytes on bulk IN, followed by a
// zero-length packet when the length is a non-zero multiple of the endpoint's max packet size.
//
// Reply data: the replies of one connection form a stream of little-endian 32-bit words, each
// holding its own byte offset in that stream (0, 4, 8, ...). The count starts at 0 when the host
// enables the function and runs on across replies, so a lost, repeated or restarted reply shows.
//
// One thread polls ep0 for FunctionFS events and an eventfd for the endpoints' AIO completions
// (aio_queue.c): reads wait for the commands that a host writes ahead, and replies go out back to
// back.
#define _GNU_SOURCE

#include "aio_queue.h"
#include "descriptors.h"
#include "log.h"
#include "protocol.h"

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <poll.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { EXIT_USAGE = 64 };

// Endpoint files are numbered by the order of the endpoints in the descriptors.
static const char OUT_ENDPOINT_FILE[] = "ep1";
static const char IN_ENDPOINT_FILE[] = "ep2";

static void stall_setup(int ep0, const struct usb_ctrlrequest *setup) {
    // FunctionFS stalls a pending request on an I/O in the direction opposite to its data stage.
    if (setup->bRequestType & USB_DIR_IN) {
        if (read(ep0, NULL, 0) == 0)
            return;
    } else if (write(ep0, NULL, 0) == 0) {
        return;
    }
    if (errno != EL2HLT)
        log_message("stalling a control request failed: %s", strerror(errno));
}

static void answer_in(int ep0, const struct usb_ctrlrequest *setup, const void *record,
                      size_t size) {
    size_t length = setup->wLength < size ? setup->wLength : size;
    if (write(ep0, record, length) != (ssize_t)length)
        log_message("answering request 0x%02x failed: %s", setup->bRequest, strerror(errno));
}

// What STORE kept, for READ-BACK.
struct control_store {
    uint8_t bytes[LARGEST_STORE];
    size_t length;
};

// STORE and READ-BACK; false for a request that is neither or breaks their rules.
static bool store_setup(int ep0, struct control_store *store, const struct usb_ctrlrequest *setup) {
    if (setup->wLength > LARGEST_STORE)
        return false;
    if (setup->bRequestType == VENDOR_OUT_TO_INTERFACE && setup->bRequest == REQUEST_STORE) {
        // A request without data has only its status stage, which this read acknowledges.
        ssize_t taken = read(ep0, setup->wLength ? store->bytes : NULL, setup->wLength);
        if (taken != (ssize_t)setup->wLength) {
            log_message("reading STORE failed: %s", strerror(errno));
            store->length = 0;
        } else {
            store->length = setup->wLength;
        }
        return true;
    }
    if (setup->bRequestType == VENDOR_IN_TO_INTERFACE && setup->bRequest == REQUEST_READ_BACK) {
        answer_in(ep0, setup, store->bytes, store->length);
        return true;
    }
    return false;
}

// The vendor requests of protocol version 2, to the interface; false for any other request.
static bool protocol_setup(int ep0, struct aio_queue *queue, struct control_store *store,
                           const struct usb_ctrlrequest *setup) {
    if (!queue->version2 || setup->wValue != 0)
        return false;
    if (store_setup(ep0, store, setup))
        return true;
    if (setup->bRequestType == VENDOR_IN_TO_INTERFACE && setup->bRequest == REQUEST_INFO) {
        uint8_t record[INFO_LENGTH];
        encode_info((uint16_t)queue->depths.replies_in_flight, record);
        answer_in(ep0, setup, record, sizeof record);
        return true;
    }
    if (setup->bRequestType == VENDOR_IN_TO_INTERFACE && setup->bRequest == REQUEST_STATUS) {
        // The completions that came before the request count: the host has seen their transfers.
        aio_queue_complete(queue);
        uint8_t record[STATUS_LENGTH];
        encode_status(queue->mode.mode, &queue->counters, record);
        answer_in(ep0, setup, record, sizeof record);
        return true;
    }
    if (setup->bRequestType == VENDOR_OUT_TO_INTERFACE && setup->bRequest == REQUEST_RESET &&
        setup->wLength == 0) {
        // FunctionFS holds the status stage of a request without data until this read, so the
        // host's next transfer finds the device reset.
        aio_queue_set_mode(queue, &(struct mode_setting){MODE_CLASSIC, false, 0});
        if (read(ep0, NULL, 0) != 0)
            log_message("acknowledging RESET failed: %s", strerror(errno));
        return true;
    }
    if (setup->bRequestType == VENDOR_OUT_TO_INTERFACE && setup->bRequest == REQUEST_MODE &&
        setup->wLength == MODE_LENGTH) {
        uint8_t record[MODE_LENGTH];
        struct mode_setting mode;
        // The data stage is taken before it can be judged (a record that is not one changes
        // nothing), and FunctionFS ends the request with it: the host asks STATUS next, which
        // this thread answers only once the mode is set.
        if (read(ep0, record, sizeof record) != (ssize_t)sizeof record)
            log_message("reading MODE failed: %s", strerror(errno));
        else if (decode_mode(record, sizeof record, &mode))
            aio_queue_set_mode(queue, &mode);
        else
            log_message("MODE record refused");
        return true;
    }
    return false;
}

static void handle_event(int ep0, struct aio_queue *queue, struct control_store *store,
                         const struct usb_functionfs_event *event) {
    switch (event->type) {
    case FUNCTIONFS_BIND:
        log_message("bound to a UDC");
        break;
    case FUNCTIONFS_UNBIND:
        log_message("unbound from the UDC");
        aio_queue_stop(queue);
        break;
    case FUNCTIONFS_ENABLE:
        log_message("enabled by the host");
        aio_queue_start(queue);
        break;
    case FUNCTIONFS_DISABLE:
        log_message("disabled");
        aio_queue_stop(queue);
        break;
    case FUNCTIONFS_SETUP:
        if (protocol_setup(ep0, queue, store, &event->u.setup))
            break;
        log_message("stalling control request 0x%02x/0x%02x", event->u.setup.bRequestType,
                    event->u.setup.bRequest);
        stall_setup(ep0, &event->u.setup);
        break;
    case FUNCTIONFS_SUSPEND:
        // The queued requests wait for the bus to resume; nothing to cancel.
        log_message("suspended");
        break;
    case FUNCTIONFS_RESUME:
        log_message("resumed");
        break;
    default:
        log_message("unknown event %u", event->type);
        break;
    }
}

static _Noreturn void serve(int ep0, struct aio_queue *queue) {
    struct pollfd watched[] = {
        {.fd = ep0, .events = POLLIN},
        {.fd = queue->event_fd, .events = POLLIN},
        {.fd = queue->timer_fd, .events = POLLIN},
    };
    static const char *const names[] = {"ep0", "the AIO eventfd", "the timerfd"};
    struct control_store store = {.length = 0};
    for (;;) {
        if (poll(watched, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            die("poll failed: %s", strerror(errno));
        }
        for (size_t i = 0; i < 3; ++i) {
            if (watched[i].revents & (POLLERR | POLLHUP | POLLNVAL))
                die("%s reports an error (poll events 0x%x)", names[i],
                    (unsigned)watched[i].revents);
        }
        // ep0 first: after a DISABLE or ENABLE, the completions that came with it belong to the
        // old connection and are dropped.
        if (watched[0].revents & POLLIN) {
            struct usb_functionfs_event events[4];
            ssize_t received = read(ep0, events, sizeof events);
            // EIDRM: the host gave up on a control request (a new SETUP, or a time-out) before
            // it was answered; FunctionFS reports it once, and the events behind it stay queued.
            if (received < 0 && errno == EIDRM)
                log_message("a control request was cancelled before it was answered");
            else if (received < 0 && errno != EINTR)
                die("reading ep0 events failed: %s", strerror(errno));
            for (ssize_t i = 0; i < received / (ssize_t)sizeof events[0]; ++i)
                handle_event(ep0, queue, &store, &events[i]);
        }
        if ((watched[1].revents | watched[2].revents) & POLLIN)
            aio_queue_complete(queue);
    }
}

static int open_in(const char *directory, const char *name, int flags) {
    char path[PATH_MAX];
    if (snprintf(path, sizeof path, "%s/%s", directory, name) >= (int)sizeof path)
        die("path too long: %s/%s", directory, name);
    int fd = open(path, flags);
    if (fd < 0)
        die("cannot open %s: %s", path, strerror(errno));
    return fd;
}

static void write_blob(int fd, const struct blob *blob, const char *what) {
    ssize_t written = write(fd, blob->data, blob->size);
    if (written != (ssize_t)blob->size)
        die("writing the %s failed: %s", what, written < 0 ? strerror(errno) : "short write");
}

static void print_usage(FILE *stream) {
    fputs("Usage: brenvik-refdev [--classic] [--command-reads N] [--replies-in-flight N]\n"
          "                      [--data-reads N] [--fault FAULT | --silent-after N]\n"
          "                      FUNCTIONFS_DIR\n"
          "\n"
          "Serves the Brenvik bulk protocol, version 2, on a FunctionFS instance mounted at\n"
          "FUNCTIONFS_DIR.\n"
          "\n"
          "  --classic         speak only the classic protocol: stall every vendor request\n"
          "  --command-reads N reads kept queued on OUT for commands, 1 to 96 (default 48)\n"
          "  --replies-in-flight N\n"
          "                    replies (in mode in, transfers) queued on IN at a time, 1 to 32\n"
          "                    (default 16)\n"
          "  --data-reads N    reads kept queued on OUT in modes out and loopback, 1 to 64\n"
          "                    (default 32)\n"
          "  --fault FAULT     misbehave once per connection, after answering its first N\n"
          "                    commands as usual (none by default):\n"
          "                      short:N    the next reply is 256 bytes short\n"
          "                      corrupt:N  one 32-bit word of the next reply is wrong\n"
          "                      stall:N    halt the IN endpoint instead of the next reply,\n"
          "                                 until the host clears the halt\n"
          "                      silent:N   from then on read the commands, answer none\n"
          "                      late:N:MS  send the next reply MS milliseconds late, and the\n"
          "                                 replies behind it after it\n"
          "                      sink-bad:N in mode out, one byte of OUT transfer N + 1\n"
          "                                 is taken wrong\n"
          "  --silent-after N  the same as --fault silent:N\n"
          "  --help            show this help\n",
          stream);
}

static _Noreturn void usage_error(const char *format, ...) __attribute__((format(printf, 1, 2)));

static _Noreturn void usage_error(const char *format, ...) {
    va_list args;
    va_start(args, format);
    report("\nTry 'brenvik-refdev --help'.\n", format, args);
    va_end(args);
    exit(EXIT_USAGE);
}

static unsigned parse_depth(const char *option, const char *text, unsigned most) {
    char *end = NULL;
    errno = 0;
    const unsigned long depth = strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || depth < 1 || depth > most)
        usage_error("%s takes a number from 1 to %u, not '%s'", option, most, text);
    return (unsigned)depth;
}

static void claim_fault(bool *given) {
    if (*given)
        usage_error("one fault at a time: --fault or --silent-after, once");
    *given = true;
}

int main(int argc, char **argv) {
    static const struct option options[] = {
        {"fault", required_argument, NULL, 'f'},
        {"silent-after", required_argument, NULL, 's'},
        {"classic", no_argument, NULL, 'c'},
        {"data-reads", required_argument, NULL, 'd'},
        {"command-reads", required_argument, NULL, 'r'},
        {"replies-in-flight", required_argument, NULL, 'i'},
        {"help", no_argument, NULL, 'h'},
        {NULL, 0, NULL, 0},
    };
    struct fault fault = {FAULT_NONE, 0, 0};
    bool fault_given = false;
    bool version2 = true;
    struct queue_depths depths = {COMMAND_READS_DEFAULT, REPLIES_IN_FLIGHT_DEFAULT,
                                  DATA_READS_DEFAULT};
    const char *fault_text = NULL;
    char silent[32];

    opterr = 0;
    int option;
    while ((option = getopt_long(argc, argv, ":h", options, NULL)) != -1) {
        switch (option) {
        case 'f':
            claim_fault(&fault_given);
            if (!parse_fault(optarg, &fault))
                usage_error("--fault takes short:N, corrupt:N, stall:N, silent:N, late:N:MS, "
                            "sink-bad:N or none, not '%s'",
                            optarg);
            fault_text = optarg;
            break;
        case 's':
            claim_fault(&fault_given);
            // Cut short, it has too many digits or other characters, and is refused all the same.
            snprintf(silent, sizeof silent, "silent:%s", optarg);
            if (!parse_fault(silent, &fault))
                usage_error("--silent-after takes a number of commands up to %d, not '%s'",
                            FAULT_MAX_AFTER, optarg);
            fault_text = silent;
            break;
        case 'c':
            version2 = false;
            break;
        case 'd':
            depths.data_reads = parse_depth("--data-reads", optarg, DATA_READS_MAX);
            break;
        case 'r':
            depths.command_reads = parse_depth("--command-reads", optarg, COMMAND_READS_MAX);
            break;
        case 'i':
            depths.replies_in_flight =
                parse_depth("--replies-in-flight", optarg, REPLIES_IN_FLIGHT_MAX);
            break;
        case 'h':
            print_usage(stdout);
            return EXIT_SUCCESS;
        case ':':
            usage_error("%s needs a value", argv[optind - 1]);
        default:
            if (optopt != 0)
                usage_error("unknown option '-%c'", optopt);
            usage_error("unknown option '%s'", argv[optind - 1]);
        }
    }
    if (optind == argc)
        usage_error("missing the FunctionFS directory");
    if (argc - optind > 1)
        usage_error("unexpected argument '%s'", argv[optind + 1]);
    const char *directory = argv[optind];

    struct blob blob;
    int ep0 = open_in(directory, "ep0", O_RDWR);
    build_descriptors(&blob);
    write_blob(ep0, &blob, "descriptors");
    build_strings(&blob);
    write_blob(ep0, &blob, "strings");
    static struct aio_queue queue;
    // IN is opened for reading too: a read of its file is how FunctionFS halts it.
    aio_queue_init(&queue, open_in(directory, OUT_ENDPOINT_FILE, O_RDONLY | O_NONBLOCK),
                   open_in(directory, IN_ENDPOINT_FILE, O_RDWR | O_NONBLOCK), &fault, version2,
                   &depths);
    log_message("descriptors written to %s", directory);
    log_message(version2 ? "protocol version 2" : "classic protocol only");
    // Worded so that a log that must show no command taken shows none.
    log_message("queue depths: %u OUT reads, %u IN writes, %u data reads", depths.command_reads,
                depths.replies_in_flight, depths.data_reads);
    if (fault.kind != FAULT_NONE)
        log_message("fault %s, on every connection", fault_text);
    serve(ep0, &queue);
}
