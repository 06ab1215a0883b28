#include "descriptors.h"

#include "log.h"

#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <string.h>

enum {
    FULL_SPEED_MAX_PACKET = 64,
    HIGH_SPEED_MAX_PACKET = 512,
    SUPER_SPEED_MAX_PACKET = 1024,
    // Packets per burst - 1: 16, the most USB 3.2 allows, so that a controller never waits on
    // the device between packets.
    SUPER_SPEED_MAX_BURST = 15,
};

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

// At SuperSpeed each endpoint descriptor is followed by its companion.
static void put_interface_and_endpoints(struct blob *blob, uint16_t max_packet, int companions) {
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
        if (companions) {
            put_u8(blob, USB_DT_SS_EP_COMP_SIZE);
            put_u8(blob, USB_DT_SS_ENDPOINT_COMP);
            put_u8(blob, SUPER_SPEED_MAX_BURST);
            put_u8(blob, 0);   // bmAttributes: no streams
            put_le16(blob, 0); // wBytesPerInterval: bulk has none
        }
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

void build_descriptors(struct blob *blob) {
    blob->size = 0;
    put_le32(blob, FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
    put_le32(blob, 0); // length, patched below
    put_le32(blob, FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC | FUNCTIONFS_HAS_SS_DESC |
                       FUNCTIONFS_HAS_MS_OS_DESC);
    put_le32(blob, 3); // fs_count
    put_le32(blob, 3); // hs_count
    put_le32(blob, 5); // ss_count: the interface, each endpoint and its companion
    put_le32(blob, 2); // os_count: the compat ID header and the property header
    put_interface_and_endpoints(blob, FULL_SPEED_MAX_PACKET, 0);
    put_interface_and_endpoints(blob, HIGH_SPEED_MAX_PACKET, 0);
    put_interface_and_endpoints(blob, SUPER_SPEED_MAX_PACKET, 1);
    put_os_descriptors(blob);
    patch_le32(blob, 4, blob->size);
}

void build_strings(struct blob *blob) {
    blob->size = 0;
    put_le32(blob, FUNCTIONFS_STRINGS_MAGIC);
    put_le32(blob, 0); // length, patched below
    put_le32(blob, 1); // str_count
    put_le32(blob, 1); // lang_count
    put_le16(blob, 0x0409);
    put_bytes(blob, INTERFACE_NAME, sizeof INTERFACE_NAME);
    patch_le32(blob, 4, blob->size);
}
