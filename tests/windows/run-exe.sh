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
#                     complete runs, the USB layer's messages on standard error in plain UTF-8 lines
#   cli-console       brenvik-cli.exe --verbose on a terminal (script(1)'s, UTF-8), which wine
#                     gives the program as its console, in its own code page (437 in a fresh
#                     prefix), the simulated pipe stalling: the Chinese lines read right
#
# The registered-* cases run on the native backend in a private copy of the wine prefix, in whose
# registry one or two present devices of the class are registered (registered-devices.sh), and an
# unplugged one, which must not be listed. Wine has no device behind their paths, so every open
# fails; the check is that its code is reported.
#   devices-registered-one  brenvik-devices.exe: the one path, not opened, with the code; exit 0
#   devices-registered-two  brenvik-devices.exe: both paths in SetupAPI's order, each not opened,
#                           with the code; exit 0
#   cli-list-registered     brenvik-cli.exe --list --verbose: both paths in order with unknown
#                           speed and pipes, a code logged for each failed open; exit 2
#   cli-open-registered     brenvik-cli.exe alone, with --verbose, and with --verbose --device
#                           PATH (the first path in upper case): the last path chosen by default,
#                           the named one otherwise, the failed open named with its code; exit 2
#
# Each run is bounded at 300 s. Prints its output and one PASS or FAIL line; exits 1 when the
# check failed, 64 on a usage error.
set -euo pipefail

cases='devices-native, driver-simulated, driver-native, cli-sweep, cli-console, '
cases+='devices-registered-one, '
cases+='devices-registered-two, cli-list-registered, cli-open-registered'
if [ "$#" -lt 2 ]; then
    echo "usage: run-exe.sh CASE [LAUNCHER...] PROGRAM (CASE: $cases)" >&2
    exit 64
fi
case_name=$1
shift
program=("$@")
launcher=("${program[@]:0:$#-1}")
name=${program[-1]##*/}

# shellcheck source=tests/windows/registered-devices.sh
source "${BASH_SOURCE[0]%/*}/registered-devices.sh"
work=$(mktemp -d)
# shellcheck disable=SC2317 # run by the trap
cleanup() {
    if [ "${#launcher[@]}" -gt 0 ]; then
        end_private_prefix "${launcher[0]}"
    fi
    rm -rf "$work"
}
trap cleanup EXIT
touch "$work/out" "$work/err"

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

# The registered-* cases' devices: BRENVIK-0003 is unplugged, and sorts last, so that a listing
# that took it for present would also choose it.
one_registered=(BRENVIK-0001:1 BRENVIK-0003:0)
two_registered=(BRENVIK-0001:1 BRENVIK-0002:1 BRENVIK-0003:0)
# The CLI's cases: the unplugged BRENVIK-0002 between the two present ones, which wine lists
# without an interface; the scan goes on past it to the last present device.
gap_registered=(BRENVIK-0001:1 BRENVIK-0002:0 BRENVIK-0003:1)

# Registers the devices (SERIAL:LINKED...) in a private prefix; the present ones' serials go to
# the array `present`, in the order wine lists them, their count to `registered_count`.
with_registered_devices() {
    local device
    present=()
    for device in "$@"; do
        if [ "${device#*:}" = 1 ]; then
            present+=("${device%:*}")
        fi
    done
    registered_count="${#present[@]} present of $# registered"
    if [ "${#launcher[@]}" -eq 0 ]; then
        fail "$case_name registers devices in a wine prefix, so it needs wine as the launcher"
    fi
    use_private_prefix "${launcher[@]}"
    if ! register_devices "${launcher[@]}" -- "$@"; then
        sed 's/^/  reg> /' "$work/import"
        fail "wine's reg import of $(grep -c '^\[' "$work/devices.reg") keys failed"
    fi
}

paths_of() { # SERIAL...: the paths wine reports for them, one a line
    local serial
    for serial in "$@"; do
        registered_path "$serial"
    done
}

# brenvik-devices' list of the devices, each not opened, the failed call and its code left open.
expected_device_list() { # SERIAL...
    local index=0 serial
    printf 'Devices of class %s: %d\n' "$brenvik_class" "$#"
    for serial in "$@"; do
        printf '[%d] %s\n    not opened: CALL failed: error CODE\n' "$index" "$(registered_path "$serial")"
        index=$((index + 1))
    done
}
seen_device_list() {
    sed -E 's/^    not opened: (CreateFileW|WinUsb_Initialize) failed: error [0-9]+$/    not opened: CALL failed: error CODE/' "$work/out"
}
device_open_failures() { # the calls that failed and their codes, as brenvik-devices printed them
    grep -oE '(CreateFileW|WinUsb_Initialize) failed: error [0-9]+' "$work/out" | sort -u | paste -sd ';'
}

# What the USB layer logged (--verbose, plain lines) on standard error: the paths its scan found,
# in order...
logged_paths() {
    sed -n 's/^Device path: //p' "$work/err"
}
# ...and the codes of the opens that failed: CreateFileW's, or WinUsb_Initialize's.
logged_open_errors() {
    grep -oE '(WinUsb_Initialize )?Error [0-9]+' "$work/err" || true
}
not_opened_message() { # PATH: brenvik-cli's message when the chosen device PATH did not open
    printf "brenvik-cli: device %s was found but could not be opened (--verbose shows the USB layer's messages)\n" "$1"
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
    # Redirected, the Chinese lines come as UTF-8 whatever wine's code pages are.
    if [ "$status" -eq 0 ] && [ "$rows" -eq 6 ] &&
        grep -qxF 'Endpoint index: 0 Pipe type:2 Bulk Pipe ID: 0x81.' "$work/err" &&
        grep -qxF '找到设备' "$work/err"; then
        pass "--sweep --verbose: six complete runs, the USB layer's plain UTF-8 lines on stderr"
    else
        fail "--sweep --verbose: six complete runs, the USB layer's plain UTF-8 lines on stderr (exit $status, $rows rows)"
    fi
    ;;
cli-console)
    env LANG=C.UTF-8 BRENVIK_USB_BACKEND=simulated BRENVIK_SIM_TIMING=none BRENVIK_SIM_FAULT=stall:3 \
        timeout 300 script -qec "$(printf '%q ' "${program[@]}") --exchanges 10 --verbose" /dev/null \
        >"$work/terminal" || status=$?
    # Wine's console draws on the terminal: a cursor move for each space, escapes around each
    # character, CR LF of its own that the terminal makes CR CR LF.
    sed 's/\x1b\[1C/ /g; s/\x1b\[[0-9;?]*[a-zA-Z]//g; s/\r//g' "$work/terminal" >"$work/out"
    if [ "$status" -eq 1 ] && grep -qxF '找到设备' "$work/out" &&
        grep -qxF '获取ReadFromBulkEndpoint句柄错误' "$work/out" &&
        grep -qxF 'Pipe 0x81 reset (WinUsb_ResetPipe).' "$work/out"; then
        pass "--verbose on a console: the Chinese lines as they are, exit 1 after the stall"
    else
        fail "--verbose on a console: the Chinese lines as they are, exit 1 after the stall (exit $status)"
    fi
    ;;
devices-registered-one | devices-registered-two)
    if [ "$case_name" = devices-registered-one ]; then
        registered=("${one_registered[@]}")
    else
        registered=("${two_registered[@]}")
    fi
    with_registered_devices "${registered[@]}"
    run_exe native || status=$?
    if [ "$status" -eq 0 ] && [ "$(seen_device_list)" = "$(expected_device_list "${present[@]}")" ]; then
        pass "native backend, $registered_count: listed in order, not opened: $(device_open_failures), exit 0"
    else
        fail "native backend, $registered_count: $(paths_of "${present[@]}" | paste -sd ' '), each not opened with a code, exit 0 (exit $status)"
    fi
    ;;
cli-list-registered)
    with_registered_devices "${gap_registered[@]}"
    run_exe native -- --list --verbose || status=$?
    expected_list=$(paths_of "${present[@]}" | awk '{ printf "%d\t%s\t-\t-\t-\n", NR - 1, $0 }')
    errors=$(logged_open_errors)
    if [ "$status" -eq 2 ] && [ "$(cat "$work/out")" = "$expected_list" ] &&
        [ "$(logged_paths)" = "$(paths_of "${present[@]}")" ] &&
        [ "$(grep -c . <<<"$errors")" -eq "${#present[@]}" ] &&
        grep -qxF 'brenvik-cli: device 0 could not be opened' "$work/err"; then
        pass "--list, $registered_count: both in order, unknown speed and pipes, the opens failed with $(paste -sd ';' <<<"$errors"), exit 2"
    else
        fail "--list, $registered_count: both in order, unknown speed and pipes, a code for each failed open, exit 2 (exit $status)"
    fi
    ;;
cli-open-registered)
    with_registered_devices "${gap_registered[@]}"
    problems=() codes=
    # The default device, then one named by its path in other letter case than wine reports it.
    first_path=$(registered_path "${present[0]}")
    last_path=$(registered_path "${present[-1]}")
    for run in default verbose named; do
        case $run in
        default) arguments=() chosen=$last_path ;;
        verbose) arguments=(--verbose) chosen=$last_path ;;
        named) arguments=(--verbose --device "${first_path^^}") chosen=$first_path ;;
        esac
        status=0
        run_exe native -- "${arguments[@]}" || status=$?
        echo "brenvik-cli.exe${arguments[*]:+ ${arguments[*]}}: exit $status"
        show_output
        [ "$status" -eq 2 ] || problems+=("$run: exit $status")
        grep -qxF "$(not_opened_message "$chosen")" "$work/err" ||
            problems+=("$run: no message naming $chosen")
        if [ "$run" != default ]; then
            [ "$(logged_paths)" = "$(paths_of "${present[@]}")" ] ||
                problems+=("$run: the scan did not log both paths in order")
            errors=$(logged_open_errors)
            [ "$(grep -c . <<<"$errors")" -eq 1 ] ||
                problems+=("$run: not one failed open logged with its code")
            codes+="$run ${errors//$'\n'/;}, "
        fi
    done
    # Each run's output is shown above.
    : >"$work/out"
    : >"$work/err"
    if [ "${#problems[@]}" -eq 0 ]; then
        pass "$registered_count: the last by default, the named one by path; failed opens: ${codes%, }; exit 2"
    else
        fail "$registered_count: $(printf '%s\n' "${problems[@]}" | paste -sd ';')"
    fi
    ;;
*)
    echo "run-exe.sh: unknown case $case_name ($cases)" >&2
    exit 64
    ;;
esac
