# A soak run through the kernel's stack: brenvik-cli --duration --interval --keep-going against a
# reference device whose one reply comes later than the host waits (--fault late:N:MS). The run
# counts the time-out in its bucket, opens the device again and goes on to its end; the late
# reply, which the host drains, leaves a time without a reply of at least its delay, and a gap
# over it. Sourced by scenarios.sh.
# shellcheck shell=bash disable=SC2034

E2E_SCENARIOS+=(refdev_long_run)

scenario_refdev_long_run() {
    local json=$E2E_TMP/long.json timeline=$E2E_TMP/timeline.csv err=$E2E_TMP/long.err
    local rate after rc=0 outcome
    e2e_udc_load
    # Aimed at some 3 s in (the rate moves by half either way from one run to the next under
    # emulation): the rate of a fault-free second first, on its own connection.
    e2e_gadget_start
    e2e_cli --size 4096 --duration 1s --format csv >"$E2E_TMP/rate.csv" ||
        e2e_fail "the run that measures the rate: $(tail -n 1 "$E2E_TMP/rate.csv")"
    rate=$(awk -F, 'NR == 1 { for (i = 1; i <= NF; ++i) column[$i] = i; next }
        NR == 2 { print $column["exchanges_done"]; exit }' "$E2E_TMP/rate.csv")
    after=$((rate * 3))
    e2e_gadget_stop
    e2e_gadget_start -a "--fault late:$after:1500"
    e2e_cli --size 4096 --duration 12s --interval 1s --keep-going --timeout 1000 --format json \
        --timeline "$timeline" >"$json" 2>"$err" || rc=$?
    outcome=$(python3 - "$json" "$timeline" "$err" "$rc" "$after" <<'PY'
import csv, json, math, re, sys

path, timeline_path, err_path, rc, after = sys.argv[1:6]
problems = []
def expect(ok, what):
    if not ok:
        problems.append(what)

expect(rc == "1", f"exit status {rc}, not 1 (a failure seen)")
runs = json.load(open(path))["runs"]
expect(len(runs) == 1, f"{len(runs)} runs")
run = runs[0]
buckets = run["timeline"]["buckets"]
expect(len(buckets) == 12, f"{len(buckets)} buckets, not 12")
expect(run["failed"] is False, "the run itself failed")
expect(run["failures_total"] == 1 and run["failures_per_class"] == {"timeout": 1},
       f"failures {run['failures_total']} {run['failures_per_class']}, not one timeout")
err = open(err_path).read()
told = re.findall(r"size 4096, repeat 1: at ([0-9.]+) s: (.*); going on", err)
expect(len(told) == 1, f"{len(told)} failures told on stderr: {err!r}")
at = float(told[0][0]) if told else 0.0
expect(bool(told) and told[0][1].startswith(f"timeout at exchange {int(after) + 1},"),
       f"not a time-out at exchange {int(after) + 1}: {told}")
failing = min(int(at), len(buckets) - 1)
failures = [bucket["failures"] for bucket in buckets]
expect(failures == [1 if i == failing else 0 for i in range(len(buckets))],
       f"failures per bucket {failures}, the failure at {at} s")
expect(failing >= 1 and all(b["exchanges"] > 0 for b in buckets[:failing]),
       f"buckets before the failure's ({failing + 1}) without exchanges")
later = buckets[failing + 2:]
expect(len(later) >= 3 and all(b["exchanges"] > 0 for b in later),
       f"buckets after the failure's ({failing + 1}) without exchanges: "
       f"{[b['exchanges'] for b in buckets]}")
gap, gap_start = run["longest_gap_s"], run["longest_gap_start_s"]
expect(gap >= 1.5 and gap_start <= at <= gap_start + gap,
       f"longest gap {gap} s at {gap_start} s does not cover the 1.5 s late reply at {at} s")
# The 1.5 s without a reply leaves some bucket it falls in with at most a quarter of its time
# for replies: slow at the default threshold, whichever side of a bucket's end the failure is.
expect(any(g["start_s"] < gap_start + gap and gap_start < g["start_s"] + g["length_s"]
           for g in run["gaps"]), f"no gap over the longest gap: {run['gaps']}")
expect(sum(b["exchanges"] for b in buckets) == run["exchanges_done"], "the buckets' exchanges")

rows = list(csv.DictReader(open(timeline_path)))
expect([r["bucket"] for r in rows] == [str(i + 1) for i in range(len(buckets))],
       f"timeline rows {[r['bucket'] for r in rows]}")
expect(all(r["size"] == "4096" and r["repeat"] == "1" for r in rows), "size or repeat of a row")
expect([int(r["exchanges"]) for r in rows] == [b["exchanges"] for b in buckets],
       "the rows' exchanges are not the json's")
expect([int(r["failures"]) for r in rows] == failures, "the rows' failures are not the json's")
slow = [any(g["start_s"] <= b["start_s"] < g["start_s"] + g["length_s"] for g in run["gaps"])
        for b in buckets]
expect([r["slow"] == "1" for r in rows] == slow, "the rows' slow are not the json's gaps")
print("; ".join(problems) if problems else
      f"OK failure at {at} s in bucket {failing + 1}, longest gap {gap:.3f} s, "
      f"{run['exchanges_done']} exchanges")
PY
    ) || e2e_fail "checking the run: $outcome"
    [[ $outcome == OK* ]] || e2e_fail "$outcome; stderr: $(tail -n 3 "$err" | tr '\n' ' ')"
    e2e_info "${outcome#OK }"
}
