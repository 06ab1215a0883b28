#!/usr/bin/env python3
"""Plugs one scripted device into this machine's USB stack through vhci-hcd and serves it until
the host lets go, the script makes it leave, or SIGTERM (then it unplugs the device itself).

    serve.py [--set KEY=VALUE]... [--state-dir DIR] [--name NAME] DEVICE

DEVICE names a script in catalog.py; --set passes it a parameter (numbers in any base Python
reads). Once the device is attached, DIR/NAME.sysfs holds the sysfs directory it will have when
enumerated and DIR/NAME.port its vhci port. vhci-hcd must be loaded; run as root."""

import argparse
import os
import signal
import sys
import time

# The modules sit in the source tree, which is read-only in the guest.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import catalog  # noqa: E402
from usbip import Connection, connected_pair  # noqa: E402

VHCI = "/sys/devices/platform/vhci_hcd.0"
# enum usb_device_speed
SPEED_CODES = {"full": 2, "high": 3}
FREE_PORT_STATUS = 4
STARTED = time.monotonic()


def log(text):
    print("[%7.3f] %s" % (time.monotonic() - STARTED, text), file=sys.stderr, flush=True)


def high_speed_ports():
    """Yields (port, rhport, free) for the ports of vhci's USB 2 hub; the USB 3 hub takes only
    super-speed devices."""
    with open(os.path.join(VHCI, "status")) as status:
        lines = status.read().split("\n")[1:]
    rhport = 0
    for line in lines:
        fields = line.split()
        if len(fields) >= 3 and fields[0] == "hs":
            yield int(fields[1]), rhport, int(fields[2]) == FREE_PORT_STATUS
            rhport += 1


def usb2_bus():
    for entry in sorted(os.listdir(VHCI)):
        path = os.path.join(VHCI, entry)
        if entry.startswith("usb") and os.path.exists(os.path.join(path, "speed")):
            with open(os.path.join(path, "speed")) as speed:
                if speed.read().strip() == "480":
                    with open(os.path.join(path, "busnum")) as busnum:
                        return path, int(busnum.read())
    raise RuntimeError("vhci-hcd has no USB 2 root hub")


def attach(host_end, speed):
    """Hands host_end to a free port of vhci-hcd. Returns (port, rhport). Several servers may
    start at once: a port taken between the look and the write is refused, and the next one is
    tried."""
    for _ in range(32):
        free = [(port, rhport) for port, rhport, is_free in high_speed_ports() if is_free]
        if not free:
            break
        port, rhport = free[0]
        devid = 0x10000 | (rhport + 1)
        try:
            with open(os.path.join(VHCI, "attach"), "w") as attach_file:
                attach_file.write("%d %d %d %d" % (port, host_end.fileno(), devid,
                                                   SPEED_CODES[speed]))
            return port, rhport
        except OSError as error:
            log("attach to port %d refused (%s); trying another" % (port, error))
            time.sleep(0.05)
    raise RuntimeError("no free vhci-hcd port")


def detach(port):
    try:
        with open(os.path.join(VHCI, "detach"), "w") as detach_file:
            detach_file.write(str(port))
        log("detached from port %d" % port)
    except OSError:
        # Already gone: the host or the device closed the connection first.
        pass


def write_state(directory, name, suffix, text):
    path = os.path.join(directory, name + suffix)
    with open(path + ".new", "w") as state:
        state.write(text + "\n")
    os.replace(path + ".new", path)


def parameter(text):
    key, separator, value = text.partition("=")
    if not separator or not key:
        raise argparse.ArgumentTypeError("%r is not KEY=VALUE" % text)
    try:
        return key, int(value, 0)
    except ValueError:
        return key, value


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("device", choices=sorted(catalog.DEVICES))
    parser.add_argument("--set", dest="parameters", type=parameter, action="append", default=[])
    parser.add_argument("--state-dir", default="/run/brenvik-usbip")
    parser.add_argument("--name", default="scripted")
    options = parser.parse_args()

    device = catalog.DEVICES[options.device](**dict(options.parameters))
    device.log = log
    os.makedirs(options.state_dir, exist_ok=True)
    device_end, host_end = connected_pair()
    port, rhport = attach(host_end, device.speed)
    # vhci-hcd holds its own reference to the socket from here on.
    host_end.close()
    hub, busnum = usb2_bus()
    log("%s (%s speed) attached to port %d" % (options.device, device.speed, port))
    write_state(options.state_dir, options.name, ".port", str(port))
    write_state(options.state_dir, options.name, ".sysfs",
                os.path.join(hub, "%d-%d" % (busnum, rhport + 1)))

    connection = Connection(device_end, device, log)
    signal.signal(signal.SIGTERM, lambda *_: connection.stop())
    signal.signal(signal.SIGINT, lambda *_: connection.stop())
    try:
        outcome = connection.serve()
    finally:
        device_end.close()
        detach(port)
    log("served %d commands; %s" % (device.commands, outcome))


if __name__ == "__main__":
    main()
