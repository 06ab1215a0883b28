#!/usr/bin/env python3
"""brenvik-cli's timed runs (--duration) on the simulated bus: their buckets in json, in the csv
of --timeline as csv.DictReader reads it and in text, a pause found as a gap, the latency log,
a run that keeps going after the device dropped, its chart, and an interrupted run that keeps its
buckets. Usage: check_long_runs.py [LAUNCHER...] BRENVIK_CLI charts|no-charts, where a cross
build's launcher (wine) runs the program."""
import csv
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ElementTree

*launcher, cli, charts = sys.argv[1:]
charts = charts == "charts"
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
    return condition


def environment(variables):
    merged = {k: v for k, v in os.environ.items() if not k.startswith("BRENVIK_")}
    merged.update(BRENVIK_USB_BACKEND="simulated", **variables)
    return merged


def run(*arguments, **variables):
    return subprocess.run([*launcher, cli, *arguments], env=environment(variables),
                          capture_output=True, text=True, timeout=60)


def only_run(result, what):
    if not check(result.returncode == 0, f"{what} exited {result.returncode}: {result.stderr}"):
        return None
    runs = json.loads(result.stdout)["runs"]
    return runs[0] if check(len(runs) == 1, f"{what}: {len(runs)} runs") else None


with tempfile.TemporaryDirectory() as folder:
    # 10 s in buckets of 100 ms: 100 of them, in json, in the --timeline table and in text.
    timeline = os.path.join(folder, "timeline.csv")
    latency_log = os.path.join(folder, "latency.csv")
    result = run("--duration", "10s", "--interval", "100ms", "--format", "json", "--timeline",
                 timeline, "--latency-log", latency_log, "--queue", "4")
    record = only_run(result, "json with --timeline")
    if record:
        buckets = record["timeline"]["buckets"]
        check(99 <= len(buckets) <= 101, f"{len(buckets)} buckets in 10 s of 100 ms")
        check(sum(b["exchanges"] for b in buckets) == record["exchanges_done"],
              "the buckets' exchanges do not add up to the run's")
        check(sum(b["bytes"] for b in buckets) == record["bytes_received"],
              "the buckets' bytes do not add up to the run's")
        check(abs(record["elapsed_s"] - 10) < 0.05, f"a 10 s run took {record['elapsed_s']} s")
        # The simulated bus waits on the host's CPU, so the run costs CPU time; both per-unit
        # figures give the same total back.
        cpu = record["cpu_user_s"] + record["cpu_system_s"]
        check(0 < cpu < 4 * record["elapsed_s"], f"CPU time {cpu} s for a 10 s run")
        megabytes = record["bytes_received"] / 1048576
        check(abs(record["cpu_user_s_per_mb"] * megabytes - record["cpu_user_s"]) < 1e-3,
              f"CPU per MB {record['cpu_user_s_per_mb']} does not give {record['cpu_user_s']}")
        check(abs(record["cpu_system_us_per_exchange"] * record["exchanges_done"] / 1e6 -
                  record["cpu_system_s"]) < 1e-3, "CPU per exchange does not add up")
        with open(timeline, newline="") as table:
            rows = list(csv.DictReader(table))
        check(len(rows) == len(buckets), f"--timeline has {len(rows)} rows, json {len(buckets)}")
        check(all(row["device.vid_pid"] == "1209:0001" and row["settings.duration_s"] == "10"
                  for row in rows), "--timeline rows without their metadata")
        check([int(row["exchanges"]) for row in rows] == [b["exchanges"] for b in buckets],
              "--timeline and json disagree")
        with open(latency_log, newline="") as log:
            logged = list(csv.DictReader(log))
        check(len(logged) == record["exchanges_done"],
              f"--latency-log has {len(logged)} lines for {record['exchanges_done']} exchanges")
        if logged:
            latencies = sorted(float(line["latency_us"]) for line in logged)
            exact = latencies[(len(latencies) + 1) // 2 - 1]
            check(abs(record["latency_p50_us"] - exact) <= exact * 0.01,
                  f"p50 {record['latency_p50_us']} against the log's {exact}")
            check(abs(record["latency_max_us"] - latencies[-1]) < 0.002,
                  f"max {record['latency_max_us']} against the log's {latencies[-1]}")

    result = run("--duration", "1s", "--interval", "100ms", "--verbose")
    bucket_lines = [line for line in result.stdout.splitlines() if line.startswith("  bucket ")]
    check(result.returncode == 0 and 9 <= len(bucket_lines) <= 11,
          f"text --verbose: {len(bucket_lines)} bucket lines: {result.stdout}")

    # A pause of 300 ms after 2000 exchanges: the longest gap, in the bucket of exchange 2000,
    # and the slow buckets around it as one gap.
    saved = os.path.join(folder, "pause.json")
    for output in ("json", "csv"):
        result = run("--duration", "2s", "--interval", "100ms", "--format", output,
                     BRENVIK_SIM_FAULT="pause:2000:300")
        if output == "json":
            with open(saved, "w") as kept:
                kept.write(result.stdout)
        if output == "csv":
            rows = list(csv.DictReader(result.stdout.splitlines()))
            check(result.returncode == 0 and len(rows) == 1, f"csv: {result.stderr}")
            if rows:
                check(abs(float(rows[0]["longest_gap_s"]) - 0.3) <= 0.03,
                      f"csv longest gap {rows[0]['longest_gap_s']}")
                # START+LENGTH pairs; a loaded machine may add slow buckets of its own.
                spans = [[float(x) for x in pair.split("+")] for pair in rows[0]["gaps"].split()]
                start = float(rows[0]["longest_gap_start_s"])
                check(any(s <= start + 0.1 and s + n >= start + 0.2 for s, n in spans),
                      f"csv gaps {rows[0]['gaps']} miss the pause at {start}")
            continue
        record = only_run(result, "json with a pause")
        if not record:
            continue
        check(abs(record["longest_gap_s"] - 0.3) <= 0.03,
              f"longest gap {record['longest_gap_s']} s for a pause of 0.3 s")
        done = 0
        for bucket in record["timeline"]["buckets"]:
            if done + bucket["exchanges"] >= 2000:
                break
            done += bucket["exchanges"]
        start = record["longest_gap_start_s"]
        check(bucket["start_s"] <= start < bucket["start_s"] + bucket["length_s"],
              f"the gap starts at {start} s, exchange 2000 is in the bucket at {bucket['start_s']}")
        # One gap covers the pause to within a bucket at either end, where a bucket that the
        # pause only began or ended in may keep its rate (a loaded machine may add slow buckets).
        gaps = record["gaps"]
        check(any(gap["start_s"] <= start + 0.1 and gap["start_s"] + gap["length_s"] >= start + 0.2
                  for gap in gaps), f"the gaps {gaps} do not cover the pause at {start} s")

    # --keep-going: the device drops after 3000 exchanges and is back a second later; the run
    # counts one device-gone failure in its bucket, goes on, ends on time and exits with 1.
    chart = os.path.join(folder, "drop.svg")
    result = run("--duration", "10s", "--interval", "100ms", "--keep-going", "--format", "json",
                 *(("--plot", chart) if charts else ()), BRENVIK_SIM_FAULT="drop:3000")
    check(result.returncode == 1, f"--keep-going exited {result.returncode}: {result.stderr}")
    check("device-gone at exchange 3001" in result.stderr and "going on" in result.stderr,
          f"--keep-going said: {result.stderr}")
    runs = json.loads(result.stdout)["runs"] if result.stdout else []
    if check(len(runs) == 1, f"--keep-going: {result.stdout[:300]}"):
        record = runs[0]
        check(not record["failed"] and record["failures_total"] == 1 and
              record["failures_per_class"] == {"device-gone": 1}, f"failures: {record}")
        check(abs(record["elapsed_s"] - 10) < 0.05, f"kept going for {record['elapsed_s']} s")
        buckets = record["timeline"]["buckets"]
        failed_in = [b for b in buckets if b["failures"]]
        check(len(failed_in) == 1 and failed_in[0]["start_s"] <= record["longest_gap_start_s"] <
              failed_in[0]["start_s"] + failed_in[0]["length_s"],
              f"the failure's bucket: {failed_in}, the gap at {record['longest_gap_start_s']}")
        check(1 <= record["longest_gap_s"] < 1.3, f"away for {record['longest_gap_s']} s")
        check(sum(b["exchanges"] for b in buckets if b["start_s"] >= 2.5) > 1000,
              "no exchanges after the device came back")
        check(record["longest_without_failure_s"] > 2, f"{record['longest_without_failure_s']}")
    # The chart of a timed run is against time, its gap and its failure named in the legend.
    if charts and check(os.path.exists(chart), "--plot of a timed run wrote nothing"):
        texts = ["".join(e.itertext()).strip()
                 for e in ElementTree.parse(chart).iter("{http://www.w3.org/2000/svg}text")]
        for wanted in ("time (s)", "rate per bucket (MB/s)", "latency p99 per bucket (µs)",
                       "size 512, repeat 1", "gap: below 0.5 x the median bucket rate",
                       "bucket with a failure"):
            check(wanted in texts, f"the timeline chart lacks {wanted!r}: {texts}")

    # --from overlays saved timed runs against time, with the gaps they were saved with: a file
    # whose gaps were taken out (and its buckets' "slow") has none shaded, whatever its buckets.
    if charts:
        overlay = os.path.join(folder, "overlay.svg")
        result = run("--plot", overlay, "--from", f"{saved},{saved}")
        if check(result.returncode == 0, f"--from overlay: {result.returncode} {result.stderr}"):
            texts = ["".join(e.itertext()).strip()
                     for e in ElementTree.parse(overlay).iter("{http://www.w3.org/2000/svg}text")]
            check(f"{saved}: size 512, repeat 1" in texts and "time (s)" in texts and
                  "gap: below 0.5 x the median bucket rate" in texts,
                  f"the overlay's legend: {texts}")
        with open(saved) as kept:
            document = json.load(kept)
        for record in document["runs"]:
            record["gaps"] = []
            for bucket in record["timeline"]["buckets"]:
                bucket["slow"] = False
        gapless = os.path.join(folder, "gapless.json")
        with open(gapless, "w") as kept:
            json.dump(document, kept)
        result = run("--plot", overlay, "--from", gapless)
        if check(result.returncode == 0, f"--from gapless: {result.returncode} {result.stderr}"):
            texts = ["".join(e.itertext()).strip()
                     for e in ElementTree.parse(overlay).iter("{http://www.w3.org/2000/svg}text")]
            check("time (s)" in texts and not any(text.startswith("gap:") for text in texts),
                  f"a file without gaps has them shaded: {texts}")

    # --device all: three simulated devices at once, a result each and their total.
    for output in ("json", "csv", "text"):
        result = run("--device", "all", "--exchanges", "300", "--format", output,
                     BRENVIK_SIM_DEVICES="3")
        if not check(result.returncode == 0, f"--device all {output}: {result.stderr}"):
            continue
        if output == "json":
            document = json.loads(result.stdout)
            paths = [device["device"]["path"] for device in document["devices"]]
            total = document["total"]
            check(len(set(paths)) == 3 and len(total) == 1 and total[0]["devices"] == 3 and
                  total[0]["exchanges_done"] == 900, f"--device all json: {paths} {total}")
            rates = sum(device["runs"][0]["rate_bytes_s"] for device in document["devices"])
            check(abs(total[0]["rate_bytes_s"] - rates) < 1, "the total rate is not the sum")
        elif output == "csv":
            rows = list(csv.DictReader(result.stdout.splitlines()))
            paths = [row["device.path"] for row in rows]
            check(len(rows) == 4 and len(set(paths[:3])) == 3 and paths[3] == "all" and
                  rows[3]["exchanges_done"] == "900", f"--device all csv: {paths}")
        else:
            lines = result.stdout.splitlines()
            check(sum(line.startswith("device 1209:0001") for line in lines) == 3 and
                  lines[-1].startswith("total of 3 devices: size 512, repeat 1: 900 exchanges"),
                  f"--device all text: {result.stdout}")
    # The text line of a version 2 mode names it, and the total still reads it.
    result = run("--device", "all", "--exchanges", "300", "--mode", "in", "--size", "4096",
                 BRENVIK_SIM_DEVICES="2", BRENVIK_SIM_PROTOCOL="brenvik")
    check(result.returncode == 0 and result.stdout.splitlines()[-1:] ==
          [line for line in result.stdout.splitlines()
           if line.startswith("total of 2 devices: size 4096, repeat 1: 600 exchanges")],
          f"--device all --mode in text: {result.stdout} {result.stderr}")

    # SIGINT a second into a run of 30 s: the buckets so far are written.
    if not launcher:
        process = subprocess.Popen([cli, "--duration", "30s", "--interval", "100ms",
                                    "--format", "json"], env=environment({}),
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(1.5)
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=20)
        check(process.returncode == 130, f"interrupted: exit {process.returncode}: {err}")
        runs = json.loads(out)["runs"] if out else []
        if check(len(runs) == 1 and runs[0]["failure_class"] == "interrupted",
                 f"interrupted run: {out[:300]}"):
            buckets = runs[0]["timeline"]["buckets"]
            check(5 <= len(buckets) <= 25, f"{len(buckets)} buckets kept of an interrupted run")
            check(sum(b["exchanges"] for b in buckets) == runs[0]["exchanges_done"],
                  "the interrupted run's buckets do not add up")

for failure in failures:
    print("FAIL:", failure)
print(f"check_long_runs: {len(failures)} failure(s)")
sys.exit(1 if failures else 0)
