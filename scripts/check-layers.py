#!/usr/bin/env python3
"""Fails when a source file includes a header of a layer it must not see.

The layers depend one way: the front ends app/, cli/ and tools/ -> plot/ -> results/ ->
throughput/ -> usb/ -> platform/ -> one backend in platform/<backend>/; battery/ (the CLI's
bring-up checks) sits beside results/, over throughput/ and usb/. Above the platform layer only its public headers are included. Tests,
benchmarks and the reference device are not layers and are not checked.
"""
import pathlib
import re
import subprocess
import sys

PLATFORM_PUBLIC = {"platform/windows_api.h", "platform/usb_requests.h", "platform/wide_string.h",
                   "platform/device_protocol.h", "platform/msos_descriptors.h"}
BACKENDS = ("platform/libusb", "platform/simulated", "platform/windows")
# What each folder may include besides its own headers and the public platform headers.
ABOVE_PLATFORM = {
    "usb": set(),
    "throughput": {"usb"},
    "results": {"throughput", "usb"},
    "battery": {"throughput", "usb"},
    "plot": {"results", "throughput", "usb"},
    "app": {"throughput", "usb"},
    "cli": {"battery", "plot", "results", "throughput", "usb"},
    "tools": {"throughput", "usb"},
}

root = pathlib.Path(__file__).resolve().parent.parent
files = subprocess.run(["git", "ls-files", "*.c", "*.cpp", "*.h"], cwd=root, check=True,
                       capture_output=True, text=True).stdout.split()
headers = {}
for name in files:
    if name.endswith(".h"):
        headers.setdefault(pathlib.PurePosixPath(name).name, []).append(name)

def layer_of(folder):
    # Each program in tools/ has a folder of its own; all are front ends alike.
    return "tools" if folder.startswith("tools/") else folder

def allowed(source_folder, header):
    header_folder = str(pathlib.PurePosixPath(header).parent)
    if header_folder == source_folder:
        return True
    if source_folder in BACKENDS:
        return header_folder == "platform"
    if source_folder == "platform":
        return header_folder in BACKENDS
    layer = layer_of(source_folder)
    if layer in ABOVE_PLATFORM:
        return header in PLATFORM_PUBLIC or header_folder in ABOVE_PLATFORM[layer]
    return True

problems = []
for name in files:
    source_folder = str(pathlib.PurePosixPath(name).parent)
    if layer_of(source_folder) not in ABOVE_PLATFORM and not source_folder.startswith("platform"):
        continue
    text = (root / name).read_text(encoding="utf-8")
    for number, line in enumerate(text.splitlines(), 1):
        match = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
        if not match:
            continue
        candidates = headers.get(pathlib.PurePosixPath(match.group(1)).name, [])
        # A header of the source's own folder wins, as the compiler's quoted lookup does.
        own = [h for h in candidates if str(pathlib.PurePosixPath(h).parent) == source_folder]
        for header in own or candidates:
            if not allowed(source_folder, header):
                problems.append(f"{name}:{number}: includes {header}")

for problem in problems:
    print(problem)
if problems:
    print(f"check-layers: {len(problems)} include(s) against the layering", file=sys.stderr)
    sys.exit(1)
print("check-layers: every include follows the layering")
