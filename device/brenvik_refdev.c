// brenvik-refdev: the reference bulk device for Brenvik, a FunctionFS gadget program.
//
// Protocol: the host writes a 64-byte command on bulk OUT; byte 1 is the reply length in units of
// 256 bytes. The device answers with one transfer of that many bytes on bulk IN, followed by a
// zero-length packet when the length is a non-zero multiple of the endpoint's max packet size.
//
// Reply data: the replies of one connection form a stream of little-endian 32-bit words, each
// holding its own byte offset in that stream (0, 4, 8, ...). The count starts at 0 when the host
// enables the function and runs on across replies, so a lost, repeated or restarted reply shows.
#define _GNU_SOURCE

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

enum {
    COMMAND_SIZE = 64,
    REPLY_UNIT = 256,
    MAX_REPLY_SIZE = 255 * REPLY_UNIT,
    FULL_SPEED_MAX_PACKET = 64,
    HIGH_SPEED_MAX_PACKET = 512,
    EXIT_USAGE = 64,
};

// Endpoint files are numbered by the order of the endpoints in the descriptors.
static const char OUT_ENDPOINT_FILE[] = "ep1";
static const char IN_ENDPOINT_FILE[] = "ep2";

static const char INTERFACE_NAME[] = "Brenvik bulk";
static const char INTERFACE_GUID[] = "{12345678-ABCD-1234-ABCD-FEDCBA987654}";
static const char GUID_PROPERTY_NAME[] = "DeviceInterfaceGUID";
static const uint32_t REG_SZ = 1;

// Linux 6.1 accepts only 0x0001 here; later kernels accept 0x0001 too, with a warning.
static const uint16_t OS_DESC_BCD_VERSION = 0x0001;
static const uint16_t OS_DESC_EXT_COMPAT_INDEX = 4;
static const uint16_t OS_DESC_EXT_PROP_INDEX = 5;
static const size_t OS_DESC_HEADER_SIZE = 11;
static const size_t EXT_COMPAT_SIZE = 24;
static const size_t EXT_PROP_FIXED_SIZE = 14;

static void log_message(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Every message on standard error: the program's name, the message, then `ending`.
static void report(const char *ending, const char *format, va_list args) {
    fputs("brenvik-refdev: ", stderr);
    vfprintf(stderr, format, args);
    fputs(ending, stderr);
}

static void log_message(const char *format, ...) {
    va_list args;
    va_start(args, format);
    report("\n", format, args);
    va_end(args);
}

static _Noreturn void die(const char *format, ...) __attribute__((format(printf, 1, 2)));

static _Noreturn void die(const char *format, ...) {
    va_list args;
    va_start(args, format);
    report("\n", format, args);
    va_end(args);
    exit(EXIT_FAILURE);
}

struct blob {
    uint8_t data[512];
    size_t size;
};

static void put_bytes(struct blob *blob, const void *bytes, size_t count) {
    if (count > sizeof blob->data - blob->size)
        die("descriptor buffer too small");
    memcpy(blob->data + blob->size, bytes, count);
    blob->size += count;
}

static void put_u8(struct blob *blob, uint8_t value) {
    put_bytes(blob, &value, 1);
}

static void put_le16(struct blob *blob, uint16_t value) {
    const uint8_t bytes[] = {value & 0xFF, value >> 8};
    put_bytes(blob, bytes, sizeof bytes);
}

static void put_le32(struct blob *blob, uint32_t value) {
    const uint8_t bytes[] = {value & 0xFF, (value >> 8) & 0xFF, (value >> 16) & 0xFF, value >> 24};
    put_bytes(blob, bytes, sizeof bytes);
}

static void patch_le32(struct blob *blob, size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        blob->data[offset + i] = (value >> (8 * i)) & 0xFF;
}

static void put_interface_and_endpoints(struct blob *blob, uint16_t max_packet) {
    put_u8(blob, USB_DT_INTERFACE_SIZE);
    put_u8(blob, USB_DT_INTERFACE);
    put_u8(blob, 0); // bInterfaceNumber
    put_u8(blob, 0); // bAlternateSetting
    put_u8(blob, 2); // bNumEndpoints
    put_u8(blob, USB_CLASS_VENDOR_SPEC);
    put_u8(blob, 0); // bInterfaceSubClass
    put_u8(blob, 0); // bInterfaceProtocol
    put_u8(blob, 1); // iInterface: the first FunctionFS string

    const uint8_t addresses[] = {1 | USB_DIR_OUT, 2 | USB_DIR_IN};
    for (size_t i = 0; i < sizeof addresses; ++i) {
        put_u8(blob, USB_DT_ENDPOINT_SIZE);
        put_u8(blob, USB_DT_ENDPOINT);
        put_u8(blob, addresses[i]);
        put_u8(blob, USB_ENDPOINT_XFER_BULK);
        put_le16(blob, max_packet);
        put_u8(blob, 0); // bInterval
    }
}

static void put_os_desc_header(struct blob *blob, uint16_t index, size_t entries_size) {
    put_u8(blob, 0); // interface
    put_le32(blob, OS_DESC_HEADER_SIZE + entries_size);
    put_le16(blob, OS_DESC_BCD_VERSION);
    put_le16(blob, index);
    // One entry: bCount 1 and Reserved 0 (compat ID) read the same as wCount 1 (properties).
    put_le16(blob, 1);
}

static void put_os_descriptors(struct blob *blob) {
    put_os_desc_header(blob, OS_DESC_EXT_COMPAT_INDEX, EXT_COMPAT_SIZE);
    put_u8(blob, 0); // bFirstInterfaceNumber
    put_u8(blob, 1); // Reserved, must be 1
    put_bytes(blob, "WINUSB\0\0", 8);
    put_bytes(blob, (const uint8_t[14]){0}, 14); // SubCompatibleID and Reserved

    // FunctionFS takes the name and value in UTF-8, terminating NUL included, and sends them as
    // UTF-16 with the lengths doubled.
    const size_t property_size =
        EXT_PROP_FIXED_SIZE + sizeof GUID_PROPERTY_NAME + sizeof INTERFACE_GUID;
    put_os_desc_header(blob, OS_DESC_EXT_PROP_INDEX, property_size);
    put_le32(blob, property_size);
    put_le32(blob, REG_SZ);
    put_le16(blob, sizeof GUID_PROPERTY_NAME);
    put_bytes(blob, GUID_PROPERTY_NAME, sizeof GUID_PROPERTY_NAME);
    put_le32(blob, sizeof INTERFACE_GUID);
    put_bytes(blob, INTERFACE_GUID, sizeof INTERFACE_GUID);
}

static void build_descriptors(struct blob *blob) {
    blob->size = 0;
    put_le32(blob, FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
    put_le32(blob, 0); // length, patched below
    put_le32(blob, FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC | FUNCTIONFS_HAS_MS_OS_DESC);
    put_le32(blob, 3); // fs_count
    put_le32(blob, 3); // hs_count
    put_le32(blob, 2); // os_count: the compat ID header and the property header
    put_interface_and_endpoints(blob, FULL_SPEED_MAX_PACKET);
    put_interface_and_endpoints(blob, HIGH_SPEED_MAX_PACKET);
    put_os_descriptors(blob);
    patch_le32(blob, 4, blob->size);
}

static void build_strings(struct blob *blob) {
    blob->size = 0;
    put_le32(blob, FUNCTIONFS_STRINGS_MAGIC);
    put_le32(blob, 0); // length, patched below
    put_le32(blob, 1); // str_count
    put_le32(blob, 1); // lang_count
    put_le16(blob, 0x0409);
    put_bytes(blob, INTERFACE_NAME, sizeof INTERFACE_NAME);
    patch_le32(blob, 4, blob->size);
}

struct device {
    int ep0;
    int ep_out;
    int ep_in;
    long silent_after; // commands answered per connection before going silent; -1: never

    pthread_mutex_t lock;
    pthread_cond_t changed;
    bool enabled;
    unsigned generation; // counts ENABLE events
};

static unsigned current_generation(struct device *device) {
    pthread_mutex_lock(&device->lock);
    unsigned generation = device->generation;
    pthread_mutex_unlock(&device->lock);
    return generation;
}

// Returns the generation of an enabled connection newer than `after`.
static unsigned wait_for_connection_after(struct device *device, unsigned after) {
    pthread_mutex_lock(&device->lock);
    while (!device->enabled || device->generation == after)
        pthread_cond_wait(&device->changed, &device->lock);
    unsigned generation = device->generation;
    pthread_mutex_unlock(&device->lock);
    return generation;
}

static void set_enabled(struct device *device, bool enabled) {
    pthread_mutex_lock(&device->lock);
    if (enabled)
        ++device->generation;
    device->enabled = enabled;
    pthread_cond_broadcast(&device->changed);
    pthread_mutex_unlock(&device->lock);
}

struct connection {
    unsigned generation;
    unsigned max_packet;
    uint32_t stream_offset;
    long commands_answered;
};

static bool read_endpoint_descriptor(int fd, struct usb_endpoint_descriptor *descriptor) {
    if (ioctl(fd, FUNCTIONFS_ENDPOINT_DESC, descriptor) == 0)
        return true;
    log_message("cannot read an endpoint descriptor: %s", strerror(errno));
    return false;
}

static bool start_connection(struct device *device, struct connection *connection,
                             unsigned generation) {
    // FunctionFS hands out the descriptors of the current speed, with the addresses the UDC gave.
    struct usb_endpoint_descriptor in;
    struct usb_endpoint_descriptor out;
    if (!read_endpoint_descriptor(device->ep_in, &in) ||
        !read_endpoint_descriptor(device->ep_out, &out))
        return false;
    connection->generation = generation;
    connection->max_packet = in.wMaxPacketSize & 0x7FF;
    connection->stream_offset = 0;
    connection->commands_answered = 0;
    log_message("connected: max packet %u bytes, OUT 0x%02x, IN 0x%02x", connection->max_packet,
                out.bEndpointAddress, in.bEndpointAddress);
    return connection->max_packet != 0;
}

static bool is_disconnect(int error) {
    return error == ESHUTDOWN || error == ENODEV;
}

// Returns false when the connection has ended.
static bool write_all(struct device *device, const uint8_t *data, size_t size) {
    ssize_t written = write(device->ep_in, data, size);
    if (written == (ssize_t)size)
        return true;
    if (written < 0 && is_disconnect(errno))
        return false;
    log_message("reply write returned %zd of %zu bytes: %s", written, size,
                written < 0 ? strerror(errno) : "short write");
    return false;
}

static bool answer(struct device *device, struct connection *connection, unsigned units) {
    static uint8_t reply[MAX_REPLY_SIZE];
    size_t size = (size_t)units * REPLY_UNIT;
    for (size_t i = 0; i < size; i += 4) {
        uint32_t offset = connection->stream_offset;
        reply[i] = offset & 0xFF;
        reply[i + 1] = (offset >> 8) & 0xFF;
        reply[i + 2] = (offset >> 16) & 0xFF;
        reply[i + 3] = offset >> 24;
        connection->stream_offset += 4;
    }
    if (!write_all(device, reply, size))
        return false;
    // A transfer that fills its last packet needs a zero-length packet to end the host's read.
    if (size != 0 && size % connection->max_packet == 0)
        return write_all(device, reply, 0);
    return true;
}

// Serves one connection; returns the generation it ended in.
static unsigned serve_connection(struct device *device, unsigned generation) {
    struct connection connection;
    if (!start_connection(device, &connection, generation))
        return generation;
    bool silence_logged = false;
    for (;;) {
        uint8_t command[COMMAND_SIZE];
        ssize_t received = read(device->ep_out, command, sizeof command);
        if (received < 0) {
            if (is_disconnect(errno))
                return connection.generation;
            log_message("command read failed: %s", strerror(errno));
            usleep(10000);
            continue;
        }
        // A blocked read carries on into the next connection after a quick DISABLE and ENABLE.
        unsigned now = current_generation(device);
        if (now != connection.generation) {
            if (!start_connection(device, &connection, now))
                return now;
            silence_logged = false;
        }
        if (received != COMMAND_SIZE) {
            log_message("ignoring a %zd-byte command", received);
            continue;
        }
        // A silent device still takes the host's commands, so that it is the host's read of the
        // reply that times out, not its write.
        if (device->silent_after >= 0 && connection.commands_answered >= device->silent_after) {
            if (!silence_logged)
                log_message("silent after %ld commands", connection.commands_answered);
            silence_logged = true;
            continue;
        }
        if (!answer(device, &connection, command[1]))
            return connection.generation;
        ++connection.commands_answered;
    }
}

static void *serve_host(void *argument) {
    struct device *device = argument;
    unsigned ended = 0;
    for (;;) {
        unsigned generation = wait_for_connection_after(device, ended);
        ended = serve_connection(device, generation);
    }
    return NULL;
}

static void stall_setup(struct device *device, const struct usb_ctrlrequest *setup) {
    // FunctionFS stalls a pending request on an I/O in the direction opposite to its data stage.
    if (setup->bRequestType & USB_DIR_IN) {
        if (read(device->ep0, NULL, 0) == 0)
            return;
    } else if (write(device->ep0, NULL, 0) == 0) {
        return;
    }
    if (errno != EL2HLT)
        log_message("stalling a control request failed: %s", strerror(errno));
}

static _Noreturn void handle_events(struct device *device) {
    for (;;) {
        struct usb_functionfs_event events[4];
        ssize_t received = read(device->ep0, events, sizeof events);
        if (received < 0) {
            if (errno == EINTR)
                continue;
            die("reading ep0 events failed: %s", strerror(errno));
        }
        for (size_t i = 0; i < (size_t)received / sizeof events[0]; ++i) {
            const struct usb_functionfs_event *event = &events[i];
            switch (event->type) {
            case FUNCTIONFS_BIND:
                log_message("bound to a UDC");
                break;
            case FUNCTIONFS_UNBIND:
                log_message("unbound from the UDC");
                set_enabled(device, false);
                break;
            case FUNCTIONFS_ENABLE:
                log_message("enabled by the host");
                set_enabled(device, true);
                break;
            case FUNCTIONFS_DISABLE:
                log_message("disabled");
                set_enabled(device, false);
                break;
            case FUNCTIONFS_SETUP:
                log_message("stalling control request 0x%02x/0x%02x", event->u.setup.bRequestType,
                            event->u.setup.bRequest);
                stall_setup(device, &event->u.setup);
                break;
            case FUNCTIONFS_SUSPEND:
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
    fputs("Usage: brenvik-refdev [--silent-after N] FUNCTIONFS_DIR\n"
          "\n"
          "Serves the Brenvik bulk protocol on a FunctionFS instance mounted at FUNCTIONFS_DIR.\n"
          "\n"
          "  --silent-after N  answer only the first N commands of each connection, then stay\n"
          "                    silent so that the host's reads time out\n"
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

static long parse_count(const char *text) {
    char *end = NULL;
    errno = 0;
    unsigned long value = strtoul(text, &end, 10);
    if (text[0] < '0' || text[0] > '9' || *end != '\0' || errno != 0 || value > LONG_MAX)
        usage_error("--silent-after needs a non-negative number, not '%s'", text);
    return (long)value;
}

int main(int argc, char **argv) {
    static const struct option options[] = {
        {"silent-after", required_argument, NULL, 's'},
        {"help", no_argument, NULL, 'h'},
        {NULL, 0, NULL, 0},
    };
    struct device device = {
        .silent_after = -1,
        .lock = PTHREAD_MUTEX_INITIALIZER,
        .changed = PTHREAD_COND_INITIALIZER,
    };

    opterr = 0;
    int option;
    while ((option = getopt_long(argc, argv, ":h", options, NULL)) != -1) {
        switch (option) {
        case 's':
            device.silent_after = parse_count(optarg);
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
    device.ep0 = open_in(directory, "ep0", O_RDWR);
    build_descriptors(&blob);
    write_blob(device.ep0, &blob, "descriptors");
    build_strings(&blob);
    write_blob(device.ep0, &blob, "strings");
    device.ep_out = open_in(directory, OUT_ENDPOINT_FILE, O_RDONLY);
    device.ep_in = open_in(directory, IN_ENDPOINT_FILE, O_WRONLY);
    log_message("descriptors written to %s", directory);

    pthread_t server;
    int error = pthread_create(&server, NULL, serve_host, &device);
    if (error != 0)
        die("cannot start the I/O thread: %s", strerror(error));
    handle_events(&device);
}
