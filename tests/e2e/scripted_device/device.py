"""The scripted device: its descriptors, what it answers to control requests, and how its bulk
pipes behave. Nothing here knows about USB/IP; usbip.py carries requests in and answers out.

Control requests go through the script's rules first (the first rule whose predicate matches
decides); a request that no rule decides gets the standard answer from the descriptors. The bulk
pipes speak the reference device's protocol: a 64-byte command on OUT whose byte 1 asks for
byte1 * 256 bytes, answered by one transfer on IN that ends with a zero-length packet when its
length is a multiple of the packet size. The replies of one configuration form a stream of
little-endian 32-bit words holding their own offset, which restarts at 0 on SET_CONFIGURATION."""

import array
import collections
import struct
import sys

from descriptors import (DT_BOS, DT_CONFIG, DT_DEVICE, DT_DEVICE_QUALIFIER, DT_STRING,
                         device_qualifier)

EPIPE = -32
EOVERFLOW = -75

GET_STATUS = 0x00
CLEAR_FEATURE = 0x01
SET_FEATURE = 0x03
GET_DESCRIPTOR = 0x06
GET_CONFIGURATION = 0x08
SET_CONFIGURATION = 0x09
GET_INTERFACE = 0x0A
SET_INTERFACE = 0x0B
ENDPOINT_HALT = 0x00

REQUEST_TYPE_VENDOR = 0x40
RECIPIENT_INTERFACE = 0x01
RECIPIENT_ENDPOINT = 0x02

# Protocol version 2 (device/README.md): vendor requests to interface 0.
INFO = 0xB0
STORE = 0xB4
READ_BACK = 0xB5
LARGEST_STORE = 4096
VENDOR_IN_TO_INTERFACE = 0xC1
VENDOR_OUT_TO_INTERFACE = 0x41


class Setup:
    def __init__(self, raw):
        (self.request_type, self.request, self.value, self.index,
         self.length) = struct.unpack("<BBHHH", raw)

    @property
    def device_to_host(self):
        return bool(self.request_type & 0x80)

    def __str__(self):
        return "%02x %02x %04x %04x %d" % (self.request_type, self.request, self.value,
                                          self.index, self.length)


class Answer:
    """What the device does with a control request. data=None with none of the flags gives the
    standard answer, after delay_ms when that is set."""

    def __init__(self, data=None, stall=False, delay_ms=0, silent=False, detach=False):
        self.data = data
        self.stall = stall
        self.delay_ms = delay_ms
        self.silent = silent
        self.detach = detach


STALL = Answer(stall=True)
SILENT = Answer(silent=True)
DETACH = Answer(detach=True)


def get_descriptor(descriptor_type, index=None):
    return lambda s: (s.request_type == 0x80 and s.request == GET_DESCRIPTOR and
                      s.value >> 8 == descriptor_type and
                      (index is None or s.value & 0xFF == index))


def vendor_request(code, index=None, recipients=(0, 1), value=None):
    return lambda s: (s.request_type & 0x60 == REQUEST_TYPE_VENDOR and s.request == code and
                      s.request_type & 0x1F in recipients and
                      (index is None or s.index == index) and
                      (value is None or s.value in value))


class Protocol2:
    """The ep0 side of protocol version 2 that control-readback needs: INFO offers the classic
    mode alone with STORE and READ-BACK, and those two keep and return bytes. The other requests
    of the protocol stall, as the modes they set are not offered. read_back(kept, length) gives
    READ-BACK's data stage, so that a script can make it differ from what was stored."""

    def __init__(self, read_back=None):
        self.kept = b""
        self.read_back = read_back or (lambda kept, length: kept[:length])

    @staticmethod
    def info():
        # Magic, version 2, length 20, modes (classic only), largest transfer (the largest
        # classic reply), queue depth, patterns (the offset words), requests (STORE, READ-BACK).
        return b"BRNV" + struct.pack("<BBHIHHI", 2, 20, 1 << 0, 255 * 256, 64, 1, 1 << 0)

    def answer(self, setup, data):
        if setup.index != 0 or setup.value != 0:
            return EPIPE, b""
        if setup.request_type == VENDOR_IN_TO_INTERFACE and setup.request == INFO:
            return 0, self.info()[:setup.length]
        if setup.length > LARGEST_STORE:
            return EPIPE, b""
        if setup.request_type == VENDOR_OUT_TO_INTERFACE and setup.request == STORE:
            self.kept = bytes(data[:setup.length])
            return 0, b""
        if setup.request_type == VENDOR_IN_TO_INTERFACE and setup.request == READ_BACK:
            return 0, self.read_back(self.kept, setup.length)[:setup.length]
        return EPIPE, b""


class BulkFault:
    """A misbehaviour of the bulk pipes for the commands after the first `after` ones:
    short (256 bytes too few), long (256 bytes too many), babble (a packet longer than the
    packet size), silent (no reply), stall (the IN pipe halts once, until the host clears the
    halt), detach (the device leaves the bus when the command arrives)."""

    KINDS = ("short", "long", "babble", "silent", "stall", "detach")

    def __init__(self, kind, after=0):
        if kind not in self.KINDS:
            raise ValueError("bulk fault %r is none of %s" % (kind, ", ".join(self.KINDS)))
        self.kind = kind
        self.after = after


class Device:
    def __init__(self, speed, descriptor, configuration, strings, bos=None, bulk_in=0x81,
                 bulk_out=0x01, rules=(), bulk_fault=None, protocol2=None):
        if speed not in ("high", "full"):
            raise ValueError("speed %r is neither high nor full" % speed)
        self.speed = speed
        self.descriptor = descriptor
        self.configuration = configuration
        self.strings = dict(strings)
        self.bos = bos
        self.bulk_in = bulk_in
        self.bulk_out = bulk_out
        self.rules = list(rules)
        self.delays = []
        self.bulk_fault = bulk_fault
        # A Protocol2, or None for a device of the classic protocol, which stalls its requests.
        self.protocol2 = protocol2
        self.max_packet = 512 if speed == "high" else 64
        self.configured = 0
        self.halted = set()
        self.stalled_once = False
        self.commands = 0
        self.offset = 0
        # What the IN endpoint has ready to send, packet by packet; b"" is a zero-length packet.
        self.in_packets = collections.deque()

    def on(self, predicate, answer):
        self.rules.append((predicate, answer))
        return self

    def slow_down(self, predicate, delay_ms):
        """Makes the requests that match wait delay_ms before whatever answer they get."""
        self.delays.append((predicate, delay_ms))
        return self

    def delay_for(self, setup, answer):
        if answer is not None and answer.delay_ms:
            return answer.delay_ms
        return next((delay for predicate, delay in self.delays if predicate(setup)), 0)

    # Control requests.

    def rule_for(self, setup):
        for predicate, answer in self.rules:
            if predicate(setup):
                return answer
        return None

    def standard_answer(self, setup, data):
        """Returns (status, bytes) for a request that no rule decided; acts on the requests that
        change the device's state."""
        kind, recipient = setup.request_type & 0x60, setup.request_type & 0x1F
        if kind == REQUEST_TYPE_VENDOR and self.protocol2 is not None:
            return self.protocol2.answer(setup, data)
        if kind != 0:
            return EPIPE, b""
        request = setup.request
        if request == GET_DESCRIPTOR and setup.device_to_host:
            found = self.descriptor_bytes(setup.value >> 8, setup.value & 0xFF)
            return (EPIPE, b"") if found is None else (0, found[:setup.length])
        if request == SET_CONFIGURATION:
            self.configured = setup.value & 0xFF
            self.reset_pipes()
            return 0, b""
        if request == GET_CONFIGURATION:
            return 0, bytes([self.configured])
        if request == SET_INTERFACE:
            self.reset_pipes()
            return 0, b""
        if request == GET_INTERFACE:
            return 0, b"\0"
        if request == GET_STATUS:
            halted = recipient == RECIPIENT_ENDPOINT and setup.index in self.halted
            return 0, struct.pack("<H", 1 if halted else 0)[:setup.length]
        if request in (CLEAR_FEATURE, SET_FEATURE):
            if recipient == RECIPIENT_ENDPOINT and setup.value == ENDPOINT_HALT:
                if request == CLEAR_FEATURE:
                    self.halted.discard(setup.index)
                    self.log("halt of endpoint %02x cleared" % setup.index)
                else:
                    self.halted.add(setup.index)
            return 0, b""
        return EPIPE, b""

    def descriptor_bytes(self, descriptor_type, index):
        if descriptor_type == DT_DEVICE:
            return self.descriptor
        if descriptor_type == DT_CONFIG and index == 0:
            return self.configuration
        if descriptor_type == DT_STRING:
            return self.strings.get(index)
        if descriptor_type == DT_BOS:
            return self.bos
        if descriptor_type == DT_DEVICE_QUALIFIER and self.speed == "high":
            return device_qualifier(self.descriptor)
        return None

    def reset_pipes(self):
        # SET_CONFIGURATION and SET_INTERFACE clear halts and restart the stream.
        self.halted.clear()
        self.in_packets.clear()
        self.offset = 0

    # Bulk pipes.

    def on_command(self, command):
        """Takes a command from bulk OUT. Returns "detach" when the device leaves the bus now."""
        index = self.commands
        self.commands += 1
        requested = command[1] * 256 if len(command) >= 2 else 0
        fault = self.bulk_fault
        kind = fault.kind if fault is not None and index >= fault.after else None
        if kind == "detach":
            self.log("command %d: leaving the bus" % index)
            return "detach"
        if kind == "stall" and not self.stalled_once:
            self.stalled_once = True
            self.halted.add(self.bulk_in)
            self.in_packets.clear()
            self.log("command %d: bulk IN halted" % index)
            return None
        if self.bulk_in in self.halted or kind == "silent":
            return None
        if kind == "short":
            self.queue_reply(max(requested - 256, 0))
        elif kind == "long":
            self.queue_reply(requested + 256)
        elif kind == "babble":
            self.queue_reply(requested, babble=True)
        else:
            self.queue_reply(requested)
        return None

    def stream(self, length):
        words = array.array("I", ((self.offset + 4 * i) & 0xFFFFFFFF
                                  for i in range((length + 3) // 4)))
        if sys.byteorder != "little":
            words.byteswap()
        self.offset = (self.offset + length) & 0xFFFFFFFF
        return words.tobytes()[:length]

    def queue_reply(self, length, babble=False):
        data = self.stream(length + (4 if babble else 0))
        size = self.max_packet
        packets = [data[start:start + size] for start in range(0, length, size)]
        if babble:
            # The last packet runs 4 bytes past the packet size: the host controller calls
            # that babble.
            packets[-1] = data[(len(packets) - 1) * size:]
        elif length % size == 0:
            packets.append(b"")
        self.in_packets.extend(packets)

    def fill_in_transfer(self, buffer, length):
        """Moves packets into an IN transfer of `length` bytes holding `buffer` so far. Returns
        the status when the transfer is complete (full, short packet, halt or babble), None while
        it waits for more packets."""
        if self.bulk_in in self.halted:
            return EPIPE
        if length == 0:
            return 0
        while self.in_packets:
            packet = self.in_packets.popleft()
            room = length - len(buffer)
            if len(packet) > self.max_packet or len(packet) > room:
                buffer += packet[:room]
                return EOVERFLOW
            buffer += packet
            if len(packet) < self.max_packet or len(buffer) == length:
                return 0
        return None

    def log(self, text):
        print("device: " + text, file=sys.stderr, flush=True)
