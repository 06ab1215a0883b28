// The smallest Brenvik host: N exchanges of a 64-byte command and one 81920-byte read, through
// libusb's synchronous API. It proves the device and the kernel stack on their own, and it is the
// baseline that the throughput benchmark compares the real host tool with.
#define _GNU_SOURCE

#include <errno.h>
#include <getopt.h>
#include <libusb.h>
#include <limits.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

enum {
    COMMAND_SIZE = 64,
    REPLY_UNIT = 256,
    MAX_REPLY_SIZE = 255 * REPLY_UNIT,
    READ_SIZE = 81920,
    EXIT_TRANSFER_FAILED = 1,
    EXIT_NO_DEVICE = 2,
    EXIT_TIMED_OUT = 3,
    EXIT_USAGE = 64,
};

struct options {
    uint16_t vid;
    uint16_t pid;
    unsigned size;
    unsigned long count;
    unsigned timeout_ms;
    bool check;
};

struct endpoints {
    uint8_t in;
    uint8_t out;
    uint16_t in_max_packet;
};

static void print_usage(FILE *stream) {
    fputs("Usage: minimal_libusb_loop [--vid HEX] [--pid HEX] [--size BYTES] [--count N]\n"
          "                           [--timeout-ms MS] [--check]\n"
          "\n"
          "  --vid, --pid     device to open                    (default 0x1209, 0x0001)\n"
          "  --size BYTES     reply size per exchange, a multiple of 256 up to 65280 (4096)\n"
          "  --count N        number of exchanges                              (1000)\n"
          "  --timeout-ms MS  time-out of each transfer, 0 for none            (5000)\n"
          "  --check          check each reply's length and the device's offset pattern\n"
          "\n"
          "Exit status: 0 done, 1 transfer or check failed, 2 no device, 3 timed out, 64 usage.\n",
          stream);
}

static _Noreturn void usage_error(const char *message, const char *value) {
    fprintf(stderr, "minimal_libusb_loop: %s%s\nTry 'minimal_libusb_loop --help'.\n", message,
            value);
    exit(EXIT_USAGE);
}

static unsigned long parse_number(const char *text, int base, unsigned long max, const char *what) {
    char *end = NULL;
    errno = 0;
    unsigned long value = strtoul(text, &end, base);
    if (text[0] == '-' || text[0] == '\0' || *end != '\0' || errno != 0 || value > max)
        usage_error(what, text);
    return value;
}

static struct options parse_options(int argc, char **argv) {
    static const struct option long_options[] = {
        {"vid", required_argument, NULL, 'v'},
        {"pid", required_argument, NULL, 'p'},
        {"size", required_argument, NULL, 's'},
        {"count", required_argument, NULL, 'n'},
        {"timeout-ms", required_argument, NULL, 't'},
        {"check", no_argument, NULL, 'c'},
        {"help", no_argument, NULL, 'h'},
        {NULL, 0, NULL, 0},
    };
    struct options options = {
        .vid = 0x1209, .pid = 0x0001, .size = 4096, .count = 1000, .timeout_ms = 5000};
    opterr = 0;
    int option;
    while ((option = getopt_long(argc, argv, ":h", long_options, NULL)) != -1) {
        switch (option) {
        case 'v':
            options.vid = parse_number(optarg, 16, UINT16_MAX, "bad --vid: ");
            break;
        case 'p':
            options.pid = parse_number(optarg, 16, UINT16_MAX, "bad --pid: ");
            break;
        case 's':
            options.size = parse_number(optarg, 10, MAX_REPLY_SIZE, "bad --size: ");
            if (options.size % REPLY_UNIT != 0)
                usage_error("--size must be a multiple of 256: ", optarg);
            break;
        case 'n':
            options.count = parse_number(optarg, 10, ULONG_MAX, "bad --count: ");
            break;
        case 't':
            options.timeout_ms = parse_number(optarg, 10, UINT_MAX, "bad --timeout-ms: ");
            break;
        case 'c':
            options.check = true;
            break;
        case 'h':
            print_usage(stdout);
            exit(EXIT_SUCCESS);
        case ':':
            usage_error("missing a value for ", argv[optind - 1]);
        default:
            usage_error("unknown argument ", argv[optind - 1]);
        }
    }
    if (optind < argc)
        usage_error("unknown argument ", argv[optind]);
    return options;
}

static bool find_bulk_endpoints(libusb_device *device, struct endpoints *endpoints) {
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

// The device's replies form one stream of little-endian 32-bit words, each holding its own byte
// offset in the stream. The first word received sets where this run joined the stream.
static bool check_reply(const uint8_t *data, int length, unsigned expected_length,
                        uint32_t *next_offset, bool *started, unsigned long exchange) {
    if ((unsigned)length != expected_length) {
        fprintf(stderr, "minimal_libusb_loop: exchange %lu: received %d bytes, expected %u\n",
                exchange, length, expected_length);
        return false;
    }
    for (int i = 0; i + 4 <= length; i += 4, *next_offset += 4) {
        uint32_t word = data[i] | (uint32_t)data[i + 1] << 8 | (uint32_t)data[i + 2] << 16 |
                        (uint32_t)data[i + 3] << 24;
        if (!*started) {
            *next_offset = word;
            *started = true;
        }
        if (word != *next_offset || word % REPLY_UNIT != (unsigned)i % REPLY_UNIT) {
            fprintf(stderr,
                    "minimal_libusb_loop: exchange %lu: word at byte %d is 0x%08x, expected "
                    "0x%08x\n",
                    exchange, i, word, *next_offset);
            return false;
        }
    }
    return true;
}

static double seconds_since(const struct timespec *start) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - start->tv_sec) + (double)(now.tv_nsec - start->tv_nsec) / 1e9;
}

int main(int argc, char **argv) {
    struct options options = parse_options(argc, argv);

    int rc = libusb_init(NULL);
    if (rc != 0) {
        fprintf(stderr, "minimal_libusb_loop: libusb_init: %s\n", libusb_error_name(rc));
        return EXIT_NO_DEVICE;
    }
    libusb_device_handle *handle = libusb_open_device_with_vid_pid(NULL, options.vid, options.pid);
    if (handle == NULL) {
        fprintf(stderr, "minimal_libusb_loop: no device %04x:%04x can be opened\n", options.vid,
                options.pid);
        libusb_exit(NULL);
        return EXIT_NO_DEVICE;
    }
    libusb_device *device = libusb_get_device(handle);
    struct endpoints endpoints = {0};
    if (!find_bulk_endpoints(device, &endpoints)) {
        fputs("minimal_libusb_loop: interface 0 has no bulk IN and OUT endpoints\n", stderr);
        rc = LIBUSB_ERROR_NOT_FOUND;
    } else if ((rc = libusb_claim_interface(handle, 0)) != 0) {
        fprintf(stderr, "minimal_libusb_loop: cannot claim interface 0: %s\n",
                libusb_error_name(rc));
    }
    if (rc != 0) {
        libusb_close(handle);
        libusb_exit(NULL);
        return EXIT_NO_DEVICE;
    }
    fprintf(stderr, "minimal_libusb_loop: device %03u:%03u, OUT 0x%02x, IN 0x%02x (%u bytes)\n",
            libusb_get_bus_number(device), libusb_get_device_address(device), endpoints.out,
            endpoints.in, endpoints.in_max_packet);

    uint8_t command[COMMAND_SIZE] = {0};
    command[1] = (uint8_t)(options.size / REPLY_UNIT);
    static uint8_t reply[READ_SIZE];
    uint32_t next_offset = 0;
    bool started = false;
    unsigned long long received = 0;
    unsigned long exchanges = 0;
    int status = EXIT_SUCCESS;

    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (; exchanges < options.count; ++exchanges) {
        int length = 0;
        rc = libusb_bulk_transfer(handle, endpoints.out, command, sizeof command, &length,
                                  options.timeout_ms);
        if (rc != 0)
            break;
        rc = libusb_bulk_transfer(handle, endpoints.in, reply, sizeof reply, &length,
                                  options.timeout_ms);
        if (rc != 0)
            break;
        received += (unsigned)length;
        if (options.check &&
            !check_reply(reply, length, options.size, &next_offset, &started, exchanges)) {
            status = EXIT_TRANSFER_FAILED;
            break;
        }
    }
    double seconds = seconds_since(&start);

    if (rc != 0) {
        fprintf(stderr, "minimal_libusb_loop: exchange %lu failed: %s\n", exchanges,
                libusb_error_name(rc));
        status = rc == LIBUSB_ERROR_TIMEOUT ? EXIT_TIMED_OUT : EXIT_TRANSFER_FAILED;
    } else if (status == EXIT_SUCCESS && received != (unsigned long long)options.size * exchanges) {
        fprintf(stderr, "minimal_libusb_loop: received %llu bytes, expected %llu\n", received,
                (unsigned long long)options.size * exchanges);
        status = EXIT_TRANSFER_FAILED;
    }
    printf("%lu exchanges of %u bytes: received %llu bytes in %.3f s, %.2f MB/s\n", exchanges,
           options.size, received, seconds, seconds > 0 ? (double)received / seconds / 1e6 : 0.0);

    libusb_release_interface(handle, 0);
    libusb_close(handle);
    libusb_exit(NULL);
    return status;
}
