#!/bin/bash
# The e2e scenarios. run-e2e.sh runs this inside the guest (root, dummy_hcd available, this
# machine's root file system read-only, tmpfs on /tmp and /run) as: scenarios.sh BUILD_DIR.
#
# Each scenario is a function scenario_NAME listed in E2E_SCENARIOS. It runs in its own bash
# (errexit on: a failing command fails the scenario, with the command as the reason) under a
# time-out, and prints "E2E PASS NAME" or "E2E FAIL NAME: REASON". Gadgets that a scenario leaves
# behind are removed after it. Files tests/e2e/scenarios.d/*.sh are sourced to add scenarios.
#
# Helpers for scenarios:
#   e2e_udc_load [PARAM=VALUE...]   (re)load dummy_hcd with these parameters, e.g. num=2,
#                                   is_high_speed=0; reloads only when they differ
#   e2e_gadget_start [-n NAME] [-u UDC] [-p PID] [-a "REFDEV ARGS"]
#                                   start a reference device (brenvik-gadget.sh start) and wait
#                                   until the host side has configured it
#   e2e_gadget_stop|e2e_gadget_bind|e2e_gadget_unbind [-n NAME]
#   e2e_usb_device [PID]            sysfs directory of the device with E2E_VID:PID, or fails
#   e2e_wait_usb_device [PID]       wait until it is configured, print its sysfs directory
#   e2e_wait_usb_gone [PID]         wait until it has left the bus
#   e2e_refdev_pid [NAME]           pid of a gadget's brenvik-refdev
#   e2e_binary NAME                 path of a program built in BUILD_DIR
#   e2e_loop ARGS...                run minimal_libusb_loop (prints its summary line)
#   e2e_expect_loop SIZE COUNT [ARGS...]  run it with --check and fail unless all bytes came
#   e2e_async_loop ARGS...          run minimal_libusb_async_loop (--queue N: exchanges in flight)
#   e2e_expect_async_loop QUEUE SIZE COUNT [ARGS...]  the same check for it
#   e2e_fail REASON                 fail the scenario
#   e2e_info TEXT                   print "E2E INFO NAME: TEXT" on the console
# Variables: E2E_BUILD_DIR, E2E_SRC_DIR, E2E_TMP, E2E_VID, E2E_PID, E2E_GUID, E2E_NAME.
# Files in scenarios.d may add E2E_GROUP_NAME arrays (a name on the command line that is a group
# stands for its scenarios), E2E_CLEANUP_HOOKS (run after each scenario) and E2E_LOG_DIRS.
# Helpers take optional arguments that scenarios often leave out.
# shellcheck disable=SC2119,SC2120
set -euo pipefail

E2E_SELF=$(readlink -f "${BASH_SOURCE[0]}")
E2E_DIR=$(dirname "$E2E_SELF")
E2E_SRC_DIR=$(cd "$E2E_DIR/../.." && pwd)
E2E_BUILD_DIR=${E2E_BUILD_DIR:-${1:?usage: scenarios.sh BUILD_DIR}}
E2E_GADGET_SCRIPT=$E2E_SRC_DIR/device/brenvik-gadget.sh
E2E_TMP=/tmp/brenvik-e2e
E2E_VID=1209
E2E_PID=0001
E2E_GUID='{12345678-ABCD-1234-ABCD-FEDCBA987654}'
E2E_SCENARIO_TIMEOUT=${E2E_SCENARIO_TIMEOUT:-180}
E2E_WAIT_SECONDS=20
export E2E_SELF E2E_DIR E2E_SRC_DIR E2E_BUILD_DIR E2E_TMP
# The guest's modules live outside /lib/modules, which is the host's and read-only.
if [[ -n ${BRENVIK_E2E_MODROOT:-} ]]; then
    export MODPROBE_OPTIONS="-d $BRENVIK_E2E_MODROOT"
fi

E2E_SCENARIOS=(gadget_enumerates protocol_libusb reply_sizes silent_after replug two_gadgets
    full_speed queued_replies)
# Run only when named, e.g. benchmarks.
E2E_ON_REQUEST_SCENARIOS=(bench_queue bench_cli_queue)
# shellcheck disable=SC2034 # read as E2E_TIMEOUT_$name
E2E_TIMEOUT_bench_queue=300
# shellcheck disable=SC2034
E2E_TIMEOUT_bench_cli_queue=2400
# Run after each scenario, e.g. to stop what a scenarios.d file starts.
E2E_CLEANUP_HOOKS=()
# Their logs are shown with a failed scenario's.
E2E_LOG_DIRS=(/run/brenvik-gadget)

e2e_fail() {
    echo "$*" >"$E2E_TMP/reason"
    exit 1
}

e2e_info() { echo "E2E INFO $E2E_NAME: $*" >&3; }

e2e_binary() {
    local path cached=$E2E_TMP/binaries/$1
    if [[ -f $cached ]]; then
        cat "$cached"
        return 0
    fi
    # Not the package test's staging copies, which it makes and removes while other tests run.
    path=$(find "$E2E_BUILD_DIR" -name _CPack_Packages -prune -o -name "$1" -type f -perm -u+x \
        -print -quit)
    [[ -n $path ]] || e2e_fail "$1 is not built in $E2E_BUILD_DIR"
    mkdir -p "$E2E_TMP/binaries"
    echo "$path" | tee "$cached"
}

e2e_udc_load() {
    local wanted="$*" gadget
    if [[ -d /sys/module/dummy_hcd && $(cat "$E2E_TMP/udc-params" 2>/dev/null) == "$wanted" ]]; then
        return 0
    fi
    for gadget in /sys/kernel/config/usb_gadget/*; do
        [[ -d $gadget ]] || continue
        BRENVIK_GADGET_NAME=${gadget##*/} "$E2E_GADGET_SCRIPT" stop
    done
    if [[ -d /sys/module/dummy_hcd ]]; then
        modprobe -r dummy_hcd
    fi
    modprobe dummy_hcd "$@"
    echo "$wanted" >"$E2E_TMP/udc-params"
}

# Sets name, udc, pid and args from the options of the gadget helpers.
e2e_parse_gadget_options() {
    local OPTIND option
    name=brenvik udc='' pid=$E2E_PID args=''
    while getopts n:u:p:a: option; do
        case $option in
        n) name=$OPTARG ;;
        u) udc=$OPTARG ;;
        p) pid=$OPTARG ;;
        a) args=$OPTARG ;;
        *) e2e_fail "bad gadget helper option" ;;
        esac
    done
}

e2e_gadget() {
    local command=$1 name udc pid args refdev
    shift
    e2e_parse_gadget_options "$@"
    refdev=$(e2e_binary brenvik-refdev)
    BRENVIK_GADGET_NAME=$name BRENVIK_GADGET_UDC=$udc BRENVIK_GADGET_PID=0x$pid \
        BRENVIK_GADGET_ARGS=$args BRENVIK_GADGET_BIN=$refdev "$E2E_GADGET_SCRIPT" "$command"
}

e2e_gadget_start() {
    local name udc pid args
    e2e_parse_gadget_options "$@"
    e2e_gadget start "$@"
    e2e_wait_usb_device "$pid" >/dev/null
}

e2e_gadget_stop() { e2e_gadget stop "$@"; }
e2e_gadget_bind() { e2e_gadget bind "$@"; }
e2e_gadget_unbind() { e2e_gadget unbind "$@"; }

e2e_refdev_pid() {
    local pid
    pid=$(cat "/run/brenvik-gadget/${1:-brenvik}.pid" 2>/dev/null) || e2e_fail "no pid file"
    kill -0 "$pid" 2>/dev/null || e2e_fail "brenvik-refdev ($pid) is not running"
    echo "$pid"
}

# Prints the sysfs directory of the first device with E2E_VID and the given product id.
e2e_find_usb_device() {
    local device
    for device in /sys/bus/usb/devices/*; do
        [[ -f $device/idVendor && -f $device/idProduct ]] || continue
        if [[ $(<"$device/idVendor") == "$E2E_VID" && $(<"$device/idProduct") == "${1:-$E2E_PID}" ]]; then
            echo "$device"
            return 0
        fi
    done
    return 1
}

e2e_usb_device() { e2e_find_usb_device "$@" || e2e_fail "no device $E2E_VID:${1:-$E2E_PID}"; }

# Waits until the host has configured the device and its interface is there.
e2e_usb_node() { # SYSFS_DEVICE
    printf '/dev/bus/usb/%03d/%03d' "$(<"$1/busnum")" "$(<"$1/devnum")"
}

e2e_wait_usb_device() {
    local device waited
    for ((waited = 0; waited < E2E_WAIT_SECONDS * 10; ++waited)); do
        # devtmpfs makes the node a little after sysfs shows the interface; libusb needs both.
        if device=$(e2e_find_usb_device "$@") && [[ -d $device/${device##*/}:1.0 ]] &&
            [[ -e $(e2e_usb_node "$device") ]]; then
            echo "$device"
            return 0
        fi
        sleep 0.1
    done
    e2e_fail "device $E2E_VID:${1:-$E2E_PID} did not enumerate within $E2E_WAIT_SECONDS s"
}

e2e_wait_usb_gone() {
    local waited
    for ((waited = 0; waited < E2E_WAIT_SECONDS * 10; ++waited)); do
        e2e_find_usb_device "$@" >/dev/null || return 0
        sleep 0.1
    done
    e2e_fail "device $E2E_VID:${1:-$E2E_PID} did not leave the bus"
}

e2e_loop() { "$(e2e_binary minimal_libusb_loop)" --vid "$E2E_VID" "$@"; }

e2e_async_loop() { "$(e2e_binary minimal_libusb_async_loop)" --vid "$E2E_VID" "$@"; }

# Runs COMMAND... with --size, --count and --check; fails unless every byte came.
e2e_expect_bytes() { # WHAT SIZE COUNT COMMAND...
    local what=$1 size=$2 count=$3 summary
    shift 3
    summary=$("$@" --size "$size" --count "$count" --check) ||
        e2e_fail "$what of $count x $size bytes failed: $summary"
    [[ $summary == *"received $((size * count)) bytes"* ]] ||
        e2e_fail "$what of $count x $size bytes: $summary"
    echo "$summary"
}

e2e_expect_loop() {
    local size=$1 count=$2
    shift 2
    e2e_expect_bytes "minimal loop" "$size" "$count" e2e_loop "$@"
}

e2e_expect_async_loop() {
    local queue=$1 size=$2 count=$3
    shift 3
    e2e_expect_bytes "async loop ($queue in flight)" "$size" "$count" e2e_async_loop --queue "$queue" "$@"
}

# Prints "EP:DIRECTION:TYPE:MAXPACKET" for each endpoint of interface 0 of device $1.
e2e_endpoints() {
    local endpoint
    for endpoint in "$1/${1##*/}:1.0"/ep_*; do
        echo "$(<"$endpoint/bEndpointAddress"):$(<"$endpoint/direction"):$(<"$endpoint/type"):$((16#$(<"$endpoint/wMaxPacketSize")))"
    done
}

scenario_gadget_enumerates() {
    e2e_udc_load
    e2e_gadget_start
    local device endpoints
    device=$(e2e_usb_device)
    [[ $(<"$device/speed") == 480 ]] || e2e_fail "speed $(<"$device/speed"), expected 480"
    [[ $(<"$device/product") == "Brenvik reference device" ]] ||
        e2e_fail "product string '$(<"$device/product")'"
    [[ $(<"$device/${device##*/}:1.0/bInterfaceClass") == ff ]] || e2e_fail "interface class is not ff"
    [[ $(<"$device/${device##*/}:1.0/bNumEndpoints") == 02 ]] || e2e_fail "interface has no 2 endpoints"
    endpoints=$(e2e_endpoints "$device" | sort)
    [[ $(grep -c ':in:Bulk:512$' <<<"$endpoints") == 1 && $(grep -c ':out:Bulk:512$' <<<"$endpoints") == 1 ]] ||
        e2e_fail "expected one bulk IN and one bulk OUT endpoint of 512 bytes: ${endpoints//$'\n'/ }"
    e2e_info "${device##*/} bus $(<"$device/busnum") device $(<"$device/devnum") speed 480," \
        "endpoints ${endpoints//$'\n'/ }, node /dev/bus/usb/$(printf %03d "$(<"$device/busnum")")/$(printf %03d "$(<"$device/devnum")")"
}

scenario_protocol_libusb() {
    e2e_udc_load
    e2e_gadget_start
    local probe size summary
    probe=$("$(e2e_binary os_descriptor_probe)" "$E2E_VID" "$E2E_PID") ||
        e2e_fail "OS descriptor probe failed: $probe"
    grep -qx 'os_string=MSFT100 vendor_code=0xcd' <<<"$probe" || e2e_fail "string 0xEE: $probe"
    grep -qx 'compat_interface=0 compat_id=WINUSB' <<<"$probe" || e2e_fail "compat ID: $probe"
    grep -qxF "property type=1 name=DeviceInterfaceGUID value=$E2E_GUID" <<<"$probe" ||
        e2e_fail "interface GUID property: $probe"
    grep -qx 'unknown_request_in=LIBUSB_ERROR_PIPE unknown_request_out=LIBUSB_ERROR_PIPE' <<<"$probe" ||
        e2e_fail "unknown control requests did not stall: $probe"
    for size in 512 4096 10240; do
        summary=$(e2e_expect_loop "$size" 1000)
        e2e_info "$summary"
    done
}

# Lengths around the packet size: a lone zero-length packet, short last packets (no ZLP may
# follow them) and the largest reply. A missing ZLP hangs the read; a stray one shows up as an
# empty reply to the next command.
scenario_reply_sizes() {
    e2e_udc_load
    e2e_gadget_start
    local size
    for size in 0 256 768 1024 65280; do
        e2e_expect_loop "$size" 20 >/dev/null
    done
}

scenario_silent_after() {
    e2e_udc_load
    e2e_gadget_start -a "--silent-after 3"
    local summary rc=0
    summary=$(e2e_loop --size 1024 --count 5 --timeout-ms 1000 --check) || rc=$?
    [[ $rc == 3 && $summary == "3 exchanges of 1024 bytes: received 3072 bytes"* ]] ||
        e2e_fail "expected a time-out after 3 exchanges, got status $rc: $summary"
    # A new connection gets N answers again.
    e2e_gadget_unbind
    e2e_wait_usb_gone
    e2e_gadget_bind
    e2e_wait_usb_device >/dev/null
    e2e_expect_loop 1024 3 --timeout-ms 1000 >/dev/null
    # And a host with all its commands written ahead gets N answers, then its read times out.
    e2e_gadget_unbind
    e2e_wait_usb_gone
    e2e_gadget_bind
    e2e_wait_usb_device >/dev/null
    rc=0
    summary=$(e2e_async_loop --queue 8 --size 1024 --count 5 --timeout-ms 1000 --check) || rc=$?
    [[ $rc == 3 && $summary == "3 exchanges of 1024 bytes: received 3072 bytes"* ]] ||
        e2e_fail "queued host: expected a time-out after 3 exchanges, got status $rc: $summary"
}

scenario_replug() {
    e2e_udc_load
    e2e_gadget_start
    local refdev loop_pid rc=0
    refdev=$(e2e_refdev_pid)
    e2e_loop --size 4096 --count 1000000 --timeout-ms 3000 >"$E2E_TMP/replug-loop.out" 2>&1 &
    loop_pid=$!
    sleep 1
    kill -0 "$loop_pid" 2>/dev/null || e2e_fail "the minimal loop stopped early: $(<"$E2E_TMP/replug-loop.out")"
    e2e_gadget_unbind
    e2e_wait_usb_gone
    wait "$loop_pid" || rc=$?
    ((rc == 1)) || e2e_fail "the minimal loop ended with status $rc after the unplug: $(<"$E2E_TMP/replug-loop.out")"
    e2e_gadget_bind
    e2e_wait_usb_device >/dev/null
    e2e_expect_loop 4096 200 >/dev/null
    [[ $(e2e_refdev_pid) == "$refdev" ]] || e2e_fail "brenvik-refdev was restarted"
    # And once more between two runs.
    e2e_gadget_unbind
    e2e_wait_usb_gone
    e2e_gadget_bind
    e2e_wait_usb_device >/dev/null
    e2e_expect_loop 512 200 >/dev/null
}

scenario_two_gadgets() {
    e2e_udc_load num=2
    e2e_gadget_start -n brenvik-a -u dummy_udc.0 -p 0001
    e2e_gadget_start -n brenvik-b -u dummy_udc.1 -p 0002
    local pid_a pid_b rc_a=0 rc_b=0
    e2e_loop --pid 0001 --size 4096 --count 300 --check >"$E2E_TMP/a.out" 2>&1 &
    pid_a=$!
    e2e_loop --pid 0002 --size 4096 --count 300 --check >"$E2E_TMP/b.out" 2>&1 &
    pid_b=$!
    wait "$pid_a" || rc_a=$?
    wait "$pid_b" || rc_b=$?
    ((rc_a == 0 && rc_b == 0)) ||
        e2e_fail "loops on two gadgets: $(tail -n 1 "$E2E_TMP/a.out") / $(tail -n 1 "$E2E_TMP/b.out")"
    [[ $(<"$(e2e_usb_device 0001)/busnum") != $(<"$(e2e_usb_device 0002)/busnum") ]] ||
        e2e_fail "both gadgets are on one bus"
}

scenario_full_speed() {
    e2e_udc_load is_high_speed=0
    e2e_gadget_start
    local device endpoints size
    device=$(e2e_usb_device)
    [[ $(<"$device/speed") == 12 ]] || e2e_fail "speed $(<"$device/speed"), expected 12"
    endpoints=$(e2e_endpoints "$device")
    [[ $(grep -c ':Bulk:64$' <<<"$endpoints") == 2 ]] ||
        e2e_fail "endpoints are not 64-byte bulk: ${endpoints//$'\n'/ }"
    for size in 0 256 4096 65280; do
        e2e_expect_loop "$size" 10 >/dev/null
    done
    e2e_info "$(e2e_expect_loop 4096 100)"
}

# A host with 8 exchanges in flight gets every reply, in order, with the ZLP rule unchanged: 512
# and 10240 end with a ZLP, 65280 (the largest) and 768 with a short packet, 0 is a lone ZLP. A
# missing ZLP hangs a read; a stray one shows up as an empty reply. Then a one-at-a-time host on
# the same connection, an unplug with replies in flight, and a host that configures the device
# again (FunctionFS may merge that DISABLE and ENABLE into one ENABLE).
scenario_queued_replies() {
    e2e_udc_load
    e2e_gadget_start
    local size refdev loop_pid rc=0 device connections
    refdev=$(e2e_refdev_pid)
    for size in 512 10240 65280; do
        e2e_info "queue 8: $(e2e_expect_async_loop 8 "$size" 1000)"
    done
    for size in 0 768; do
        e2e_expect_async_loop 8 "$size" 100 >/dev/null
    done
    e2e_expect_loop 4096 20 >/dev/null

    e2e_async_loop --queue 8 --size 65280 --count 1000000 --timeout-ms 3000 \
        >"$E2E_TMP/queued-loop.out" 2>&1 &
    loop_pid=$!
    sleep 1
    kill -0 "$loop_pid" 2>/dev/null ||
        e2e_fail "the async loop stopped early: $(<"$E2E_TMP/queued-loop.out")"
    e2e_gadget_unbind
    e2e_wait_usb_gone
    wait "$loop_pid" || rc=$?
    ((rc == 1)) ||
        e2e_fail "the async loop ended with status $rc after the unplug: $(<"$E2E_TMP/queued-loop.out")"
    e2e_gadget_bind
    device=$(e2e_wait_usb_device)
    e2e_expect_async_loop 8 4096 200 >/dev/null

    connections=$(grep -c '^brenvik-refdev: connected:' /run/brenvik-gadget/brenvik.log)
    echo 1 >"$device/bConfigurationValue"
    e2e_wait_usb_device >/dev/null
    e2e_expect_async_loop 8 4096 200 >/dev/null
    (($(grep -c '^brenvik-refdev: connected:' /run/brenvik-gadget/brenvik.log) == connections + 1)) ||
        e2e_fail "configuring the device again did not start one new connection"
    [[ $(e2e_refdev_pid) == "$refdev" ]] || e2e_fail "brenvik-refdev was restarted"
}

# MB/s (of 1048576 bytes) of one run of 1000 exchanges; LOOP is sync or a queue depth.
e2e_bench_queue_rate() { # LOOP SIZE
    local loop=(e2e_async_loop --queue "$1")
    [[ $1 != sync ]] || loop=(e2e_loop)
    "${loop[@]}" --size "$2" --count 1000 --timeout-ms 1000 |
        sed -n 's/.*received \([0-9]*\) bytes in \([0-9.]*\) s,.*/\1 \2/p' |
        awk '{ print $1 / $2 / 1048576 }'
}

# Not a test: the synchronous minimal loop against the asynchronous one with 1, 4 and 8 exchanges
# in flight, on one device, rotating which goes first, best of five runs each. With the device's
# reads queued, Q=8 should leave the synchronous loop far behind. Host and device each want a
# CPU; run it alone with: BRENVIK_E2E_CPUS=2 run-e2e.sh BUILD_DIR bench_queue
scenario_bench_queue() {
    e2e_require_two_cpus
    e2e_udc_load
    e2e_gadget_start
    local loops=(sync 1 4 8) size round i loop rate
    local -A best
    e2e_info "$(nproc) CPUs, 1000 exchanges per run, best of 5 runs"
    for size in 512 10240 65280; do
        for loop in "${loops[@]}"; do
            best[$loop]=0
        done
        for ((round = 0; round < 5; ++round)); do
            for ((i = 0; i < ${#loops[@]}; ++i)); do
                loop=${loops[(round + i) % ${#loops[@]}]}
                rate=$(e2e_bench_queue_rate "$loop" "$size")
                best[$loop]=$(awk -v a="${best[$loop]}" -v b="$rate" 'BEGIN { print (b > a) ? b : a }')
            done
        done
        e2e_info "$(awk -v s="$size" -v sync="${best[sync]}" -v q1="${best[1]}" -v q4="${best[4]}" \
            -v q8="${best[8]}" 'BEGIN { printf "size %5d: sync %8.3f MB/s | async Q=1 %8.3f (%.2fx) | Q=4 %8.3f (%.2fx) | Q=8 %8.3f (%.2fx)", s, sync, q1, q1 / sync, q4, q4 / sync, q8, q8 / sync }')"
    done
}

# Benchmarks give the device and the host program a CPU each.
e2e_require_two_cpus() {
    (($(nproc) >= 2)) ||
        e2e_fail "the guest has $(nproc) CPU; run with BRENVIK_E2E_CPUS=2 so that host and device do not share one"
}

# One measured run on CPU 1 (the device has CPU 0): "RATE CPU", RATE in MB/s of 1048576 bytes and
# CPU the process's user and system seconds in its timed span, as the program reports it (so that
# starting, finding and opening the device count for neither). PROGRAM is cli (brenvik-cli
# --queue QUEUE), sync (the minimal loop, for QUEUE 1), async (the asynchronous loop with QUEUE in
# flight) or mode (the smallest asynchronous loop of a mode of version 2). E2E_BENCH_MODE names that mode for cli and
# mode (reply, the classic exchange, when unset), E2E_BENCH_DEVICE the device's VID:PID and
# E2E_BENCH_ZERO=zero a gadget zero.
e2e_bench_run() { # PROGRAM QUEUE SIZE EXCHANGES
    local out=$E2E_TMP/bench.out err=$E2E_TMP/bench.err
    local loop=(--queue "$2") binary=minimal_libusb_async_loop status=0 mode=${E2E_BENCH_MODE:-reply}
    local device=${E2E_BENCH_DEVICE:-$E2E_VID:$E2E_PID} zero=${E2E_BENCH_ZERO:-} extra=()
    if [[ $1 == cli ]]; then
        [[ $mode == reply ]] || extra=(--mode "$mode" --check none)
        [[ -z $zero ]] || extra+=(--protocol zero --zero-pattern mod63)
        BRENVIK_USB_BACKEND=native BRENVIK_USB_IDS=$device taskset -c 1 \
            "$(e2e_binary brenvik-cli)" "${extra[@]}" --queue "$2" --size "$3" --exchanges "$4" \
            --format csv >"$out" 2>"$err" || status=$?
    elif [[ $1 == mode ]]; then
        taskset -c 1 "$(e2e_binary minimal_libusb_mode_loop)" "$mode" "$device" "$3" "$2" "$4" \
            $zero >"$out" 2>"$err" || status=$?
    else
        [[ $1 == async ]] || loop=() binary=minimal_libusb_loop
        taskset -c 1 "$(e2e_binary "$binary")" --vid "${device%:*}" --pid "${device#*:}" \
            "${loop[@]}" --size "$3" --count "$4" --timeout-ms 1000 >"$out" 2>"$err" || status=$?
    fi
    ((status == 0)) ||
        e2e_fail "$1 $mode, queue $2, size $3, $4 exchanges: exit status $status; $(tail -n 4 "$out" "$err" | tr '\n' ' ')"
    if [[ $1 == cli ]]; then
        # The rate of the mode's direction: received bytes in reply and in, sent in out, echoed
        # in loopback.
        awk -F, 'NR == 1 { for (i = 1; i <= NF; ++i) column[$i] = i; next }
            NR == 2 && $column["failed"] == 0 {
                print $column["rate_bytes_s"] / 1048576, $column["cpu_user_s"] + $column["cpu_system_s"] }' "$out"
    else
        sed -n 's/.*received \([0-9]*\) bytes in \([0-9.]*\) s, .*, cpu \([0-9.]*\) s$/\1 \2 \3/p' "$out" |
            awk '{ print $1 / $2 / 1048576, $3 }'
    fi
}

# The median of the numbers given.
e2e_median() { tr ' ' '\n' <<<"$*" | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Runs one cell of bench_cli_queue and prints "RATIO CPU_RATIO LINE": brenvik-cli against REF at
# QUEUE and SIZE, ROUNDS rounds of one run each back to back, which goes first alternating.
e2e_bench_cell() { # REF QUEUE SIZE EXCHANGES ROUNDS
    local ref=$1 queue=$2 size=$3 exchanges=$4 rounds=$5 program round result megabytes
    local ratios='' order
    local -A cpu rates last
    megabytes=$(awk -v s="$size" -v n="$exchanges" 'BEGIN { print s * n / 1048576 }')
    for ((round = 1; round <= rounds; ++round)); do
        order=(cli "$ref")
        ((round % 2)) || order=("$ref" cli)
        for program in "${order[@]}"; do
            result=$(e2e_bench_run "$program" "$queue" "$size" "$exchanges")
            last[$program]=${result% *}
            [[ -n ${last[$program]// /} ]] || e2e_fail "$program, queue $queue, size $size: no rate"
            rates[$program]+="${last[$program]} "
            cpu[$program]+="$(awk -v c="${result##* }" -v mb="$megabytes" 'BEGIN { print c * 1000 / mb }') "
        done
        ratios+="$(awk -v a="${last[cli]}" -v b="${last[$ref]}" 'BEGIN { print a / b }') "
    done
    awk -v s="$size" -v q="$queue" -v ref="$ref" -v ratio="$(e2e_median "$ratios")" \
        -v ra="$(e2e_median "${rates[cli]}")" -v rb="$(e2e_median "${rates[$ref]}")" \
        -v ba="$(tr ' ' '\n' <<<"${rates[cli]}" | sort -g | tail -n 1)" \
        -v bb="$(tr ' ' '\n' <<<"${rates[$ref]}" | sort -g | tail -n 1)" \
        -v pa="$(e2e_median "${cpu[cli]}")" -v pb="$(e2e_median "${cpu[$ref]}")" \
        'BEGIN { printf "%.4f %.4f %6d %2d | %16.3f | %9.3f (%-5s) | %6.3f %6.3f | %14.1f %6.1f %6.2f\n",
            ratio, pa / pb, s, q, ra, rb, ref, ratio, ba / bb, pa, pb, pa / pb }'
}

# Not a test: brenvik-cli --queue Q against a bare libusb host at the same depth, on one device:
# the synchronous minimal loop at Q=1 (brenvik-cli's --queue 1 is the window's one-at-a-time loop)
# and the asynchronous one, which resubmits from its completion callback, at Q=4 and 8; 512, 10240
# and 65280 bytes. A run's rate under emulation varies by a fifth from one run to the next, most of
# all at small sizes, and with the machine's load; so each cell is nine rounds of one run of each
# program back to back (which goes first alternates), and its ratio is the median of the rounds'
# ratios, which a change of load affects least (the ratio of the best runs is shown beside it;
# the rates shown are the medians). The host programs run on CPU 1 and the device on CPU 0, so
# that no run shares a CPU with the device by chance. CPU per MB: each program's CPU time in its
# timed span, as it reports it, over the MB moved, the median of the rounds. Wants two CPUs and
# some fifteen minutes:
#   BRENVIK_E2E_CPUS=2 BRENVIK_E2E_TIMEOUT=2400 run-e2e.sh BUILD_DIR bench_cli_queue
scenario_bench_cli_queue() {
    e2e_require_two_cpus
    e2e_udc_load
    e2e_gadget_start
    taskset -a -p -c 0 "$(e2e_refdev_pid)" >/dev/null
    local program rounds=9
    # The first runs read the programs and their libraries from the host's disk.
    for program in cli sync async cli sync async; do
        e2e_bench_run "$program" 1 512 10 >/dev/null
    done
    e2e_info "$(nproc) CPUs, clock source $(</sys/devices/system/clocksource/clocksource0/current_clocksource), exchanges per run: 4000 of 512 and 10240 bytes, 3000 of 65280; $rounds rounds per cell"
    e2e_bench_grid sync async "$rounds" 4000 4000 3000
}

# The grid of e2e_bench_cell over 512, 10240 and 65280 bytes (E2E_BENCH_SIZES, some of them) and
# Q 1, 4 and 8, against Q1_REF at Q=1 and REF deeper, each cell's runs of EXCHANGES_512, _10240
# and _65280; then both ratios' tables and the verdict (a geometric mean of the rate ratios of at
# least 0.95, no cell below 0.85, CPU per MB at most 1.15 times the loop's). Each cell's two ratios
# are added to $E2E_TMP/bench.grid too.
e2e_bench_grid() { # Q1_REF REF ROUNDS EXCHANGES_512 EXCHANGES_10240 EXCHANGES_65280
    local size queue ref cell ratio cpu_ratio row ratios='' cpu_ratios=''
    local -A exchanges=([512]=$4 [10240]=$5 [65280]=$6)
    local rate_rows=() cpu_rows=()
    e2e_info "  size  Q | brenvik-cli MB/s | bare MB/s (loop) | ratio median  best | CPU ms/MB cli   bare  ratio"
    for size in ${E2E_BENCH_SIZES:-512 10240 65280}; do
        rate_rows+=("$(printf '%6d' "$size")")
        cpu_rows+=("$(printf '%6d' "$size")")
        for queue in 1 4 8; do
            ref=$2
            ((queue > 1)) || ref=$1
            cell=$(e2e_bench_cell "$ref" "$queue" "$size" "${exchanges[$size]}" "$3")
            e2e_info "$(cut -d' ' -f3- <<<"$cell")"
            read -r ratio cpu_ratio _ <<<"$cell"
            echo "$ratio $cpu_ratio" >>"$E2E_TMP/bench.grid"
            ratios+="$ratio "
            cpu_ratios+="$cpu_ratio "
            rate_rows[-1]+=$(printf '%8.3f' "$ratio")
            cpu_rows[-1]+=$(printf '%8.2f' "$cpu_ratio")
        done
    done
    e2e_info "brenvik-cli / bare loop: rate (median of the rounds' ratios) | CPU per MB"
    e2e_info "  size     Q=1     Q=4     Q=8 |  size     Q=1     Q=4     Q=8"
    for row in "${!rate_rows[@]}"; do
        e2e_info "${rate_rows[row]} | ${cpu_rows[row]}"
    done
    e2e_info "$(awk -v r="$ratios" -v c="$cpu_ratios" 'BEGIN { n = split(r, v, " "); split(c, w, " ")
        s = 0; low = 1e9; high = 0
        for (i = 1; i <= n; ++i) { s += log(v[i]); if (v[i] < low) low = v[i]; if (w[i] > high) high = w[i] }
        printf "rate: geometric mean %.3f (at least 0.95), lowest %.3f (at least 0.85); CPU per MB: highest ratio %.2f (at most 1.15)", exp(s / n), low, high }')"
}

for extra in "$E2E_DIR"/scenarios.d/*.sh; do
    # shellcheck source=/dev/null
    [[ -f $extra ]] && source "$extra"
done
# A name NAME with an array E2E_GROUP_NAME stands for the scenarios in it.
# shellcheck disable=SC2034 # read through e2e_expand_groups
E2E_GROUP_default=("${E2E_SCENARIOS[@]}")
# The default scenarios in two halves, on configfs gadgets and on the scripted USB/IP devices:
# ctest boots one guest for each, so that the two run side by side.
E2E_GROUP_gadgets=()
E2E_GROUP_scripted=()
for e2e_name in "${E2E_SCENARIOS[@]}"; do
    if [[ " ${E2E_GROUP_usbip[*]} " == *" $e2e_name "* ]]; then
        E2E_GROUP_scripted+=("$e2e_name")
    else
        E2E_GROUP_gadgets+=("$e2e_name")
    fi
done
unset e2e_name

# Prints the names, one a line, with each group replaced by its scenarios.
e2e_expand_groups() {
    local name group
    for name in "$@"; do
        group=E2E_GROUP_$name
        if [[ $name =~ ^[A-Za-z0-9_]+$ ]] && declare -p "$group" &>/dev/null; then
            group+='[@]'
            printf '%s\n' "${!group}"
        else
            echo "$name"
        fi
    done
}

e2e_run_one() {
    E2E_NAME=$1
    set -E
    shopt -s inherit_errexit
    # e2e_fail may have written the reason from a command substitution already.
    trap '((BASH_SUBSHELL > 0)) || [[ -e $E2E_TMP/reason ]] ||
        echo "line $LINENO: $BASH_COMMAND (status $?)" >"$E2E_TMP/reason"' ERR
    "scenario_$E2E_NAME"
}

e2e_stop_all_gadgets() {
    local gadget
    for gadget in /sys/kernel/config/usb_gadget/*; do
        [[ -d $gadget ]] || continue
        BRENVIK_GADGET_NAME=${gadget##*/} "$E2E_GADGET_SCRIPT" stop >>"$E2E_TMP/cleanup.log" 2>&1 ||
            echo "E2E INFO cleanup: stopping gadget ${gadget##*/} failed"
    done
}

e2e_show_failure() {
    local name=$1 log directory
    sed 's/^/  | /' "$E2E_TMP/$name.log" | tail -n 30
    for directory in "${E2E_LOG_DIRS[@]}"; do
        for log in "$directory"/*.log; do
            [[ -f $log ]] || continue
            tail -n 15 "$log" | awk -v prefix="  | ${log##*/}: " '{ print prefix $0 }'
        done
    done
    dmesg | tail -n 20 | sed 's/^/  | dmesg: /'
}

e2e_run_all() {
    local name passed=0 failed=0 rc reason only started limit limit_variable hook
    mkdir -p "$E2E_TMP"
    local named=()
    IFS=, read -r -a named <<<"${BRENVIK_E2E_ONLY:-}"
    only=$(e2e_expand_groups "${named[@]}" | tr '\n' ' ')
    for name in $only; do
        if [[ " ${E2E_SCENARIOS[*]} ${E2E_ON_REQUEST_SCENARIOS[*]} " != *" $name "* ]]; then
            echo "E2E FAIL $name: no such scenario"
            ((++failed))
        fi
    done
    only=" ${only% } "
    for name in "${E2E_SCENARIOS[@]}" "${E2E_ON_REQUEST_SCENARIOS[@]}"; do
        if [[ " ${E2E_ON_REQUEST_SCENARIOS[*]} " == *" $name "* ]]; then
            [[ $only == *" $name "* ]] || continue
        fi
        [[ $only == "  " || $only == *" $name "* ]] || continue
        rm -f "$E2E_TMP/reason"
        rc=0
        started=$SECONDS
        # A scenario may ask for more time in E2E_TIMEOUT_<name>.
        limit_variable=E2E_TIMEOUT_$name
        limit=${!limit_variable:-$E2E_SCENARIO_TIMEOUT}
        timeout -k 5 "$limit" bash "$E2E_SELF" __run "$name" \
            3>&1 >"$E2E_TMP/$name.log" 2>&1 || rc=$?
        if ((rc == 0)); then
            echo "E2E PASS $name"
            ((++passed))
        else
            if ((rc == 124 || rc == 137)); then
                reason="timed out after $limit s"
            else
                reason=$(cat "$E2E_TMP/reason" 2>/dev/null || echo "exit status $rc")
            fi
            echo "E2E FAIL $name: $reason"
            e2e_show_failure "$name" || true
            ((++failed))
        fi
        echo "E2E INFO $name: took $((SECONDS - started)) s"
        e2e_stop_all_gadgets || true
        for hook in "${E2E_CLEANUP_HOOKS[@]}"; do
            "$hook" >>"$E2E_TMP/cleanup.log" 2>&1 || echo "E2E INFO cleanup: $hook failed"
        done
    done
    echo "E2E DONE $passed passed, $failed failed"
}

if [[ ${1:-} == __run ]]; then
    e2e_run_one "$2"
else
    e2e_run_all
fi
