#!/usr/bin/env python3
"""brenvik-cli's files as other programs read them: csv with csv.DictReader, the chart's SVG
with xml.etree and its PNG by its header. Usage: check_files.py [LAUNCHER...] BRENVIK_CLI
charts|no-charts, where a cross build's launcher (wine) runs the program."""
import csv
import io
import json
import os
import resource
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


def run(*arguments, speed="high", variables=None, address_space=None):
    environment = {k: v for k, v in os.environ.items() if not k.startswith("BRENVIK_")}
    environment.update(BRENVIK_USB_BACKEND="simulated", BRENVIK_SIM_TIMING="none",
                       BRENVIK_SIM_SPEED=speed, **(variables or {}))

    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))

    return subprocess.run([*launcher, cli, *arguments], env=environment, capture_output=True, text=True,
                          timeout=60, preexec_fn=limit if address_space else None)


SVG = "{http://www.w3.org/2000/svg}"


def svg_texts(path):
    texts = []
    for element in ElementTree.parse(path).iter(SVG + "text"):
        texts.append("".join(element.itertext()).strip())
    return texts


def placed(path):
    """(element, its group, x in the picture) for QSvgGenerator's flat groups of one transform."""
    for group in ElementTree.parse(path).iter(SVG + "g"):
        matrix = [float(v) for v in
                  group.get("transform", "matrix(1,0,0,1,0,0)")[7:-1].split(",")]
        for element in group:
            x = float(element.get("cx", element.get("x", "0")))
            y = float(element.get("cy", element.get("y", "0")))
            yield element, group, matrix[0] * x + matrix[2] * y + matrix[4]


def markers_left_of(path, legend_text):
    """The point markers (circles, small squares) left of the legend entry `legend_text`."""
    legend = min(x for element, _, x in placed(path)
                 if element.tag == SVG + "text" and "".join(element.itertext()).strip() == legend_text)
    return sum(1 for element, _, x in placed(path)
               if x < legend - 30 and (element.tag == SVG + "circle" or
                                       (element.tag == SVG + "rect" and
                                        float(element.get("width")) < 20)))


def limit_strokes(path):
    """The stroke colour and dashes of each bus limit's legend sample, drawn right after its text."""
    elements = list(placed(path))
    strokes = {}
    for index, (element, _, _) in enumerate(elements):
        text = "".join(element.itertext()).strip()
        if element.tag == SVG + "text" and text.startswith("bus limit"):
            strokes[text] = next(((group.get("stroke"), group.get("stroke-dasharray"))
                                  for sample, group, _ in elements[index + 1:]
                                  if sample.tag in (SVG + "polyline", SVG + "path")), None)
    return strokes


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
        # Two panels, one size axis; the legend names every line.
        for wanted in ("reply size (bytes)", "rate (MB/s)", "latency (µs)",
                       "this measurement, high speed", "median rate", "min-max of the repeats",
                       "latency p50", "latency p99", "bus limit, high speed: 50.78 MB/s",
                       "512", "8192", "10240"):
            check(wanted in texts, f"no text '{wanted}' in the SVG: {texts}")
        check(any(text.startswith("1 MB = 1048576 bytes") for text in texts), "no unit note")
        # SuperSpeed, inferred from the 1024-byte packets, has its own limit.
        super_svg = os.path.join(folder, "super.svg")
        result = run("--size", "65280", "--exchanges", "20", "--plot", super_svg, speed="super")
        super_texts = svg_texts(super_svg) if check(result.returncode == 0,
                                                    f"super: {result.stderr}") else []
        check("bus limit, super speed: 461.54 MB/s" in super_texts,
              f"no SuperSpeed limit in the SVG: {super_texts}")
        check(any(text.startswith("Brenvik: 1209:0001, high speed, ") for text in texts),
              f"no title with the device and date: {texts}")
        check(not any(text in ("not run", "run failed or not run") for text in texts),
              f"a complete sweep with failure marks: {texts}")
        root = ElementTree.parse(svg).getroot()
        check(root.get("viewBox") == "0 0 1200 800", f"SVG viewBox {root.get('viewBox')}")
        check(sum(1 for _ in root.iter(SVG + "polyline")) +
              sum(1 for _ in root.iter(SVG + "path")) >= 6,
              "too few lines in the SVG")

        png = os.path.join(folder, "sweep.png")
        result = run("--sweep", "--exchanges", "50", "--plot", png, "--plot-size", "640x480")
        check(result.returncode == 0, f"--plot png exited {result.returncode}: {result.stderr}")
        check(png_size(png) == (640, 480), f"PNG size {png_size(png)}")

        # One size alone: its points are markers, latency too (a line needs two points).
        single = os.path.join(folder, "single.svg")
        result = run("--size", "4096", "--exchanges", "20", "--plot", single)
        check(result.returncode == 0, f"single size: {result.returncode} {result.stderr}")
        texts = svg_texts(single)
        check("min-max of the repeats" not in texts, "a band in the legend without repeats")
        check("rate" in texts and "latency p50" in texts and "latency p99" in texts,
              f"single size legend: {texts}")
        check(markers_left_of(single, "rate") >= 3,
              f"single size: {markers_left_of(single, 'rate')} markers in the panels, not 3")

        # A sweep that failed at 2048 bytes: that size marked with the failure class, the sizes
        # after it as not run; the status is the failed run's.
        failed = os.path.join(folder, "failed.svg")
        result = run("--sweep", "--exchanges", "20", "--plot", failed,
                     variables={"BRENVIK_SIM_FAULT": "unplug:45"})
        check(result.returncode == 1, f"failed sweep exited {result.returncode}: {result.stderr}")
        texts = svg_texts(failed) if check(os.path.exists(failed), "failed sweep: no SVG") else []
        check(texts.count("device-gone") == 1 and texts.count("not run") == 3,
              f"failed sweep's marks: {texts}")
        check("run failed or not run" in texts, f"failed sweep: no legend entry: {texts}")

        # Saved results overlaid: one legend group per file, each speed's limit of its own.
        saved = []
        for speed, fault in (("high", "unplug:45"), ("full", "none")):
            result = run("--sweep", "--exchanges", "20", "--format", "json", speed=speed,
                         variables={"BRENVIK_SIM_FAULT": fault})
            saved.append(os.path.join(folder, f"{speed}.json"))
            with open(saved[-1], "w") as output:
                output.write(result.stdout)
        overlay = os.path.join(folder, "overlay.svg")
        result = run("--plot", overlay, "--from", ",".join(saved))
        check(result.returncode == 0, f"--from exited {result.returncode}: {result.stderr}")
        texts = svg_texts(overlay)
        for wanted in ("high.json, high speed", "full.json, full speed",
                       "bus limit, high speed: 50.78 MB/s", "bus limit, full speed: 1.16 MB/s",
                       "Brenvik: 2 saved results", "device-gone", "rate (MB/s, log scale)"):
            check(wanted in texts, f"no text '{wanted}' in the overlay: {texts}")
        check(texts.count("not run") == 3, f"overlay's marks: {texts}")
        limits = limit_strokes(overlay)
        check(len(limits) == 2 and len(set(limits.values())) == 2,
              f"the bus limits' legend samples are not told apart: {limits}")

        # Saved version 2 modes: named in the legend beside a classic file, in the title when
        # every file shares one; a file of the classic reply names none.
        version2 = {"BRENVIK_SIM_PROTOCOL": "brenvik"}
        for mode in ("in", "loopback"):
            result = run("--mode", mode, "--size", "65536", "--exchanges", "20", "--format",
                         "json", variables=version2)
            check(result.returncode == 0, f"--mode {mode}: {result.returncode} {result.stderr}")
            with open(os.path.join(folder, f"{mode}.json"), "w") as output:
                output.write(result.stdout)
        mixed = os.path.join(folder, "mixed.svg")
        result = run("--plot", mixed, "--from",
                     ",".join([os.path.join(folder, "in.json"), os.path.join(folder, "loopback.json"),
                               saved[1]]))
        texts = svg_texts(mixed) if check(result.returncode == 0, f"mixed: {result.stderr}") else []
        for wanted in ("in.json, mode in, protocol 2, high speed",
                       "loopback.json, mode loopback, protocol 2, high speed",
                       "full.json, full speed", "Brenvik: 3 saved results"):
            check(wanted in texts, f"no text '{wanted}' in the chart of modes: {texts}")
        shared = os.path.join(folder, "shared.svg")
        result = run("--plot", shared, "--from",
                     ",".join([os.path.join(folder, "in.json"), os.path.join(folder, "in.json")]))
        texts = svg_texts(shared) if check(result.returncode == 0, f"shared: {result.stderr}") else []
        check("Brenvik: 2 saved results, mode in, protocol 2" in texts
              and not any("in.json, mode" in text for text in texts),
              f"a mode every file shares is not named once, in the title: {texts}")
        check(not any("mode" in text for text in svg_texts(overlay)),
              "classic files' chart names a mode")

        # Nothing to draw: a saved result without a completed run is status 65, a measurement
        # without one keeps its own status 1; neither writes a file.
        empty = os.path.join(folder, "empty.json")
        result = run("--sweep", "--format", "json", variables={"BRENVIK_SIM_FAULT": "unplug:5"})
        with open(empty, "w") as output:
            output.write(result.stdout)
        nothing = os.path.join(folder, "nothing.svg")
        result = run("--plot", nothing, "--from", empty)
        check(result.returncode == 65 and "no completed run to draw" in result.stderr
              and not os.path.exists(nothing),
              f"--from without a completed run: {result.returncode} {result.stderr}")
        result = run("--sweep", "--plot", nothing, variables={"BRENVIK_SIM_FAULT": "unplug:5"})
        check(result.returncode == 1 and "no completed run to draw" in result.stderr
              and not os.path.exists(nothing),
              f"measurement without a completed run: {result.returncode} {result.stderr}")

        # A picture that cannot be saved is status 74 with a message: a full disk, and a PNG
        # whose image finds no memory (8000x8000 is 256 MB; not under sanitizers, which need
        # more address space than any such limit to start).
        if os.path.exists("/dev/full"):
            full = os.path.join(folder, "full.png")
            os.symlink("/dev/full", full)
            result = run("--plot", full, "--from", saved[1])
            check(result.returncode == 74 and "cannot be written" in result.stderr,
                  f"--plot onto a full disk: {result.returncode} {result.stderr}")
        limit = 160 * 1024 * 1024
        if run("--version", address_space=limit).returncode == 0:
            big = os.path.join(folder, "big.png")
            result = run("--plot", big, "--plot-size", "8000x8000", "--from", saved[1],
                         address_space=limit)
            check(result.returncode == 74 and "--plot" in result.stderr
                  and not os.path.exists(big),
                  f"--plot without memory: {result.returncode} {result.stderr}")

        # Low speed has no bulk transfers: the simulated device refuses them, as a host controller
        # does, so there is nothing to draw; a saved result that says low speed gets a note and
        # no limit.
        low = os.path.join(folder, "low.svg")
        result = run("--size", "512", "--exchanges", "20", "--plot", low, speed="low")
        check(result.returncode == 1 and "ERROR_NOT_SUPPORTED" in result.stderr
              and not os.path.exists(low), f"low speed: {result.returncode} {result.stderr}")
        with open(saved[1]) as source:
            document = json.load(source)
        document["device"]["speed"] = "low"
        low_json = os.path.join(folder, "low.json")
        with open(low_json, "w") as output:
            json.dump(document, output)
        result = run("--plot", low, "--from", low_json)
        texts = svg_texts(low) if check(result.returncode == 0, f"low: {result.stderr}") else []
        check("low speed: no bulk transfers, no bus limit" in texts,
              f"low-speed note missing: {texts}")
        check(not any(text.startswith("bus limit,") for text in texts), "a limit at low speed")

# The battery's JUnit file as a CI's JUnit reader takes it: one testsuite whose counts agree with
# its testcases, a <failure> in the failed one, <skipped> in those that could not run.
with tempfile.TemporaryDirectory() as folder:
    junit = os.path.join(folder, "battery.xml")
    result = run("--battery", "--junit", junit, variables={"BRENVIK_SIM_FAULT": "short:2"})
    check(result.returncode == 1, f"battery with a short reply: {result.returncode}")
    suite = ElementTree.parse(junit).getroot()
    cases = suite.findall("testcase")
    failed = [case.get("name") for case in cases if case.find("failure") is not None]
    skipped = [case.get("name") for case in cases if case.find("skipped") is not None]
    check(suite.tag == "testsuite" and int(suite.get("tests")) == len(cases) == 10,
          f"junit suite: {suite.tag} {suite.get('tests')} {len(cases)}")
    check(int(suite.get("failures")) == len(failed) == 1 and int(suite.get("skipped")) ==
          len(skipped) == 2 and suite.get("errors") == "0", f"junit counts: {suite.attrib}")
    check(all(float(case.get("time")) >= 0 for case in cases), "junit times")
    properties = {p.get("name"): p.get("value") for p in suite.iter("property")}
    check(properties.get("device.vid_pid") == "1209:0001", f"junit properties: {properties}")

for failure in failures:
    print("FAIL:", failure)
print(f"check_files: {len(failures)} failure(s)")
sys.exit(1 if failures else 0)
