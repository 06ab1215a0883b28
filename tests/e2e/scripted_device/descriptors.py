"""Builders for the bytes a scripted device sends: standard USB descriptors, the BOS, and the
Microsoft OS 1.0 and 2.0 descriptors. Every builder computes the length fields it owns, and each
takes an override for them, so that a script can make a device lie about a length on purpose."""

import struct
import uuid

GUID = "{12345678-ABCD-1234-ABCD-FEDCBA987654}"

DT_DEVICE = 0x01
DT_CONFIG = 0x02
DT_STRING = 0x03
DT_INTERFACE = 0x04
DT_ENDPOINT = 0x05
DT_DEVICE_QUALIFIER = 0x06
DT_INTERFACE_ASSOCIATION = 0x0B
DT_BOS = 0x0F
DT_DEVICE_CAPABILITY = 0x10
DT_CS_INTERFACE = 0x24

EP_BULK = 0x02
EP_INTERRUPT = 0x03

OS20_PLATFORM_UUID = uuid.UUID("D8DD60DF-4589-4CC7-9CD2-659D9E648A9F")
WINDOWS_81 = 0x06030000
REG_SZ = 1
REG_BINARY = 3
REG_MULTI_SZ = 7


def utf16(text, terminated=True):
    return text.encode("utf-16-le") + (b"\0\0" if terminated else b"")


def device(vid=0x1209, pid=0x0001, bcd_usb=0x0200, bcd_device=0x0100, device_class=(0, 0, 0),
           max_packet0=64, strings=(1, 2, 3), configurations=1):
    return struct.pack("<BBHBBBBHHHBBBB", 18, DT_DEVICE, bcd_usb, *device_class, max_packet0, vid,
                       pid, bcd_device, *strings, configurations)


def device_qualifier(device_descriptor):
    bcd_usb, klass, subclass, protocol, max_packet0 = struct.unpack_from("<HBBBB",
                                                                         device_descriptor, 2)
    return struct.pack("<BBHBBBBBB", 10, DT_DEVICE_QUALIFIER, bcd_usb, klass, subclass, protocol,
                       max_packet0, device_descriptor[17], 0)


def endpoint(address, attributes, max_packet, interval=0):
    return struct.pack("<BBBBHB", 7, DT_ENDPOINT, address, attributes, max_packet, interval)


def interface(number, endpoints=(), interface_class=(0xFF, 0, 0), alternate=0, string=0,
              extra=b""):
    return struct.pack("<BBBBBBBBB", 9, DT_INTERFACE, number, alternate, len(endpoints),
                       *interface_class, string) + extra + b"".join(endpoints)


def association(first, count, function_class):
    return struct.pack("<BBBBBBBB", 8, DT_INTERFACE_ASSOCIATION, first, count, *function_class, 0)


def configuration(interface_count, body, value=1, attributes=0x80, max_power_2ma=50):
    return struct.pack("<BBHBBBBB", 9, DT_CONFIG, 9 + len(body), interface_count, value, 0,
                       attributes, max_power_2ma) + body


def string(text):
    data = utf16(text, terminated=False)
    return bytes([2 + len(data), DT_STRING]) + data


def language_ids(*ids):
    return bytes([2 + 2 * len(ids), DT_STRING]) + struct.pack("<%dH" % len(ids), *ids)


def bulk_pair(speed, in_address=0x81, out_address=0x01):
    size = 512 if speed == "high" else 64
    return [endpoint(out_address, EP_BULK, size), endpoint(in_address, EP_BULK, size)]


# CDC ACM: a communication interface with its functional descriptors and a notification
# endpoint, and a data interface with a bulk pair; cdc_acm binds to the first one.
def cdc_acm_function(first_interface, speed, notify_address=0x83, in_address=0x82,
                     out_address=0x02):
    data_interface = first_interface + 1
    functional = (struct.pack("<BBBH", 5, DT_CS_INTERFACE, 0x00, 0x0110) +
                  struct.pack("<BBBBB", 5, DT_CS_INTERFACE, 0x01, 0x00, data_interface) +
                  struct.pack("<BBBB", 4, DT_CS_INTERFACE, 0x02, 0x02) +
                  struct.pack("<BBBBB", 5, DT_CS_INTERFACE, 0x06, first_interface, data_interface))
    communication = interface(first_interface, [endpoint(notify_address, EP_INTERRUPT, 16, 9)],
                              interface_class=(0x02, 0x02, 0x01), extra=functional)
    data = interface(data_interface, bulk_pair(speed, in_address, out_address),
                     interface_class=(0x0A, 0x00, 0x00))
    return association(first_interface, 2, (0x02, 0x02, 0x01)) + communication + data


def capability(capability_type, body, length=None):
    return bytes([3 + len(body) if length is None else length, DT_DEVICE_CAPABILITY,
                  capability_type]) + body


def os20_platform_capability(set_length, vendor_code, windows_version=WINDOWS_81):
    body = b"\0" + OS20_PLATFORM_UUID.bytes_le + struct.pack("<IHBB", windows_version,
                                                             set_length, vendor_code, 0)
    return capability(0x05, body)


def usb2_extension_capability():
    return capability(0x02, struct.pack("<I", 0))


def bos(*capabilities, total_length=None, count=None):
    body = b"".join(capabilities)
    return struct.pack("<BBHB", 5, DT_BOS, 5 + len(body) if total_length is None else total_length,
                       len(capabilities) if count is None else count) + body


# MS OS 2.0 descriptor set. A subset's length covers its header and what follows it; a set's
# total length covers everything.
def os20_set(*descriptors, windows_version=WINDOWS_81, total_length=None):
    body = b"".join(descriptors)
    return struct.pack("<HHIH", 10, 0x00, windows_version,
                       10 + len(body) if total_length is None else total_length) + body


def os20_configuration_subset(*descriptors, value=0, length=None):
    body = b"".join(descriptors)
    return struct.pack("<HHBBH", 8, 0x01, value, 0,
                       8 + len(body) if length is None else length) + body


def os20_function_subset(first_interface, *descriptors, length=None):
    body = b"".join(descriptors)
    return struct.pack("<HHBBH", 8, 0x02, first_interface, 0,
                       8 + len(body) if length is None else length) + body


def os20_compatible_id(compatible=b"WINUSB"):
    return struct.pack("<HH8s8s", 20, 0x03, compatible, b"")


def os20_property(data_type, name, data):
    name_bytes = utf16(name)
    return (struct.pack("<HHHH", 10 + len(name_bytes) + len(data), 0x04, data_type,
                        len(name_bytes)) + name_bytes + struct.pack("<H", len(data)) + data)


def os20_guids_property(*guids, terminated=True):
    data = b"".join(utf16(guid) for guid in guids)
    data = data + b"\0\0" if terminated else data[:-2]
    return os20_property(REG_MULTI_SZ, "DeviceInterfaceGUIDs", data)


# The set Windows reads for a single-function WinUSB device: header, compat ID, GUID (162 bytes).
def os20_winusb_set(guid=GUID):
    return os20_set(os20_compatible_id(), os20_guids_property(guid))


# MS OS 1.0: string 0xEE, the extended compat ID (wIndex 4) and extended properties (wIndex 5).
def os10_string(vendor_code, signature="MSFT100", length=None):
    data = utf16(signature, terminated=False) + bytes([vendor_code, 0])
    return bytes([2 + len(data) if length is None else length, DT_STRING]) + data


def os10_compat_id(*functions, count=None, length=None):
    sections = b"".join(struct.pack("<BB8s8s6s", first, 1, compatible, b"", b"")
                        for first, compatible in functions)
    return struct.pack("<IHHB7s", 16 + len(sections) if length is None else length, 0x0100, 4,
                       len(functions) if count is None else count, b"") + sections


def os10_properties(*properties, length=None):
    sections = b""
    for data_type, name, data in properties:
        name_bytes = utf16(name)
        sections += struct.pack("<IIH", 14 + len(name_bytes) + len(data), data_type,
                                len(name_bytes)) + name_bytes + struct.pack("<I", len(data)) + data
    return struct.pack("<IHHH", 10 + len(sections) if length is None else length, 0x0100, 5,
                       len(properties)) + sections


def os10_guid_properties(guid=GUID, length=None):
    return os10_properties((REG_SZ, "DeviceInterfaceGUID", utf16(guid)), length=length)
