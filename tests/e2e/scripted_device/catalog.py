"""The scripted devices, by name. Each entry builds a Device from keyword parameters (serve.py's
--set); every one takes speed ("high" or "full"), pid and serial.

Most are the good devices below with one thing changed: an MS OS 2.0 device (bcdUSB 2.10, BOS
with the platform capability, the 162-byte set Windows reads for one WinUSB function), an MS OS
1.0 device (string 0xEE, compat ID, DeviceInterfaceGUID for interface 0), one that has both, and
a composite device whose interface 2 is the WinUSB function next to a CDC ACM function on
interfaces 0 and 1. The devices speak the classic protocol; readback_differs alone answers
protocol version 2's discovery."""

import descriptors as d
from device import (CLEAR_FEATURE, DETACH, ENDPOINT_HALT, GET_STATUS, SET_FEATURE, SILENT, STALL,
                    Answer, BulkFault, Device, Protocol2, get_descriptor, vendor_request)

OS20_CODE = 0x20
OS10_CODE = 0xCD
OS20_SET_INDEX = 7
COMPAT_ID_INDEX = 4
PROPERTIES_INDEX = 5
# A GUID with one digit missing from its last group.
MALFORMED_GUID = "{12345678-ABCD-1234-ABCD-FEDCBA98765}"


def strings(serial):
    return {0: d.language_ids(0x0409), 1: d.string("Brenvik"), 2: d.string("Scripted device"),
            3: d.string(serial)}


def single_function(speed, pid, serial, bcd_usb, bos=None, device_class=(0, 0, 0)):
    configuration = d.configuration(1, d.interface(0, d.bulk_pair(speed)))
    return Device(speed, d.device(pid=pid, bcd_usb=bcd_usb, device_class=device_class),
                  configuration, strings(serial), bos=bos)


def with_os20(device, os20_set, set_length=None, bos=None):
    length = len(os20_set) if set_length is None else set_length
    device.bos = bos if bos is not None else d.bos(d.usb2_extension_capability(),
                                                   d.os20_platform_capability(length, OS20_CODE))
    return device.on(vendor_request(OS20_CODE, OS20_SET_INDEX, recipients=(0,)),
                     Answer(data=os20_set))


def with_os10(device, compat=None, properties=None, os_string=None):
    device.strings[0xEE] = d.os10_string(OS10_CODE) if os_string is None else os_string
    device.on(vendor_request(OS10_CODE, COMPAT_ID_INDEX, recipients=(0,)),
              Answer(data=compat if compat is not None else d.os10_compat_id((0, b"WINUSB"))))
    return device.on(vendor_request(OS10_CODE, PROPERTIES_INDEX),
                     Answer(data=properties if properties is not None
                            else d.os10_guid_properties()))


def os20(speed="high", pid=0x0001, serial="os20", os20_set=None, set_length=None, bos=None):
    device = single_function(speed, pid, serial, 0x0210)
    return with_os20(device, os20_set if os20_set is not None else d.os20_winusb_set(),
                     set_length, bos)


def os10(speed="high", pid=0x0001, serial="os10", **os10_parts):
    return with_os10(single_function(speed, pid, serial, 0x0200), **os10_parts)


# Both kinds: a BOS with the MS OS 2.0 capability and the MS OS 1.0 descriptors as well.
def os20_and_os10(speed="high", pid=0x0001, serial="both", bos=None):
    return with_os10(os20(speed, pid, serial, bos=bos))


def composite(speed="high", pid=0x0001, serial="composite", bcd_usb=0x0210):
    body = (d.cdc_acm_function(0, speed) + d.interface(2, d.bulk_pair(speed)))
    device = Device(speed, d.device(pid=pid, bcd_usb=bcd_usb, device_class=(0xEF, 0x02, 0x01)),
                    d.configuration(3, body), strings(serial))
    # What cdc_acm asks of its function: line coding and control line state.
    device.on(lambda s: s.request_type == 0x21, Answer(data=b""))
    return device.on(lambda s: s.request_type == 0xA1 and s.request == 0x21,
                     Answer(data=bytes([0x80, 0x25, 0, 0, 0, 0, 8])))


def composite_os20(speed="high", pid=0x0001, serial="composite-os20"):
    winusb = d.os20_function_subset(2, d.os20_compatible_id(), d.os20_guids_property(d.GUID))
    return with_os20(composite(speed, pid, serial),
                     d.os20_set(d.os20_configuration_subset(winusb)))


def composite_os10(speed="high", pid=0x0001, serial="composite-os10"):
    device = composite(speed, pid, serial, bcd_usb=0x0200)
    device.strings[0xEE] = d.os10_string(OS10_CODE)
    device.on(vendor_request(OS10_CODE, COMPAT_ID_INDEX, recipients=(0,)),
              Answer(data=d.os10_compat_id((0, b""), (2, b"WINUSB"))))
    # Interface 2's properties; firmware puts the interface number in either byte of wValue.
    device.on(vendor_request(OS10_CODE, PROPERTIES_INDEX, value=(0x0200, 0x0002)),
              Answer(data=d.os10_guid_properties()))
    return device.on(vendor_request(OS10_CODE, PROPERTIES_INDEX), STALL)


def os20_bos_claims_more(**common):
    good = d.os20_winusb_set()
    caps = (d.usb2_extension_capability(), d.os20_platform_capability(len(good), OS20_CODE))
    return os20(bos=d.bos(*caps, total_length=5 + sum(map(len, caps)) + 32), **common)


# A capability whose bLength is 0 ends any careful walk before the MS OS 2.0 capability, so only
# MS OS 1.0 can name the GUID.
def bos_capability_length_0(**common):
    bos = d.bos(d.capability(0x02, bytes(4), length=0),
                d.os20_platform_capability(len(d.os20_winusb_set()), OS20_CODE))
    return os20_and_os10(bos=bos, **common)


# A platform capability of 3 bytes (no UUID) before the real one.
def bos_capability_length_3(**common):
    bos = d.bos(d.capability(0x05, b""),
                d.os20_platform_capability(len(d.os20_winusb_set()), OS20_CODE))
    return os20(bos=bos, **common)


def os20_set_claims_more(**common):
    good = d.os20_winusb_set()
    return os20(os20_set=d.os20_set(d.os20_compatible_id(), d.os20_guids_property(d.GUID),
                                    total_length=len(good) + 0x400), **common)


def os20_subsets_overflow(**common):
    winusb = d.os20_function_subset(0, d.os20_compatible_id(), d.os20_guids_property(d.GUID),
                                    length=0x0800)
    return os20(os20_set=d.os20_set(d.os20_configuration_subset(winusb, length=0x1000)), **common)


def os20_guid_unterminated(**common):
    return os20(os20_set=d.os20_set(d.os20_compatible_id(),
                                    d.os20_guids_property(d.GUID, terminated=False)), **common)


def os20_guid_malformed(**common):
    return os20(os20_set=d.os20_set(d.os20_compatible_id(), d.os20_guids_property(MALFORMED_GUID)),
                **common)


def os10_string_short(**common):
    return os10(os_string=d.os10_string(OS10_CODE)[:16], **common)


def os10_string_signature(**common):
    return os10(os_string=d.os10_string(OS10_CODE, signature="MSFT200"), **common)


def os10_compat_huge_count(**common):
    return os10(compat=d.os10_compat_id((0, b"WINUSB"), count=255), **common)


def os10_properties_claim_64k(**common):
    return os10(properties=d.os10_guid_properties(length=0x10000), **common)


# A valid set one byte longer than a page: the GUID comes last, past byte 4096.
def os20_set_4097(**common):
    fixed = len(d.os20_set(d.os20_property(d.REG_BINARY, "Padding", b""), d.os20_compatible_id(),
                           d.os20_guids_property(d.GUID)))
    padding = d.os20_property(d.REG_BINARY, "Padding", bytes(4097 - fixed))
    return os20(os20_set=d.os20_set(padding, d.os20_compatible_id(),
                                    d.os20_guids_property(d.GUID)), **common)


def os20_capability_claims_ffff(**common):
    return os20(set_length=0xFFFF, **common)


def os20_set_stalls(**common):
    device = os20_and_os10(**common)
    device.rules.insert(0, (vendor_request(OS20_CODE, OS20_SET_INDEX), STALL))
    return device


def os20_set_silent(**common):
    device = os20_and_os10(**common)
    device.rules.insert(0, (vendor_request(OS20_CODE, OS20_SET_INDEX), SILENT))
    return device


def bos_stalls(**common):
    device = os20_and_os10(**common)
    return device.on(get_descriptor(d.DT_BOS), STALL)


def probe_requests(setup):
    return (get_descriptor(d.DT_BOS)(setup) or get_descriptor(d.DT_STRING, 0xEE)(setup) or
            setup.request_type & 0x60 == 0x40)


# Every request the probe makes (BOS, string 0xEE, vendor requests) is answered after 290 ms.
def os20_slow(delay_ms=290, **common):
    return os20(**common).slow_down(probe_requests, delay_ms)


def detach_at_set(**common):
    device = os20(**common)
    device.rules.insert(0, (vendor_request(OS20_CODE, OS20_SET_INDEX), DETACH))
    return device


def bulk(kind):
    def build(after=3, **common):
        device = os20(**common)
        device.bulk_fault = BulkFault(kind, after)
        return device
    return build


# The battery's devices: the MS OS 1.0 device, which passes every case the classic protocol allows,
# and the same with one firmware bug each, which fails exactly one case.
def battery_good(**common):
    return os10(**common)


def endpoint_feature(request):
    return lambda s: (s.request_type == 0x02 and s.request == request and
                      s.value == ENDPOINT_HALT)


# SET_FEATURE(ENDPOINT_HALT) acknowledged and ignored: nothing stalls.
def halt_ignored(**common):
    return os10(**common).on(endpoint_feature(SET_FEATURE), Answer(data=b""))


# The first CLEAR_FEATURE(ENDPOINT_HALT) of a halted endpoint acknowledged and lost, as by
# firmware that clears a halt only when its DMA is idle and finds it busy: the halt stays until
# the host clears it again.
def halt_kept(**common):
    device = os10(**common)
    lost = set()

    def loses(setup):
        if not endpoint_feature(CLEAR_FEATURE)(setup) or setup.index not in device.halted:
            return False
        if setup.index in lost:
            return False
        lost.add(setup.index)
        return True
    return device.on(loses, Answer(data=b""))


# 64-byte bulk packets at high speed, which USB 2.0 does not allow (the kernel takes 512 instead).
def bulk_64_at_high_speed(pid=0x0001, serial="bulk64", **common):
    device = os10(pid=pid, serial=serial, **common)
    device.configuration = d.configuration(
        1, d.interface(0, [d.endpoint(0x01, d.EP_BULK, 64), d.endpoint(0x81, d.EP_BULK, 64)]))
    return device


def no_qualifier(**common):
    return os10(**common).on(get_descriptor(d.DT_DEVICE_QUALIFIER), STALL)


# GET_STATUS of the device never answered; everything else is.
def status_silent(**common):
    return os10(**common).on(lambda s: s.request_type == 0x80 and s.request == GET_STATUS, SILENT)


# Protocol version 2's STORE and READ-BACK, whose read-back has the first byte of its second packet
# inverted, as by firmware that copies each packet of a data stage to the wrong offset but the
# first; one packet or less reads back whole.
def readback_differs(**common):
    device = os10(**common)
    packet = device.descriptor[7]  # bMaxPacketSize0

    def read_back(kept, length):
        data = bytearray(kept[:length])
        if len(data) > packet:
            data[packet] ^= 0xFF
        return bytes(data)
    device.protocol2 = Protocol2(read_back)
    return device


DEVICES = {
    "os20": os20,
    "os10": os10,
    "composite_os20": composite_os20,
    "composite_os10": composite_os10,
    "bos_claims_more": os20_bos_claims_more,
    "bos_capability_length_0": bos_capability_length_0,
    "bos_capability_length_3": bos_capability_length_3,
    "set_claims_more": os20_set_claims_more,
    "subsets_overflow": os20_subsets_overflow,
    "guid_unterminated": os20_guid_unterminated,
    "guid_malformed": os20_guid_malformed,
    "os_string_short": os10_string_short,
    "os_string_signature": os10_string_signature,
    "compat_huge_count": os10_compat_huge_count,
    "properties_claim_64k": os10_properties_claim_64k,
    "set_4097": os20_set_4097,
    "capability_claims_ffff": os20_capability_claims_ffff,
    "set_stalls": os20_set_stalls,
    "set_silent": os20_set_silent,
    "bos_stalls": bos_stalls,
    "slow": os20_slow,
    "detach_at_set": detach_at_set,
    "bulk_short": bulk("short"),
    "bulk_long": bulk("long"),
    "bulk_babble": bulk("babble"),
    "bulk_silent": bulk("silent"),
    "bulk_stall": bulk("stall"),
    "bulk_detach": bulk("detach"),
    "battery_good": battery_good,
    "halt_ignored": halt_ignored,
    "halt_kept": halt_kept,
    "bulk_64_at_high_speed": bulk_64_at_high_speed,
    "no_qualifier": no_qualifier,
    "status_silent": status_silent,
    "readback_differs": readback_differs,
}
