// Reads the Microsoft OS 1.0 descriptors the way Windows does before it binds WinUSB: string 0xEE,
// the extended compat ID (wIndex 4) and interface 0's extended properties (wIndex 5). Then sends
// interface 0 a vendor request of each direction that the device does not know: both must stall
// at once, not time out.
#include <libusb.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

enum {
    OS_STRING_INDEX = 0xEE,
    EXT_COMPAT_INDEX = 4,
    EXT_PROP_INDEX = 5,
    TIMEOUT_MS = 2000,
    UNKNOWN_REQUEST = 0x42,
};

static uint32_t le32(const uint8_t *bytes) {
    return bytes[0] | (uint32_t)bytes[1] << 8 | (uint32_t)bytes[2] << 16 | (uint32_t)bytes[3] << 24;
}

static uint16_t le16(const uint8_t *bytes) {
    return bytes[0] | (uint16_t)(bytes[1] << 8);
}

// Prints UTF-16LE text that should be ASCII, up to a NUL; '?' marks anything else.
static void print_utf16(const uint8_t *text, size_t bytes) {
    for (size_t i = 0; i + 1 < bytes; i += 2) {
        uint16_t unit = le16(text + i);
        if (unit == 0)
            break;
        putchar(unit < 0x80 ? unit : '?');
    }
}

static bool print_os_string(libusb_device_handle *handle, uint8_t *vendor_code) {
    uint8_t string[255];
    int length = libusb_get_string_descriptor(handle, OS_STRING_INDEX, 0, string, sizeof string);
    if (length < 18) {
        fprintf(stderr, "os_descriptor_probe: string 0xEE: %s\n",
                length < 0 ? libusb_error_name(length) : "too short");
        return false;
    }
    *vendor_code = string[16];
    printf("os_string=");
    print_utf16(string + 2, 14);
    printf(" vendor_code=0x%02x\n", *vendor_code);
    return true;
}

static bool print_compat_id(libusb_device_handle *handle, uint8_t vendor_code) {
    uint8_t reply[40];
    int length = libusb_control_transfer(
        handle, LIBUSB_ENDPOINT_IN | LIBUSB_REQUEST_TYPE_VENDOR | LIBUSB_RECIPIENT_DEVICE,
        vendor_code, 0, EXT_COMPAT_INDEX, reply, sizeof reply, TIMEOUT_MS);
    if (length < (int)sizeof reply) {
        fprintf(stderr, "os_descriptor_probe: compat ID: %s\n",
                length < 0 ? libusb_error_name(length) : "too short");
        return false;
    }
    printf("compat_interface=%u compat_id=%.8s\n", reply[16], (const char *)reply + 18);
    return true;
}

static bool print_properties(libusb_device_handle *handle, uint8_t vendor_code) {
    uint8_t reply[1024];
    int length = libusb_control_transfer(
        handle, LIBUSB_ENDPOINT_IN | LIBUSB_REQUEST_TYPE_VENDOR | LIBUSB_RECIPIENT_INTERFACE,
        vendor_code, 0, EXT_PROP_INDEX, reply, sizeof reply, TIMEOUT_MS);
    if (length < 10) {
        fprintf(stderr, "os_descriptor_probe: properties: %s\n",
                length < 0 ? libusb_error_name(length) : "too short");
        return false;
    }
    unsigned count = le16(reply + 8);
    size_t offset = 10;
    for (unsigned i = 0; i < count; ++i) {
        if (offset + 14 > (size_t)length)
            return false;
        const uint8_t *property = reply + offset;
        uint32_t size = le32(property);
        uint16_t name_length = le16(property + 8);
        if (size < 14u + name_length || offset + size > (size_t)length)
            return false;
        uint32_t data_length = le32(property + 10 + name_length);
        printf("property type=%u name=", le32(property + 4));
        print_utf16(property + 10, name_length);
        printf(" value=");
        print_utf16(property + 14 + name_length, data_length);
        putchar('\n');
        offset += size;
    }
    return true;
}

static bool print_unknown_request_replies(libusb_device_handle *handle) {
    uint8_t data[8] = {0};
    int in = libusb_control_transfer(
        handle, LIBUSB_ENDPOINT_IN | LIBUSB_REQUEST_TYPE_VENDOR | LIBUSB_RECIPIENT_INTERFACE,
        UNKNOWN_REQUEST, 0, 0, data, sizeof data, TIMEOUT_MS);
    int out = libusb_control_transfer(
        handle, LIBUSB_ENDPOINT_OUT | LIBUSB_REQUEST_TYPE_VENDOR | LIBUSB_RECIPIENT_INTERFACE,
        UNKNOWN_REQUEST, 0, 0, data, sizeof data, TIMEOUT_MS);
    printf("unknown_request_in=%s unknown_request_out=%s\n",
           in < 0 ? libusb_error_name(in) : "answered",
           out < 0 ? libusb_error_name(out) : "answered");
    return true;
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fputs("Usage: os_descriptor_probe VID PID   (hexadecimal)\n", stderr);
        return 64;
    }
    uint16_t vid = (uint16_t)strtoul(argv[1], NULL, 16);
    uint16_t pid = (uint16_t)strtoul(argv[2], NULL, 16);
    if (libusb_init(NULL) != 0)
        return 2;
    libusb_device_handle *handle = libusb_open_device_with_vid_pid(NULL, vid, pid);
    if (handle == NULL) {
        fprintf(stderr, "os_descriptor_probe: no device %04x:%04x can be opened\n", vid, pid);
        libusb_exit(NULL);
        return 2;
    }
    uint8_t vendor_code = 0;
    bool ok = print_os_string(handle, &vendor_code) && print_compat_id(handle, vendor_code) &&
              print_properties(handle, vendor_code) && print_unknown_request_replies(handle);
    libusb_close(handle);
    libusb_exit(NULL);
    return ok ? 0 : 1;
}
