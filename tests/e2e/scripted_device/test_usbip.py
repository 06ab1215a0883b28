"""The parts of the USB/IP device side that the e2e scenarios only reach once the host behaves
well: the halt that lasts until CLEAR_FEATURE, unlinks (vhci-hcd drops the connection when an
answer names a request it no longer waits for) and babble. A test plays vhci-hcd on a socket
pair; no kernel is needed."""

import os
import socket
import struct
import sys
import threading
import unittest

# The modules sit in the source tree, which is read-only in the guest.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import catalog  # noqa: E402
from device import EOVERFLOW, EPIPE  # noqa: E402
from usbip import (CMD_SUBMIT, CMD_UNLINK, DIR_IN, ECONNRESET, HEADER, RET_SUBMIT,  # noqa: E402
                   RET_UNLINK, SUBMIT, Connection)

COMMAND_4096 = bytes([0, 16]) + bytes(62)


class Host:
    """vhci-hcd's side of one connection to a catalog device."""

    def __init__(self, name, **parameters):
        self.device = catalog.DEVICES[name](**parameters)
        self.device.log = lambda text: None
        self.device_end, self.sock = socket.socketpair()
        self.sock.settimeout(5)
        self.connection = Connection(self.device_end, self.device, lambda text: None)
        self.thread = threading.Thread(target=self.connection.serve, daemon=True)
        self.thread.start()
        self.seqnum = 0

    def close(self):
        self.connection.stop()
        self.thread.join()
        self.device_end.close()
        self.sock.close()

    def submit(self, endpoint, direction, length, setup=bytes(8), data=b""):
        self.seqnum += 1
        self.sock.sendall(HEADER.pack(CMD_SUBMIT, self.seqnum, 0x10001, direction, endpoint,
                                      SUBMIT.pack(0, length, 0, -1, 0, setup)) + data)
        return self.seqnum

    def unlink(self, target):
        self.seqnum += 1
        self.sock.sendall(HEADER.pack(CMD_UNLINK, self.seqnum, 0x10001, 0, 0,
                                      struct.pack(">I24s", target, b"")))
        return self.seqnum

    def receive(self, count):
        data = b""
        while len(data) < count:
            chunk = self.sock.recv(count - len(data))
            if not chunk:
                raise EOFError("the device closed the connection")
            data += chunk
        return data

    def answer(self, with_data):
        """Returns (command, seqnum, status, data) of the next answer."""
        command, seqnum, _, _, _, rest = HEADER.unpack(self.receive(HEADER.size))
        status, actual_length = struct.unpack_from(">ii", rest)
        data = self.receive(actual_length) if command == RET_SUBMIT and with_data else b""
        return command, seqnum, status, data

    def control(self, request_type, request, value, index, length=0, data=b""):
        length = length or len(data)
        setup = struct.pack("<BBHHH", request_type, request, value, index, length)
        seqnum = self.submit(0, DIR_IN if request_type & 0x80 else 0, length, setup, data)
        command, answered, status, data = self.answer(request_type & 0x80)
        assert (command, answered) == (RET_SUBMIT, seqnum)
        return status, data

    def exchange(self):
        """One command and one read of 81920 bytes; returns (status, data) of the read."""
        seqnum = self.submit(1, 0, len(COMMAND_4096), data=COMMAND_4096)
        assert self.answer(False)[:3] == (RET_SUBMIT, seqnum, 0)
        seqnum = self.submit(1, DIR_IN, 81920)
        command, answered, status, data = self.answer(True)
        assert (command, answered) == (RET_SUBMIT, seqnum)
        return status, data


def words(data):
    return struct.unpack("<%dI" % (len(data) // 4), data)


class ScriptedDeviceTest(unittest.TestCase):
    def host(self, name, **parameters):
        host = Host(name, **parameters)
        self.addCleanup(host.close)
        return host

    def test_halt_lasts_until_the_host_clears_it(self):
        host = self.host("bulk_stall")
        for _ in range(3):
            self.assertEqual(host.exchange()[0], 0)
        self.assertEqual(host.exchange(), (EPIPE, b""))
        self.assertEqual(host.exchange(), (EPIPE, b""))
        self.assertEqual(host.control(0x82, 0x00, 0, 0x81, 2), (0, b"\1\0"))
        self.assertEqual(host.control(0x02, 0x01, 0, 0x81), (0, b""))
        status, data = host.exchange()
        self.assertEqual((status, len(data)), (0, 4096))
        # The stream runs on from the last reply the host got; the dropped ones are not in it.
        self.assertEqual(words(data)[0], 3 * 4096)
        self.assertEqual(host.exchange()[0], 0)

    def test_unlinked_read_is_never_answered(self):
        host = self.host("os20")
        pending = host.submit(1, DIR_IN, 81920)
        unlink = host.unlink(pending)
        self.assertEqual(host.answer(False)[:3], (RET_UNLINK, unlink, ECONNRESET))
        # Were the unlinked read still queued, it would take this reply.
        status, data = host.exchange()
        self.assertEqual((status, len(data), words(data)[0]), (0, 4096, 0))
        unlink = host.unlink(pending)
        self.assertEqual(host.answer(False)[:3], (RET_UNLINK, unlink, 0))

    def test_unlinked_slow_control_request_is_never_answered(self):
        host = self.host("slow", delay_ms=100)
        setup = struct.pack("<BBHHH", 0x80, 0x06, 0x0F00, 0, 5)
        pending = host.submit(0, DIR_IN, 5, setup)
        unlink = host.unlink(pending)
        self.assertEqual(host.answer(False)[:3], (RET_UNLINK, unlink, ECONNRESET))
        status, bos = host.control(0x80, 0x06, 0x0F00, 0, 5)
        self.assertEqual((status, bos[:2]), (0, b"\x05\x0f"))

    def test_babble_is_an_overflow_with_the_bytes_that_came(self):
        host = self.host("bulk_babble", after=0)
        status, data = host.exchange()
        self.assertEqual((status, len(data)), (EOVERFLOW, 4096 + 4))

    def test_readback_differs_past_one_packet_only(self):
        host = self.host("readback_differs")
        status, info = host.control(0xC1, 0xB0, 0, 0, 20)
        self.assertEqual((status, info[:6], info[16]), (0, b"BRNV\x02\x14", 1))
        for length in (0, 63, 64, 65, 4096):
            stored = bytes((7 * i + length) & 0xFF for i in range(length))
            self.assertEqual(host.control(0x41, 0xB4, 0, 0, data=stored), (0, b""))
            status, read = host.control(0xC1, 0xB5, 0, 0, length)
            differing = [i for i in range(length) if read[i] != stored[i]]
            self.assertEqual((status, len(read), differing), (0, length,
                                                              [64] if length > 64 else []))
        self.assertEqual(host.control(0x41, 0xB4, 0, 0, data=bytes(4097))[0], EPIPE)
        # The classic devices still stall the discovery request.
        self.assertEqual(self.host("battery_good").control(0xC1, 0xB0, 0, 0, 20), (EPIPE, b""))


if __name__ == "__main__":
    unittest.main()
