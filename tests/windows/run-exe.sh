#!/usr/bin/env bash
# Runs a cross-built Windows program under a launcher (wine) and checks what it printed and its
# exit status:
#
#   run-exe.sh CASE [LAUNCHER...] PROGRAM
#
#   devices-native    brenvik-devices.exe, native backend: wine's own SetupAPI, which refuses
#                     records of a wrong cbSize, lists no device of the class (so WinUSB, whose
#                     wine stubs abort, is never called); exit 0
#   driver-simulated  brenvik_window_driver.exe, simulated backend, --size 512 --size 10240: the
#                     view says 找到设备 and has both result lines, the log both sizes, no 句柄错误
#   driver-native     brenvik_window_driver.exe, native backend, --size 512: 未找到设备 and no run
#   cli-sweep         brenvik-cli.exe --sweep --format csv --verbose on the simulated backend: six
#                     complete runs, the USB layer's messages on standard error
#
# Each run is bounded at 300 s. Prints its output and one PASS or FAIL line; exits 1 when the
# check failed, 64 on a usage error.
set -euo pipefail

if [ "$#" -lt 2 ]; then
    echo "usage: run-exe.sh devices-native|driver-simulated|driver-native|cli-sweep [LAUNCHER...] PROGRAM" >&2
    exit 64
fi
case_name=$1
shift
program=("$@")
name=${program[-1]##*/}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run_exe() { # BACKEND [VARIABLE=VALUE...] -- [ARGUMENT...]: stdout in $work/out, stderr in $work/err
    local backend=$1
    shift
    local variables=()
    while [ "$#" -gt 0 ] && [ "$1" != -- ]; do
        variables+=("$1")
        shift
    done
    [ "$#" -gt 0 ] && shift
    local status=0
    env BRENVIK_USB_BACKEND="$backend" "${variables[@]}" timeout 300 "${program[@]}" "$@" \
        >"$work/out" 2>"$work/err" || status=$?
    # The Windows C runtime ends lines with CR LF.
    sed -i 's/\r$//' "$work/out" "$work/err"
    return "$status"
}

show_output() {
    sed 's/^/  out> /' "$work/out" | head -n 40
    sed 's/^/  err> /' "$work/err" | head -n 40
}

pass() {
    show_output
    echo "PASS: $name: $*"
    exit 0
}
fail() {
    show_output
    echo "FAIL: $name: $*"
    exit 1
}

status=0
case $case_name in
devices-native)
    run_exe native || status=$?
    if [ "$status" -eq 0 ] && grep -qE '^Devices of class \{[0-9A-F-]+\}: 0$' "$work/out"; then
        pass "native backend: the real SetupAPI lists no device, exit 0"
    else
        fail "native backend: the real SetupAPI lists no device (exit $status)"
    fi
    ;;
driver-simulated)
    run_exe simulated -- --size 512 --size 10240 || status=$?
    description_end='统计速率。'
    view=$(sed -n 's/^VIEW //p' "$work/out")
    expected_view=$(printf '%s\n' "${description_end}找到设备" \
        'send: 64000,recived: 512000,speed: RATE MB/s ' \
        'send: 64000,recived: 10240000,speed: RATE MB/s ' '')
    # The rate is measured; everything else of the lines is fixed.
    seen_view=$(sed -E 's/^.*统计速率。/统计速率。/; s/speed: [0-9]+(\.[0-9]+)? MB\/s /speed: RATE MB\/s /' <<<"$view")
    if [ "$status" -eq 0 ] && [ "$seen_view" = "$expected_view" ] &&
        grep -qxF 'LOG 512' "$work/out" && grep -qxF 'LOG 10240' "$work/out" &&
        ! grep -q '句柄错误' "$work/out"; then
        pass "simulated backend: $(grep -c '^send' <<<"$view") result lines: $(grep '^send' <<<"$view" | tr '\n' '|')"
    else
        fail "simulated backend (exit $status)"
    fi
    ;;
driver-native)
    run_exe native -- --size 512 || status=$?
    description_end='统计速率。'
    view=$(sed -n 's/^VIEW //p' "$work/out")
    if [ "$status" -eq 0 ] && [[ $view == *"${description_end}未找到设备" ]] &&
        ! grep -q '^VIEW send' "$work/out" && ! grep -qE '^LOG (512|获取(Write|Read))' "$work/out"; then
        pass "native backend: 未找到设备 and no run"
    else
        fail "native backend: 未找到设备 and no run (exit $status)"
    fi
    ;;
cli-sweep)
    run_exe simulated BRENVIK_SIM_TIMING=none -- --sweep --format csv --verbose || status=$?
    rows=$(grep -cE '^(512|1024|2048|4096|8192|10240),1,1000,64000,' "$work/out" || true)
    if [ "$status" -eq 0 ] && [ "$rows" -eq 6 ] && grep -qF 'Device path' "$work/err"; then
        pass "--sweep --verbose: six complete runs, the USB layer's messages on stderr"
    else
        fail "--sweep --verbose: six complete runs (exit $status, $rows rows)"
    fi
    ;;
*)
    echo "run-exe.sh: unknown case $case_name (devices-native, driver-simulated, driver-native, cli-sweep)" >&2
    exit 64
    ;;
esac
