# Scenarios for brenvik-cli --protocol zero on the kernel's own test functions, made through
# configfs as Documentation/usb/gadget-testing.rst describes them: SourceSink (pattern 0, all
# zeros, and 1, mod63) for --mode in and out, Loopback for --mode loopback. They carry no
# Microsoft OS descriptors, so BRENVIK_USB_IDS names them. e2e_cli_run and its checks are
# refdev_faults.sh's. Sourced by scenarios.sh.
# shellcheck shell=bash disable=SC2034

E2E_SCENARIOS+=(zero_sourcesink_mod63 zero_sourcesink_full zero_sourcesink_zeros zero_loopback
    zero_battery)
E2E_CLEANUP_HOOKS+=(e2e_zero_gadget_stop)

readonly E2E_ZERO_GADGET=/sys/kernel/config/usb_gadget/zero
readonly E2E_ZERO_PID=000e

# FUNCTION (SourceSink or Loopback) with ATTRIBUTE=VALUE... in its configfs directory.
e2e_zero_gadget_start() {
    local function=$1.0 setting udc
    shift
    modprobe usb_f_ss_lb
    mkdir -p "$E2E_ZERO_GADGET/strings/0x409" "$E2E_ZERO_GADGET/configs/c.1" \
        "$E2E_ZERO_GADGET/functions/$function"
    echo "0x$E2E_VID" >"$E2E_ZERO_GADGET/idVendor"
    echo "0x$E2E_ZERO_PID" >"$E2E_ZERO_GADGET/idProduct"
    echo "gadget zero" >"$E2E_ZERO_GADGET/strings/0x409/product"
    for setting in "$@"; do
        echo "${setting#*=}" >"$E2E_ZERO_GADGET/functions/$function/${setting%%=*}"
    done
    ln -s "$E2E_ZERO_GADGET/functions/$function" "$E2E_ZERO_GADGET/configs/c.1/"
    udc=$(ls /sys/class/udc | head -n 1)
    echo "$udc" >"$E2E_ZERO_GADGET/UDC"
    e2e_wait_usb_device "$E2E_ZERO_PID" >/dev/null
}

e2e_zero_gadget_stop() {
    [[ -d $E2E_ZERO_GADGET ]] || return 0
    if [[ -n $(cat "$E2E_ZERO_GADGET/UDC" 2>/dev/null) ]]; then
        echo "" >"$E2E_ZERO_GADGET/UDC"
    fi
    local link
    for link in "$E2E_ZERO_GADGET"/configs/c.1/*.0; do
        [[ -L $link ]] && rm "$link"
    done
    rmdir "$E2E_ZERO_GADGET"/configs/c.1 "$E2E_ZERO_GADGET"/functions/* \
        "$E2E_ZERO_GADGET"/strings/0x409 "$E2E_ZERO_GADGET"
}

e2e_zero_cli_run() {
    BRENVIK_USB_IDS=$E2E_VID:$E2E_ZERO_PID e2e_cli_run --protocol zero "$@"
}

# In and out; the source and sink work in requests of bulk_buflen bytes (4096), which the
# transfers match. Zeros are off pattern 1: the sink halts its OUT endpoint, and the run says so.
e2e_expect_sourcesink_mod63() { # IS_HIGH_SPEED
    e2e_udc_load is_high_speed="$1"
    e2e_zero_gadget_start SourceSink pattern=1
    local mode
    for mode in in out; do
        e2e_zero_cli_run --zero-pattern mod63 --mode "$mode" --check pattern --queue 8 \
            --size 4096 --exchanges 200
        e2e_expect_complete_run "SourceSink pattern 1, --mode $mode"
        e2e_info "$mode: $(e2e_cli_field rate_mb_s) MB/s"
    done
    e2e_zero_cli_run --zero-pattern zeros --mode out --queue 8 --size 4096 --exchanges 50
    [[ $cli_rc == 1 && $(e2e_cli_field failure_class) == data-mismatch &&
        $cli_err == *"sink halted its OUT endpoint"* ]] ||
        e2e_fail "bad data to the sink: $(e2e_cli_outcome)"
}

scenario_zero_sourcesink_mod63() { e2e_expect_sourcesink_mod63 1; }
scenario_zero_sourcesink_full() { e2e_expect_sourcesink_mod63 0; }

scenario_zero_sourcesink_zeros() {
    e2e_udc_load
    e2e_zero_gadget_start SourceSink pattern=0
    local mode
    for mode in in out; do
        e2e_zero_cli_run --zero-pattern zeros --mode "$mode" --check pattern --queue 4 \
            --size 4096 --exchanges 200
        e2e_expect_complete_run "SourceSink pattern 0, --mode $mode"
    done
}

# The battery on SourceSink: the cases made of our protocol's commands are not-run with their
# reasons, the rest pass, control-readback through the function's 0x5b and 0x5c.
scenario_zero_battery() {
    e2e_udc_load
    e2e_zero_gadget_start SourceSink pattern=1
    local json=$E2E_TMP/zero-battery.json rc=0 verdicts
    BRENVIK_USB_IDS=$E2E_VID:$E2E_ZERO_PID e2e_cli --battery --protocol zero --format json \
        >"$json" 2>"$E2E_TMP/zero-battery.err" || rc=$?
    verdicts=$(python3 - "$json" "$rc" <<'PY'
import json, sys
cases = json.load(open(sys.argv[1]))["battery"]["cases"]
not_run = {"halt", "toggle", "cancellation", "packet-boundaries", "packet-boundaries-odd"}
wrong = [c for c in cases if c["verdict"] != ("not-run" if c["name"] in not_run else "pass")
         or (c["verdict"] == "not-run" and not c.get("reason"))]
print(", ".join(f"{c['name']} {c['verdict']}" for c in cases))
if wrong or sys.argv[2] != "0" or len(cases) != 10:
    print("wrong:", wrong, "status", sys.argv[2])
    sys.exit(1)
PY
    ) || e2e_fail "zero battery: $verdicts $(tail -n 3 "$E2E_TMP/zero-battery.err")"
    e2e_info "$verdicts"
}

scenario_zero_loopback() {
    e2e_udc_load
    e2e_zero_gadget_start Loopback
    e2e_zero_cli_run --zero-pattern mod63 --mode loopback --check pattern --queue 8 --size 4096 \
        --exchanges 200
    e2e_expect_complete_run "Loopback, mod63 echoed"
    e2e_info "loopback: $(e2e_cli_field rate_mb_s) MB/s"
}

# Not tests: each mode of brenvik-cli against minimal_libusb_mode_loop, the smallest asynchronous
# libusb host of that mode, resubmitting from its completion callback, at Q 1, 4 and 8 and three
# sizes, as bench_cli_queue measures the classic exchange (E2E_BENCH_ROUNDS rounds per cell, the
# median of their ratios, CPU per MB); on the reference device (bench_modes) and on the kernel's
# SourceSink and Loopback functions, their bulk_buflen the transfer size (bench_modes_zero). Rates
# under emulation measure the emulator; the ratio is what counts. Run alone, with two CPUs:
#   BRENVIK_E2E_CPUS=2 BRENVIK_E2E_TIMEOUT=3600 run-e2e.sh BUILD_DIR bench_modes bench_modes_zero
E2E_ON_REQUEST_SCENARIOS+=(bench_modes bench_modes_zero)
E2E_TIMEOUT_bench_modes=3600
E2E_TIMEOUT_bench_modes_zero=3600
E2E_BENCH_ROUNDS=${E2E_BENCH_ROUNDS:-7}

# The verdict over every cell of the grids so far.
e2e_bench_modes_summary() {
    awk '{ s += log($1); n++; if (n == 1 || $1 < low) low = $1; if ($2 > high) high = $2 }
        END { printf "every mode: rate geometric mean %.3f (at least 0.95), lowest %.3f (at least 0.85) over %d cells; CPU per MB highest ratio %.2f (at most 1.15)", exp(s / n), low, n, high }' \
        "$E2E_TMP/bench.grid"
}

scenario_bench_modes() {
    e2e_require_two_cpus
    e2e_udc_load
    e2e_gadget_start
    taskset -a -p -c 0 "$(e2e_refdev_pid)" >/dev/null
    : >"$E2E_TMP/bench.grid"
    local E2E_BENCH_MODE
    for E2E_BENCH_MODE in in out loopback; do
        e2e_bench_run cli 1 512 10 >/dev/null
        e2e_bench_run mode 1 512 10 >/dev/null
        e2e_info "mode $E2E_BENCH_MODE, $E2E_BENCH_ROUNDS rounds per cell, 2000 transfers per run (1000 of 65280 bytes)"
        e2e_bench_grid mode mode "$E2E_BENCH_ROUNDS" 2000 2000 1000
    done
    e2e_info "$(e2e_bench_modes_summary)"
}

scenario_bench_modes_zero() {
    e2e_require_two_cpus
    : >"$E2E_TMP/bench.grid"
    local function E2E_BENCH_MODE E2E_BENCH_SIZES E2E_BENCH_ZERO=zero
    local E2E_BENCH_DEVICE=$E2E_VID:$E2E_ZERO_PID
    for E2E_BENCH_SIZES in 512 10240 65280; do
        for function in SourceSink Loopback; do
            e2e_udc_load
            e2e_zero_gadget_stop
            if [[ $function == SourceSink ]]; then
                e2e_zero_gadget_start SourceSink pattern=1 "bulk_buflen=$E2E_BENCH_SIZES"
            else
                e2e_zero_gadget_start Loopback "bulk_buflen=$E2E_BENCH_SIZES"
            fi
            for E2E_BENCH_MODE in $([[ $function == SourceSink ]] && echo in out || echo loopback); do
                e2e_info "$function, mode $E2E_BENCH_MODE, $E2E_BENCH_ROUNDS rounds per cell"
                e2e_bench_grid mode mode "$E2E_BENCH_ROUNDS" 2000 2000 1000
            done
        done
    done
    e2e_info "$(e2e_bench_modes_summary)"
}
