#!/usr/bin/env python3
"""brenvik-cli's files as other programs read them: csv with csv.DictReader, the chart's SVG
with xml.etree and its PNG by its header. Usage: check_files.py [LAUNCHER...] BRENVIK_CLI
charts|no-charts, where a cross build's launcher (wine) runs the program."""
import csv
import io
import os
import struct
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree

*launcher, cli, charts = sys.argv[1:]
charts = charts == "charts"
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
    return condition


def run(*arguments, speed="high"):
    environment = {k: v for k, v in os.environ.items() if not k.startswith("BRENVIK_")}
    environment.update(BRENVIK_USB_BACKEND="simulated", BRENVIK_SIM_TIMING="none",
                       BRENVIK_SIM_SPEED=speed)
    return subprocess.run([*launcher, cli, *arguments], env=environment, capture_output=True, text=True,
                          timeout=60)


def svg_texts(path):
    texts = []
    for element in ElementTree.parse(path).iter("{http://www.w3.org/2000/svg}text"):
        texts.append("".join(element.itertext()).strip())
    return texts


def png_size(path):
    with open(path, "rb") as image:
        header = image.read(24)
    check(header[:8] == b"\x89PNG\r\n\x1a\n" and header[12:16] == b"IHDR", f"{path} is no PNG")
    return struct.unpack(">II", header[16:24])


with tempfile.TemporaryDirectory() as folder:
    # csv.DictReader sees the run rows and nothing else, also with --repeat and a summary file.
    summary = os.path.join(folder, "summary.csv")
    result = run("--size", "512,1024,2048", "--repeat", "3", "--exchanges", "20",
                 "--format", "csv", "--summary", summary)
    check(result.returncode == 0, f"csv run exited {result.returncode}: {result.stderr}")
    rows = list(csv.DictReader(io.StringIO(result.stdout)))
    check(len(rows) == 9, f"DictReader read {len(rows)} rows, not 9")
    check(all(row["size"] in ("512", "1024", "2048") and row["failed"] == "0" for row in rows),
          f"rows that are no runs: {rows}")
    check(all(row["device.speed"] == "high" and row["device.vid_pid"] == "1209:0001"
              for row in rows), "metadata columns missing from a row")
    with open(summary, newline="") as table:
        sizes = [row["size"] for row in csv.DictReader(table)]
    check(sizes == ["512", "1024", "2048"], f"summary file sizes {sizes}")

    if not charts:
        result = run("--sweep", "--plot", os.path.join(folder, "sweep.svg"))
        check(result.returncode == 64 and "no charts" in result.stderr,
              f"--plot without charts: {result.returncode} {result.stderr}")
    else:
        svg = os.path.join(folder, "sweep.svg")
        result = run("--sweep", "--repeat", "2", "--exchanges", "50", "--plot", svg)
        check(result.returncode == 0, f"--plot svg exited {result.returncode}: {result.stderr}")
        check(result.stderr == "", f"--plot svg said: {result.stderr}")
        texts = svg_texts(svg)
        for wanted in ("reply size (bytes)", "rate (MB/s, 1 MB = 1048576 bytes)",
                       "bus limit, high-speed bulk: 50.78 MB/s", "median rate", "latency p50",
                       "latency p99", "min-max of the repeats", "512", "8192"):
            check(wanted in texts, f"no text '{wanted}' in the SVG: {texts}")
        check(any(text.startswith("latency per exchange") for text in texts), "no latency axis")
        check(any(text.startswith("Brenvik: 1209:0001, high speed, ") for text in texts),
              f"no title with the device and date: {texts}")
        root = ElementTree.parse(svg).getroot()
        check(root.get("viewBox") == "0 0 1200 800", f"SVG viewBox {root.get('viewBox')}")
        check(sum(1 for _ in root.iter("{http://www.w3.org/2000/svg}polyline")) +
              sum(1 for _ in root.iter("{http://www.w3.org/2000/svg}path")) >= 6,
              "too few lines in the SVG")

        png = os.path.join(folder, "sweep.png")
        result = run("--sweep", "--exchanges", "50", "--plot", png, "--plot-size", "640x480")
        check(result.returncode == 0, f"--plot png exited {result.returncode}: {result.stderr}")
        check(png_size(png) == (640, 480), f"PNG size {png_size(png)}")

        # Saved results drawn again, one legend entry per file, each speed with its limit.
        saved = []
        for speed in ("high", "full"):
            result = run("--sweep", "--exchanges", "20", "--format", "json", speed=speed)
            saved.append(os.path.join(folder, f"{speed}.json"))
            with open(saved[-1], "w") as output:
                output.write(result.stdout)
        overlay = os.path.join(folder, "overlay.svg")
        result = run("--plot", overlay, "--from", ",".join(saved))
        check(result.returncode == 0, f"--from exited {result.returncode}: {result.stderr}")
        texts = svg_texts(overlay)
        for wanted in ("high.json", "full.json", "bus limit, high-speed bulk: 50.78 MB/s",
                       "bus limit, full-speed bulk: 1.16 MB/s", "Brenvik: 2 saved results"):
            check(wanted in texts, f"no text '{wanted}' in the overlay: {texts}")

        # Low speed has no bulk limit, and the chart says so.
        low = os.path.join(folder, "low.svg")
        result = run("--size", "512", "--exchanges", "20", "--plot", low, speed="low")
        texts = svg_texts(low) if check(result.returncode == 0, f"low: {result.stderr}") else []
        check("low speed has no bulk transfers: no bus limit to draw" in texts,
              f"low-speed note missing: {texts}")
        check(not any(text.startswith("bus limit") for text in texts), "a limit at low speed")

for failure in failures:
    print("FAIL:", failure)
print(f"check_files: {len(failures)} failure(s)")
sys.exit(1 if failures else 0)
