#define _GNU_SOURCE

#include "loop_common.h"

#include <errno.h>
#include <getopt.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void print_usage(FILE *stream, const char *program, unsigned queue_default) {
    int indent = (int)strlen("Usage: ") + (int)strlen(program) + 1;
    fprintf(stream,
            "Usage: %s [--vid HEX] [--pid HEX] [--size BYTES] [--count N]\n"
            "%*s[--timeout-ms MS]%s [--check]\n"
            "\n"
            "  --vid, --pid     device to open                    (default 0x1209, 0x0001)\n"
            "  --size BYTES     reply size per exchange, a multiple of 256 up to 65280 (4096)\n"
            "  --count N        number of exchanges                              (1000)\n"
            "  --timeout-ms MS  time-out of each transfer, 0 for none            (5000)\n",
            program, indent, "", queue_default ? " [--queue N]" : "");
    if (queue_default)
        fprintf(stream, "  --queue N        exchanges in flight, 1 to %d                    (%u)\n",
                MAX_QUEUE, queue_default);
    fputs("  --check          check each reply's length and the device's offset pattern\n"
          "\n"
          "Exit status: 0 done, 1 transfer or check failed, 2 no device, 3 timed out, 64 usage.\n",
          stream);
}

static _Noreturn void usage_error(const char *program, const char *message, const char *value) {
    fprintf(stderr, "%s: %s%s\nTry '%s --help'.\n", program, message, value, program);
    exit(EXIT_USAGE);
}

static unsigned long parse_number(const char *program, const char *text, int base,
                                  unsigned long max, const char *what) {
    char *end = NULL;
    errno = 0;
    unsigned long value = strtoul(text, &end, base);
    if (text[0] == '-' || text[0] == '\0' || *end != '\0' || errno != 0 || value > max)
        usage_error(program, what, text);
    return value;
}

struct loop_options loop_parse_options(int argc, char **argv, const char *program,
                                       unsigned queue_default) {
    static const struct option long_options[] = {
        {"vid", required_argument, NULL, 'v'},
        {"pid", required_argument, NULL, 'p'},
        {"size", required_argument, NULL, 's'},
        {"count", required_argument, NULL, 'n'},
        {"timeout-ms", required_argument, NULL, 't'},
        {"queue", required_argument, NULL, 'q'},
        {"check", no_argument, NULL, 'c'},
        {"help", no_argument, NULL, 'h'},
        {NULL, 0, NULL, 0},
    };
    struct loop_options options = {.vid = 0x1209,
                                   .pid = 0x0001,
                                   .size = 4096,
                                   .count = 1000,
                                   .timeout_ms = 5000,
                                   .queue = queue_default};
    opterr = 0;
    int option;
    while ((option = getopt_long(argc, argv, ":h", long_options, NULL)) != -1) {
        switch (option) {
        case 'v':
            options.vid = parse_number(program, optarg, 16, UINT16_MAX, "bad --vid: ");
            break;
        case 'p':
            options.pid = parse_number(program, optarg, 16, UINT16_MAX, "bad --pid: ");
            break;
        case 's':
            options.size = parse_number(program, optarg, 10, MAX_REPLY_SIZE, "bad --size: ");
            if (options.size % REPLY_UNIT != 0)
                usage_error(program, "--size must be a multiple of 256: ", optarg);
            break;
        case 'n':
            options.count = parse_number(program, optarg, 10, ULONG_MAX, "bad --count: ");
            break;
        case 't':
            options.timeout_ms = parse_number(program, optarg, 10, UINT_MAX, "bad --timeout-ms: ");
            break;
        case 'q':
            if (queue_default == 0)
                usage_error(program, "unknown argument ", "--queue");
            options.queue = parse_number(program, optarg, 10, MAX_QUEUE, "bad --queue: ");
            if (options.queue == 0)
                usage_error(program, "--queue must be at least 1: ", optarg);
            break;
        case 'c':
            options.check = true;
            break;
        case 'h':
            print_usage(stdout, program, queue_default);
            exit(EXIT_SUCCESS);
        case ':':
            usage_error(program, "missing a value for ", argv[optind - 1]);
        default:
            usage_error(program, "unknown argument ", argv[optind - 1]);
        }
    }
    if (optind < argc)
        usage_error(program, "unknown argument ", argv[optind]);
    return options;
}

static bool find_bulk_endpoints(libusb_device *device, struct loop_device *endpoints) {
    struct libusb_config_descriptor *config = NULL;
    if (libusb_get_active_config_descriptor(device, &config) != 0)
        return false;
    bool found_in = false;
    bool found_out = false;
    if (config->bNumInterfaces > 0 && config->interface[0].num_altsetting > 0) {
        const struct libusb_interface_descriptor *interface = &config->interface[0].altsetting[0];
        for (int i = 0; i < interface->bNumEndpoints; ++i) {
            const struct libusb_endpoint_descriptor *endpoint = &interface->endpoint[i];
            if ((endpoint->bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_BULK)
                continue;
            if (endpoint->bEndpointAddress & LIBUSB_ENDPOINT_IN) {
                endpoints->in = endpoint->bEndpointAddress;
                endpoints->in_max_packet = endpoint->wMaxPacketSize;
                found_in = true;
            } else {
                endpoints->out = endpoint->bEndpointAddress;
                found_out = true;
            }
        }
    }
    libusb_free_config_descriptor(config);
    return found_in && found_out;
}

int loop_open(const char *program, const struct loop_options *options, struct loop_device *device) {
    *device = (struct loop_device){0};
    int rc = libusb_init(NULL);
    if (rc != 0) {
        fprintf(stderr, "%s: libusb_init: %s\n", program, libusb_error_name(rc));
        return EXIT_NO_DEVICE;
    }
    device->handle = libusb_open_device_with_vid_pid(NULL, options->vid, options->pid);
    if (device->handle == NULL) {
        fprintf(stderr, "%s: no device %04x:%04x can be opened\n", program, options->vid,
                options->pid);
        libusb_exit(NULL);
        return EXIT_NO_DEVICE;
    }
    libusb_device *usb_device = libusb_get_device(device->handle);
    if (!find_bulk_endpoints(usb_device, device)) {
        fprintf(stderr, "%s: interface 0 has no bulk IN and OUT endpoints\n", program);
        rc = LIBUSB_ERROR_NOT_FOUND;
    } else if ((rc = libusb_claim_interface(device->handle, 0)) != 0) {
        fprintf(stderr, "%s: cannot claim interface 0: %s\n", program, libusb_error_name(rc));
    }
    if (rc != 0) {
        libusb_close(device->handle);
        libusb_exit(NULL);
        return EXIT_NO_DEVICE;
    }
    fprintf(stderr, "%s: device %03u:%03u, OUT 0x%02x, IN 0x%02x (%u bytes)\n", program,
            libusb_get_bus_number(usb_device), libusb_get_device_address(usb_device), device->out,
            device->in, device->in_max_packet);
    return 0;
}

void loop_close(struct loop_device *device) {
    libusb_release_interface(device->handle, 0);
    libusb_close(device->handle);
    libusb_exit(NULL);
}

bool loop_check_reply(const char *program, struct reply_check *check, const uint8_t *data,
                      int length, unsigned expected_length, unsigned long exchange) {
    if ((unsigned)length != expected_length) {
        fprintf(stderr, "%s: exchange %lu: received %d bytes, expected %u\n", program, exchange,
                length, expected_length);
        return false;
    }
    for (int i = 0; i + 4 <= length; i += 4, check->next_offset += 4) {
        uint32_t word = data[i] | (uint32_t)data[i + 1] << 8 | (uint32_t)data[i + 2] << 16 |
                        (uint32_t)data[i + 3] << 24;
        if (!check->started) {
            check->next_offset = word;
            check->started = true;
        }
        if (word != check->next_offset || word % REPLY_UNIT != (unsigned)i % REPLY_UNIT) {
            fprintf(stderr, "%s: exchange %lu: word at byte %d is 0x%08x, expected 0x%08x\n",
                    program, exchange, i, word, check->next_offset);
            return false;
        }
    }
    return true;
}

double loop_seconds_between(const struct timespec *start, const struct timespec *end) {
    return (double)(end->tv_sec - start->tv_sec) + (double)(end->tv_nsec - start->tv_nsec) / 1e9;
}

int loop_finish(const char *program, const struct loop_options *options, unsigned long exchanges,
                unsigned long long received, double seconds, double cpu_seconds, int error,
                int status) {
    if (error != 0) {
        fprintf(stderr, "%s: exchange %lu failed: %s\n", program, exchanges,
                libusb_error_name(error));
        status = error == LIBUSB_ERROR_TIMEOUT ? EXIT_TIMED_OUT : EXIT_TRANSFER_FAILED;
    } else if (status == EXIT_SUCCESS &&
               received != (unsigned long long)options->size * exchanges) {
        fprintf(stderr, "%s: received %llu bytes, expected %llu\n", program, received,
                (unsigned long long)options->size * exchanges);
        status = EXIT_TRANSFER_FAILED;
    }
    printf("%lu exchanges of %u bytes: received %llu bytes in %.3f s, %.2f MB/s, cpu %.4f s\n",
           exchanges, options->size, received, seconds,
           seconds > 0 ? (double)received / seconds / 1e6 : 0.0, cpu_seconds);
    return status;
}
