# Scenarios for Brenvik itself on the native (libusb) backend: the window, driven without a
# screen by brenvik_window_driver, and brenvik-cli. Sourced by scenarios.sh.
# shellcheck shell=bash disable=SC2034,SC2119,SC2120

E2E_SCENARIOS+=(window_native window_no_device window_unplug window_silent window_two_devices
    window_full_speed cli_queued)
E2E_ON_REQUEST_SCENARIOS+=(bench_native)
E2E_TIMEOUT_bench_native=420

e2e_window() {
    BRENVIK_USB_BACKEND=native QT_QPA_PLATFORM=offscreen "$(e2e_binary brenvik_window_driver)" "$@" 2>&1
}

e2e_cli() { BRENVIK_USB_BACKEND=native "$(e2e_binary brenvik-cli)" "$@"; }

e2e_expect_line() { # PATTERN TEXT WHAT
    grep -qE -- "$1" <<<"$2" || e2e_fail "$3: no line matching '$1' in: ${2//$'\n'/ | }"
}

e2e_expect_result_line() { # SENT RECEIVED TEXT
    e2e_expect_line "^VIEW send: $1,recived: $2,speed: [0-9.e+-]+ MB/s \$" "$3" \
        "result line for $1 sent and $2 received"
}

e2e_wait_for_devices() { # COUNT: configured devices with E2E_VID:E2E_PID and their nodes
    local waited count device
    for ((waited = 0; waited < 200; ++waited)); do
        count=0
        for device in /sys/bus/usb/devices/*; do
            [[ -f $device/idVendor && $(<"$device/idVendor") == "$E2E_VID" &&
                $(<"$device/idProduct") == "$E2E_PID" && -d $device/${device##*/}:1.0 &&
                -e $(e2e_usb_node "$device") ]] && ((++count))
        done
        ((count == $1)) && return 0
        sleep 0.1
    done
    e2e_fail "expected $1 devices $E2E_VID:$E2E_PID, found $count"
}

e2e_now_ms() { echo $(($(date +%s%N) / 1000000)); }

# The device is found by its interface GUID through the MS OS descriptors, its path, speed and
# pipes are reported, and each size gives a complete run.
scenario_window_native() {
    e2e_udc_load
    e2e_gadget_start
    local out size
    out=$(e2e_window --size 512 --size 4096 --size 10240) || e2e_fail "driver failed: $out"
    e2e_expect_line '^LOG "Device path: usb:bus[0-9]+-port[0-9.]+#vid_1209&pid_0001#\{12345678-abcd-1234-abcd-fedcba987654\}"$' \
        "$out" "device path"
    e2e_expect_line '^LOG "Device speed: 3 \(High speed\)\.\\n"$' "$out" "speed message"
    e2e_expect_line '^Endpoint index: [01] Pipe type:2 Bulk Pipe ID: 129\.$' "$out" "bulk IN pipe"
    e2e_expect_line '^Endpoint index: [01] Pipe type:2 Bulk Pipe ID: 2\.$' "$out" "bulk OUT pipe"
    e2e_expect_line '^VIEW .*统计速率。找到设备$' "$out" "found report"
    for size in 512 4096 10240; do
        e2e_expect_result_line 64000 $((1000 * size)) "$out"
    done
    [[ $(grep -c '^LOG "Device path' <<<"$out") == 1 ]] || e2e_fail "the device was opened more than once"
}

scenario_window_no_device() {
    e2e_udc_load
    local out
    out=$(e2e_window --size 512) || e2e_fail "driver failed: $out"
    e2e_expect_line '^VIEW .*统计速率。未找到设备$' "$out" "not-found report"
    e2e_expect_line '^LOG 获取WinUsb句柄错误$' "$out" "open step message"
    ! grep -q '^VIEW send:' <<<"$out" || e2e_fail "a run was reported without a device"
}

# Unplugged while a run goes: the run ends at once with its partial figures; after replugging,
# the window's next click opens the device again and completes.
scenario_window_unplug() {
    e2e_udc_load
    e2e_gadget_start
    local csv=$E2E_TMP/unplug.csv rc=0 pid unplugged ended exchanges
    e2e_cli --size 512 --exchanges 2000000 --format csv >"$csv" 2>"$E2E_TMP/unplug.err" &
    pid=$!
    sleep 3
    e2e_gadget_unbind
    unplugged=$(e2e_now_ms)
    wait "$pid" || rc=$?
    ended=$(e2e_now_ms)
    [[ $rc == 1 ]] ||
        e2e_fail "brenvik-cli ended with $rc, expected 1 (a transfer failed): $(tail -3 "$E2E_TMP/unplug.err")"
    exchanges=$(awk -F, 'NR == 2 { print $3 }' "$csv")
    [[ $(awk -F, 'NR == 2 { print $12 }' "$csv") == 1 && $exchanges -gt 0 ]] ||
        e2e_fail "no failed run with partial figures: $(cat "$csv")"
    e2e_info "run ended $((ended - unplugged)) ms after the unplug, after $exchanges exchanges"
    ((ended - unplugged < 1000)) || e2e_fail "the run ended only $((ended - unplugged)) ms after the unplug"
    e2e_wait_usb_gone
    e2e_gadget_bind
    e2e_wait_usb_device >/dev/null
    e2e_cli --size 512 --format csv >"$csv" 2>/dev/null || e2e_fail "the run after replugging failed"

    # The window: a click, an unplug and replug, a click that finds its handles dead, and a click
    # that opens the device again.
    local next=$E2E_TMP/next-click out=$E2E_TMP/window.out
    rm -f "$next"
    e2e_window --wait-file "$next" --size 512 --size 512 --size 512 >"$out" &
    pid=$!
    e2e_wait_for_line '^DONE 1$' "$out"
    e2e_gadget_unbind
    e2e_wait_usb_gone
    e2e_gadget_bind
    e2e_wait_usb_device >/dev/null
    touch "$next"
    e2e_wait_for_line '^DONE 2$' "$out"
    touch "$next"
    wait "$pid" || e2e_fail "driver failed: $(cat "$out")"
    local text
    text=$(cat "$out")
    e2e_expect_line '^VIEW 获取WriteToBulkEndpoint句柄错误$' "$text" "failure message"
    e2e_expect_result_line 0 0 "$text"
    [[ $(grep -c '^VIEW send: 64000,recived: 512000,' <<<"$text") == 2 ]] ||
        e2e_fail "expected two complete runs: ${text//$'\n'/ | }"
    [[ $(grep -c '^LOG "Device path' <<<"$text") == 2 ]] || e2e_fail "the device was not opened again"
}

e2e_wait_for_line() { # PATTERN FILE
    local waited=0
    until grep -qE "$1" "$2" 2>/dev/null; do
        sleep 0.1
        ((++waited < 600)) || e2e_fail "no line '$1' in $2 within 60 s"
    done
}

# A device that stops answering: the read ends at the transfer time-out and is reported.
scenario_window_silent() {
    e2e_udc_load
    e2e_gadget_start -a "--silent-after 100"
    local out started elapsed
    started=$(e2e_now_ms)
    out=$(e2e_window --size 512) || e2e_fail "driver failed: $out"
    elapsed=$(($(e2e_now_ms) - started))
    e2e_expect_line '^VIEW 获取ReadFromBulkEndpoint句柄错误$' "$out" "read failure message"
    e2e_expect_result_line 6464 51200 "$out"
    ((elapsed >= 1000)) || e2e_fail "the run ended after $elapsed ms, before the 1000 ms time-out"
}

# Two devices of the class: both paths are logged in enumeration order and the last is opened.
# The first one is made silent, so that only a run on the last one completes.
scenario_window_two_devices() {
    e2e_udc_load num=2
    e2e_gadget_start -n first -u dummy_udc.0
    e2e_gadget_start -n second -u dummy_udc.1
    # Both gadgets have the same VID:PID, so waiting for "the" device returns at the first one.
    e2e_wait_for_devices 2
    local listed first_path out
    listed=$(e2e_cli --list 2>"$E2E_TMP/list.err") ||
        e2e_fail "brenvik-cli --list failed: $(tail -3 "$E2E_TMP/list.err")"
    [[ $(wc -l <<<"$listed") == 2 ]] ||
        e2e_fail "expected two devices: $listed; $(tr '\n' ' ' <"$E2E_TMP/list.err")"
    first_path=$(awk -F'\t' '$1 == 0 { print $2 }' <<<"$listed")
    local first_gadget=first
    [[ $first_path == usb:bus1-* ]] || first_gadget=second
    local udc
    udc=$([[ $first_gadget == first ]] && echo dummy_udc.0 || echo dummy_udc.1)
    e2e_gadget_stop -n "$first_gadget"
    e2e_gadget_start -n "$first_gadget" -u "$udc" -a "--silent-after 0"
    e2e_wait_for_devices 2

    out=$(e2e_window --size 512) || e2e_fail "driver failed: $out"
    local paths
    paths=$(sed -n 's/^LOG "Device path: \(.*\)"$/\1/p' <<<"$out")
    [[ $paths == "$(awk -F'\t' '{ print $2 }' <<<"$listed")" ]] ||
        e2e_fail "paths logged: ${paths//$'\n'/ }, listed: ${listed//$'\n'/ }"
    e2e_expect_result_line 64000 512000 "$out"
}

scenario_window_full_speed() {
    e2e_udc_load is_high_speed=0
    e2e_gadget_start
    local out
    out=$(e2e_window --size 512) || e2e_fail "driver failed: $out"
    e2e_expect_line '^LOG "Device speed: 2 \(Full speed\)\.\\n"$' "$out" "speed message"
    e2e_expect_result_line 64000 512000 "$out"
}

# Rates in MB/s of 1048576 bytes, as Brenvik reports them; each the best of three runs, since a
# run's rate under emulation varies by some 15 % from one run to the next.
e2e_bench_window_rate() {
    e2e_window --size "$1" --size "$1" --size "$1" |
        sed -n 's/^VIEW send: 64000,recived: [0-9]*,speed: \([0-9.e+-]*\) MB\/s $/\1/p' |
        sort -g | tail -n 1
}

# From the minimal loop's byte count and seconds, since it rounds its own rate to decimal MB/s.
e2e_bench_minimal_rate() {
    local run
    for run in 1 2 3; do
        e2e_loop --size "$1" --count 1000 --timeout-ms 1000 |
            sed -n 's/.*received \([0-9]*\) bytes in \([0-9.]*\) s,.*/\1 \2/p' |
            awk '{ print $1 / $2 / 1048576 }'
    done | sort -g | tail -n 1
}

# Not a test: the rates of the window's exchange loop and of a minimal libusb loop on the same
# device, alternating, best of fifteen runs each. (brenvik-cli would also read the clock after every
# exchange for its latency figures, which costs a clock-source access each time under emulation.)
# Run it alone with: run-e2e.sh BUILD_DIR bench_native
scenario_bench_native() {
    e2e_udc_load
    e2e_gadget_start
    local size round brenvik minimal best_brenvik best_minimal
    for size in 512 4096 10240; do
        best_brenvik=0
        best_minimal=0
        for round in 1 2 3 4 5; do
            # Which loop goes first changes every round, so that neither always gets the warmer
            # start.
            if ((round % 2)); then
                brenvik=$(e2e_bench_window_rate "$size")
                minimal=$(e2e_bench_minimal_rate "$size")
            else
                minimal=$(e2e_bench_minimal_rate "$size")
                brenvik=$(e2e_bench_window_rate "$size")
            fi
            best_brenvik=$(awk -v a="$best_brenvik" -v b="$brenvik" 'BEGIN { print (b > a) ? b : a }')
            best_minimal=$(awk -v a="$best_minimal" -v b="$minimal" 'BEGIN { print (b > a) ? b : a }')
        done
        e2e_info "$(awk -v s="$size" -v a="$best_brenvik" -v b="$best_minimal" \
            'BEGIN { printf "size %5d: brenvik %8.3f MB/s, minimal libusb loop %8.3f MB/s, ratio %.3f (at least 0.97)", s, a, b, a / b }')"
    done
}

# A queued run checks every byte of the reference device's stream, for each size, and reports its
# queue and check with figures that add up.
scenario_cli_queued() {
    e2e_udc_load
    e2e_gadget_start
    local csv=$E2E_TMP/queued.csv size row
    e2e_cli --queue 8 --check pattern --size 512,10240,65280 --exchanges 1000 --format csv \
        >"$csv" 2>"$E2E_TMP/queued.err" ||
        e2e_fail "brenvik-cli --queue 8 --check pattern failed: $(tail -3 "$E2E_TMP/queued.err")"
    for size in 512 10240 65280; do
        # The columns by name: exchanges_done, bytes_sent, bytes_received, failed, and the
        # settings among the metadata.
        row=$(awk -F, -v s="$size" 'NR == 1 { for (i = 1; i <= NF; ++i) column[$i] = i; next }
            $1 == s { print $column["exchanges_done"], $column["bytes_sent"], $column["bytes_received"],
                $column["failed"], $column["settings.queue"], $column["settings.check"], $column["rate_mb_s"] }' "$csv")
        [[ ${row% *} == "1000 64000 $((1000 * size)) 0 8 pattern" ]] ||
            e2e_fail "size $size: $row in $(cat "$csv")"
        e2e_info "size $size: ${row##* } MB/s with 8 in flight"
    done
}
