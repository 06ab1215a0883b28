"""The device side of USB/IP's URB phase over one connected stream socket: USBIP_CMD_SUBMIT and
USBIP_CMD_UNLINK in, USBIP_RET_SUBMIT and USBIP_RET_UNLINK out, each a 48-byte big-endian header,
with the transfer data after the header (OUT data after CMD_SUBMIT, IN data after RET_SUBMIT).

vhci-hcd gives up the whole connection when an answer names a request it no longer waits for,
so an unlinked request is never answered afterwards, and the answer to an unlink says whether the
request was still pending (-ECONNRESET) or already answered (0)."""

import collections
import heapq
import itertools
import select
import socket
import struct
import time

from device import EPIPE, Setup

CMD_SUBMIT = 1
CMD_UNLINK = 2
RET_SUBMIT = 3
RET_UNLINK = 4
DIR_IN = 1
ECONNRESET = -104
HEADER = struct.Struct(">IIIII28s")
SUBMIT = struct.Struct(">IiiiI8s")
RET_SUBMIT_FIELDS = struct.Struct(">iiiii8s")
ISO_DESCRIPTOR_SIZE = 16


class Urb:
    def __init__(self, seqnum, endpoint, direction, length, number_of_packets):
        self.seqnum = seqnum
        self.endpoint = endpoint
        self.direction = direction
        self.length = length
        self.number_of_packets = number_of_packets
        self.buffer = bytearray()


class Connection:
    """Serves `device` on `sock` until the host closes the connection, the device leaves the bus
    (a script's detach) or stop() is called from a signal handler."""

    def __init__(self, sock, device, log):
        self.sock = sock
        self.device = device
        self.log = log
        self.received = bytearray()
        # Bulk IN transfers in the order the host queued them.
        self.in_queue = collections.deque()
        # Requests that wait for a timer or for nothing at all, by seqnum.
        self.parked = {}
        self.timers = []
        self.timer_order = itertools.count()
        self.running = True

    def stop(self):
        self.running = False

    def serve(self):
        while self.running:
            timeout = 0.2
            if self.timers:
                timeout = min(timeout, max(0.0, self.timers[0][0] - time.monotonic()))
            readable, _, _ = select.select([self.sock], [], [], timeout)
            if readable:
                try:
                    chunk = self.sock.recv(1 << 20)
                except ConnectionError:
                    chunk = b""
                if not chunk:
                    self.log("the host closed the connection")
                    return "closed"
                self.received += chunk
                if self.take_messages() == "detach":
                    return "detach"
            if self.fire_timers() == "detach":
                return "detach"
        return "stopped"

    def take_messages(self):
        while len(self.received) >= HEADER.size:
            command, seqnum, _devid, direction, endpoint, rest = HEADER.unpack_from(self.received)
            if command == CMD_UNLINK:
                del self.received[:HEADER.size]
                self.unlink(seqnum, struct.unpack_from(">I", rest)[0])
                continue
            if command != CMD_SUBMIT:
                raise RuntimeError("unknown USB/IP command %d" % command)
            flags, length, _frame, packets, _interval, setup = SUBMIT.unpack(rest)
            data_length = length if direction != DIR_IN else 0
            # Transfers that are not isochronous say -1 (or 0) packets.
            if packets > 0:
                data_length += packets * ISO_DESCRIPTOR_SIZE
            if len(self.received) < HEADER.size + data_length:
                return None
            out_length = length if direction != DIR_IN else 0
            data = bytes(self.received[HEADER.size:HEADER.size + out_length])
            del self.received[:HEADER.size + data_length]
            urb = Urb(seqnum, endpoint, direction, length, packets)
            if self.submit(urb, setup, data) == "detach":
                return "detach"
        return None

    def submit(self, urb, setup, data):
        device = self.device
        if urb.endpoint == 0:
            return self.control(urb, Setup(setup), data)
        address = urb.endpoint | (0x80 if urb.direction == DIR_IN else 0)
        if address == device.bulk_out:
            if device.bulk_out in device.halted:
                self.answer(urb, EPIPE)
                return None
            self.answer(urb, 0, actual_length=len(data))
            if device.on_command(data) == "detach":
                return "detach"
            self.serve_in_queue()
            return None
        if address == device.bulk_in:
            self.in_queue.append(urb)
            self.serve_in_queue()
            return None
        if urb.direction == DIR_IN:
            # Other IN endpoints (a CDC notification, say) have nothing to send.
            self.parked[urb.seqnum] = urb
        else:
            self.answer(urb, 0, actual_length=len(data))
        return None

    def control(self, urb, setup, data):
        answer = self.device.rule_for(setup)
        if answer is not None and answer.detach:
            self.log("control %s: leaving the bus" % setup)
            return "detach"
        if answer is not None and answer.silent:
            self.log("control %s: no answer" % setup)
            self.parked[urb.seqnum] = urb
            return None
        delay_ms = self.device.delay_for(setup, answer)
        if delay_ms:
            self.parked[urb.seqnum] = urb
            due = time.monotonic() + delay_ms / 1000
            heapq.heappush(self.timers, (due, next(self.timer_order), urb.seqnum,
                                         lambda: self.finish_control(urb, setup, data, answer)))
            return None
        self.finish_control(urb, setup, data, answer)
        return None

    def finish_control(self, urb, setup, data, answer):
        if answer is not None and answer.stall:
            status, reply = EPIPE, b""
        elif answer is not None and answer.data is not None:
            status, reply = 0, answer.data[:setup.length]
        else:
            status, reply = self.device.standard_answer(setup, data)
        self.log("control %s: %s" % (setup, "stall" if status else "%d bytes" % (
            len(reply) if setup.device_to_host else len(data))))
        if setup.device_to_host:
            self.answer(urb, status, reply)
        else:
            self.answer(urb, status, actual_length=len(data) if status == 0 else 0)

    def fire_timers(self):
        while self.timers and self.timers[0][0] <= time.monotonic():
            _, _, seqnum, action = heapq.heappop(self.timers)
            # An unlinked request has left `parked` and gets no answer.
            if self.parked.pop(seqnum, None) is not None:
                action()
        return None

    def serve_in_queue(self):
        while self.in_queue:
            urb = self.in_queue[0]
            status = self.device.fill_in_transfer(urb.buffer, urb.length)
            if status is None:
                return
            self.in_queue.popleft()
            self.answer(urb, status, bytes(urb.buffer))

    def unlink(self, seqnum, target):
        pending = self.parked.pop(target, None)
        for urb in self.in_queue:
            if urb.seqnum == target:
                self.in_queue.remove(urb)
                pending = urb
                break
        if pending is not None and pending.endpoint == 0:
            self.log("control request %d unlinked before its answer" % target)
        self.send(HEADER.pack(RET_UNLINK, seqnum, 0, 0, 0, struct.pack(
            ">i24s", ECONNRESET if pending is not None else 0, b"")))

    def answer(self, urb, status, data=b"", actual_length=None):
        if actual_length is None:
            actual_length = len(data)
        fields = RET_SUBMIT_FIELDS.pack(status, actual_length, 0, urb.number_of_packets, 0, b"")
        self.send(HEADER.pack(RET_SUBMIT, urb.seqnum, 0, 0, 0, fields) +
                  (data if urb.direction == DIR_IN else b""))

    def send(self, message):
        try:
            self.sock.sendall(message)
        except OSError as error:
            # The host went away; the receiving side sees the end and stops.
            self.log("send failed: %s" % error)
            self.running = False


def connected_pair():
    """Returns (device_end, host_end): the two ends of a connected stream socket. vhci-hcd
    takes any stream socket; a socket pair needs no network (the guest's loopback is down)."""
    return socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
