# Scenarios on scripted devices: misbehaving USB devices that tests/e2e/scripted_device serves
# over USB/IP to vhci-hcd, each listed with brenvik-cli --list and measured with a short run.
# Sourced by scenarios.sh.
#
# The expectations are the behaviour Brenvik should have. The group is part of the default run,
# except the scenarios in E2E_USBIP_AWAITING: they need checked reply lengths and the pipe reset
# after a stall, which brenvik-cli does not have yet; they run when named. Run the group alone with
#   run-e2e.sh BUILD_DIR usbip            (or name single scenarios)
#
# Helpers:
#   e2e_usbip_start NAME DEVICE [KEY=VALUE...]  plug in scripted device DEVICE (a name in
#                                   scripted_device/catalog.py, with its parameters) as NAME
#   e2e_usbip_wait NAME             wait until NAME is configured; prints its sysfs directory
#   e2e_usbip_stop NAME             unplug it (the server detaches its port and exits)
#   e2e_usbip_list                  brenvik-cli --list, bounded; sets list_out, list_rc, list_ms
#   e2e_usbip_run [ARGS...]         a run of 20 x 4096 bytes (ARGS replace the options), bounded;
#                                   sets run_rc, run_exchanges, run_bytes, run_failed, run_message
#   e2e_usbip_case DEVICE [KEY=VALUE...] -- LISTED RUN
#                                   one device, one list, one run, judged: LISTED is high, full,
#                                   none or any; RUN is complete, failed:BYTES, nodevice or any
# shellcheck shell=bash disable=SC2034

E2E_GROUP_usbip=(usbip_os20 usbip_os10 usbip_os20_full_speed usbip_composite_os20
    usbip_composite_os10 usbip_bos_claims_more usbip_bos_capability_length_0
    usbip_bos_capability_length_3 usbip_set_claims_more usbip_subsets_overflow
    usbip_guid_unterminated usbip_guid_malformed usbip_os_string_short usbip_os_string_signature
    usbip_compat_huge_count usbip_set_stalls usbip_bos_stalls usbip_set_silent usbip_slow
    usbip_slow_400 usbip_detach_in_probe usbip_bulk_short usbip_bulk_long usbip_bulk_babble
    usbip_bulk_silent usbip_bulk_stall usbip_bulk_detach usbip_set_4097
    usbip_capability_claims_ffff usbip_properties_claim_64k usbip_six_slow
    usbip_replaced_before_open usbip_replaced_by_composite)
E2E_USBIP_AWAITING=(usbip_bulk_short usbip_bulk_long usbip_bulk_stall)
for e2e_usbip_name in "${E2E_GROUP_usbip[@]}"; do
    if [[ " ${E2E_USBIP_AWAITING[*]} " == *" $e2e_usbip_name "* ]]; then
        E2E_ON_REQUEST_SCENARIOS+=("$e2e_usbip_name")
    else
        E2E_SCENARIOS+=("$e2e_usbip_name")
    fi
done
unset e2e_usbip_name
E2E_CLEANUP_HOOKS+=(e2e_usbip_stop_all)
E2E_LOG_DIRS+=(/run/brenvik-usbip)
E2E_TIMEOUT_usbip_six_slow=420

E2E_USBIP_SERVER=$E2E_DIR/scripted_device/serve.py
E2E_USBIP_STATE=/run/brenvik-usbip
E2E_VHCI=/sys/devices/platform/vhci_hcd.0
# Far above what a correct list or run of 20 exchanges takes here; reaching it means a hang.
E2E_USBIP_CALL_SECONDS=30
E2E_USBIP_SIZE=4096
E2E_USBIP_EXCHANGES=20
E2E_USBIP_PATH_PATTERN='^usb:bus[0-9]+-port[0-9.]+#vid_1209&pid_0001#\{12345678-abcd-1234-abcd-fedcba987654\}$'

e2e_usbip_load() {
    # A gadget left on dummy_hcd would be listed too.
    if [[ -d /sys/module/dummy_hcd ]]; then
        e2e_stop_all_gadgets
        modprobe -r dummy_hcd
        rm -f "$E2E_TMP/udc-params"
    fi
    [[ -d $E2E_VHCI ]] || modprobe vhci-hcd
}

e2e_usbip_start() {
    local name=$1 device=$2 setting sets=()
    shift 2
    for setting in "$@"; do
        sets+=(--set "$setting")
    done
    e2e_usbip_load
    mkdir -p "$E2E_USBIP_STATE"
    rm -f "$E2E_USBIP_STATE/$name".*
    python3 "$E2E_USBIP_SERVER" --state-dir "$E2E_USBIP_STATE" --name "$name" "${sets[@]}" \
        "$device" >"$E2E_USBIP_STATE/$name.log" 2>&1 &
    echo "$!" >"$E2E_USBIP_STATE/$name.pid"
}

e2e_usbip_wait() {
    local state=$E2E_USBIP_STATE/$1 device waited
    for ((waited = 0; waited < E2E_WAIT_SECONDS * 10; ++waited)); do
        if [[ -f $state.sysfs ]]; then
            device=$(<"$state.sysfs")
            if [[ -n $(cat "$device/bConfigurationValue" 2>/dev/null) &&
                -e $(e2e_usb_node "$device") ]]; then
                echo "$device"
                return 0
            fi
        fi
        kill -0 "$(<"$state.pid")" 2>/dev/null ||
            e2e_fail "scripted device $1 stopped: $(tail -n 3 "$state.log" | tr '\n' ' ')"
        sleep 0.1
    done
    e2e_fail "scripted device $1 did not enumerate within $E2E_WAIT_SECONDS s"
}

# Ends the server of NAME (started by this harness, known by its pid) and waits for it.
e2e_usbip_stop() {
    local state=$E2E_USBIP_STATE/$1 pid waited
    pid=$(cat "$state.pid" 2>/dev/null) || return 0
    kill -TERM "$pid" 2>/dev/null || true
    for ((waited = 0; waited < 50; ++waited)); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
        kill -KILL "$pid" 2>/dev/null || true
        # The server could not detach its port itself.
        [[ ! -f $state.port ]] || echo "$(<"$state.port")" >"$E2E_VHCI/detach" 2>/dev/null || true
    fi
    rm -f "$state.pid"
}

e2e_usbip_stop_all() {
    local pid_file name
    for pid_file in "$E2E_USBIP_STATE"/*.pid; do
        [[ -f $pid_file ]] || continue
        name=${pid_file##*/}
        e2e_usbip_stop "${name%.pid}"
    done
}

e2e_usbip_cli() {
    BRENVIK_USB_BACKEND=native timeout -k 5 "$E2E_USBIP_CALL_SECONDS" \
        "$(e2e_binary brenvik-cli)" "$@"
}

e2e_usbip_list() {
    local started
    started=$(e2e_now_ms)
    list_rc=0
    list_out=$(e2e_usbip_cli --list 2>"$E2E_TMP/list.err") || list_rc=$?
    list_ms=$(($(e2e_now_ms) - started))
    list_err=$(tail -n 2 "$E2E_TMP/list.err" | tr '\n' ' ')
}

e2e_usbip_run() {
    local csv row
    [[ $# -gt 0 ]] || set -- --size "$E2E_USBIP_SIZE" --exchanges "$E2E_USBIP_EXCHANGES"
    run_rc=0
    csv=$(e2e_usbip_cli "$@" --format csv 2>"$E2E_TMP/run.err") || run_rc=$?
    row=$(sed -n 2p <<<"$csv")
    run_exchanges=$(cut -d, -f3 <<<"$row")
    run_bytes=$(cut -d, -f5 <<<"$row")
    run_failed=$(cut -d, -f12 <<<"$row")
    # A complete run says nothing on standard error.
    run_message=$(grep '^brenvik-cli: ' "$E2E_TMP/run.err" | tail -n 1 || true)
}

# "N listed (exit S, T ms)" or the device list's first line.
e2e_usbip_list_summary() {
    local count
    count=$(grep -c . <<<"$list_out" || true)
    echo "$count listed (exit $list_rc, $list_ms ms)$( ((count == 0)) ||
        echo ": $(head -n 1 <<<"$list_out" | cut -f3-5 | tr '\t' ' ')")"
}

e2e_usbip_run_summary() {
    echo "exit $run_rc, ${run_exchanges:-no} exchanges, ${run_bytes:-no} bytes," \
        "failed ${run_failed:--}${run_message:+; $run_message}"
}

# Prints why the list is not LISTED (nothing when it is): high or full (one device of the
# class, opened, at that speed, with the scripted devices' bulk pipes), none, or any (it only
# has to end).
e2e_usbip_list_verdict() {
    local fields
    case $1 in
    any)
        ((list_rc != 124 && list_rc != 137)) || echo "--list hung: $(e2e_usbip_list_summary)"
        ;;
    none)
        # brenvik-cli --list says on standard error that no device is there, with status 2.
        [[ $list_rc == 2 && -z $list_out ]] ||
            echo "expected no device listed, got $(e2e_usbip_list_summary) $list_err"
        ;;
    high | full)
        IFS=$'\t' read -r -a fields <<<"$list_out"
        [[ $list_rc == 0 && $(grep -c . <<<"$list_out") == 1 && ${fields[2]:-} == "$1" &&
            ${fields[3]:-} == 0x81 && ${fields[4]:-} == 0x01 ]] &&
            grep -qE "$E2E_USBIP_PATH_PATTERN" <<<"${fields[1]}" ||
            echo "expected one device of the class at $1 speed with pipes 0x81 and 0x01," \
                "got $(e2e_usbip_list_summary) $list_err"
        ;;
    *) echo "unknown list expectation $1" ;;
    esac
}

# Prints why the run is not RUN (nothing when it is): complete (all exchanges, all bytes, exit
# 0), failed:BYTES (exit 1, marked failed, BYTES received: a failed read counts nothing),
# nodevice (exit 2), or any (it only has to end).
e2e_usbip_run_verdict() { # RUN [EXCHANGES]
    local exchanges=${2:-$E2E_USBIP_EXCHANGES} size=$E2E_USBIP_SIZE
    case $1 in
    any)
        ((run_rc != 124 && run_rc != 137)) || echo "the run hung: $(e2e_usbip_run_summary)"
        ;;
    complete)
        [[ $run_rc == 0 && $run_exchanges == "$exchanges" && $run_bytes == $((exchanges * size)) &&
            $run_failed == 0 ]] ||
            echo "expected a complete run of $exchanges x $size bytes, got $(e2e_usbip_run_summary)"
        ;;
    failed:*)
        [[ $run_rc == 1 && $run_bytes == "${1#failed:}" && $run_failed == 1 ]] ||
            echo "expected a failed run with ${1#failed:} bytes, got $(e2e_usbip_run_summary)"
        ;;
    nodevice)
        [[ $run_rc == 2 ]] ||
            echo "expected no device to open (exit 2), got $(e2e_usbip_run_summary)"
        ;;
    *) echo "unknown run expectation $1" ;;
    esac
}

# Fails with every reason given, joined.
e2e_usbip_judge() {
    local reason reasons=()
    for reason in "$@"; do
        [[ -z $reason ]] || reasons+=("$reason")
    done
    if ((${#reasons[@]} != 0)); then
        local joined
        joined=$(printf '%s; ' "${reasons[@]}")
        e2e_fail "${joined%; }"
    fi
}

e2e_usbip_case() {
    local settings=()
    while [[ $1 != -- ]]; do
        settings+=("$1")
        shift
    done
    shift
    e2e_usbip_start device "${settings[@]}"
    e2e_usbip_wait device >/dev/null
    e2e_usbip_list
    e2e_usbip_run
    e2e_info "list: $(e2e_usbip_list_summary); run: $(e2e_usbip_run_summary)"
    e2e_usbip_judge "$(e2e_usbip_list_verdict "$1")" "$(e2e_usbip_run_verdict "$2")"
}

# The scripted device speaks the protocol as the reference device does: lengths around the
# packet size, the zero-length packets and the data stream, checked by the minimal loop.
e2e_usbip_check_protocol() {
    local size
    for size in 0 256 512 4096 65280; do
        e2e_expect_loop "$size" 5 >/dev/null
    done
}

# The good devices, one per kind of descriptor.
scenario_usbip_os20() {
    e2e_usbip_case os20 -- high complete
    e2e_usbip_check_protocol
}
scenario_usbip_os10() { e2e_usbip_case os10 -- high complete; }
scenario_usbip_os20_full_speed() {
    e2e_usbip_case os20 speed=full -- full complete
    e2e_usbip_check_protocol
}

# Malformed BOS: a total length larger than the bytes sent (the capability is whole in them), a
# capability of length 0 before the MS OS 2.0 one (no walk gets past it; MS OS 1.0 names the
# GUID), a 3-byte platform capability before it (walked over).
scenario_usbip_bos_claims_more() { e2e_usbip_case bos_claims_more -- high complete; }
scenario_usbip_bos_capability_length_0() {
    e2e_usbip_case bos_capability_length_0 -- high complete
}
scenario_usbip_bos_capability_length_3() {
    e2e_usbip_case bos_capability_length_3 -- high complete
}

# Malformed MS OS 2.0 sets: a total length past the bytes sent, subsets reaching past the set,
# a GUID list without its UTF-16 terminators, a GUID with a digit missing.
scenario_usbip_set_claims_more() { e2e_usbip_case set_claims_more -- high complete; }
scenario_usbip_subsets_overflow() { e2e_usbip_case subsets_overflow -- high complete; }
scenario_usbip_guid_unterminated() { e2e_usbip_case guid_unterminated -- high complete; }
scenario_usbip_guid_malformed() { e2e_usbip_case guid_malformed -- none nodevice; }

# Malformed MS OS 1.0: string 0xEE cut before its vendor code, a wrong signature, a compat ID
# that counts 255 functions and holds one.
scenario_usbip_os_string_short() { e2e_usbip_case os_string_short -- none nodevice; }
scenario_usbip_os_string_signature() { e2e_usbip_case os_string_signature -- none nodevice; }
scenario_usbip_compat_huge_count() { e2e_usbip_case compat_huge_count -- high complete; }

# Control requests that stall, never end, or take 290 or 400 ms. Where the MS OS 2.0 set cannot
# be read the MS OS 1.0 descriptors still name the GUID; a request that never ends may cost the
# probe of that device, but not the list.
scenario_usbip_set_stalls() { e2e_usbip_case set_stalls -- high complete; }
scenario_usbip_bos_stalls() { e2e_usbip_case bos_stalls -- high complete; }
scenario_usbip_set_silent() { e2e_usbip_case set_silent -- any any; }
scenario_usbip_slow() { e2e_usbip_case slow -- high complete; }
scenario_usbip_slow_400() { e2e_usbip_case slow delay_ms=400 -- high complete; }

# The device leaves the bus when asked for its MS OS 2.0 set.
scenario_usbip_detach_in_probe() { e2e_usbip_case detach_at_set -- none nodevice; }

# Bulk replies after three good exchanges: 256 bytes short, 256 bytes long, a babbling packet,
# none, the device gone. Only the three good exchanges count.
scenario_usbip_bulk_short() { e2e_usbip_case bulk_short -- high failed:$((3 * E2E_USBIP_SIZE)); }
scenario_usbip_bulk_long() { e2e_usbip_case bulk_long -- high failed:$((3 * E2E_USBIP_SIZE)); }
scenario_usbip_bulk_babble() { e2e_usbip_case bulk_babble -- high failed:$((3 * E2E_USBIP_SIZE)); }
scenario_usbip_bulk_silent() { e2e_usbip_case bulk_silent -- high failed:$((3 * E2E_USBIP_SIZE)); }
scenario_usbip_bulk_detach() { e2e_usbip_case bulk_detach -- high failed:$((3 * E2E_USBIP_SIZE)); }

# Descriptors longer than a page, or claiming to be: a valid 4097-byte set whose GUID comes after
# byte 4096, a capability giving 0xFFFF as the length of a 162-byte set, extended properties
# whose header claims 0x10000 bytes.
scenario_usbip_set_4097() { e2e_usbip_case set_4097 -- high complete; }
scenario_usbip_capability_claims_ffff() { e2e_usbip_case capability_claims_ffff -- high complete; }
scenario_usbip_properties_claim_64k() { e2e_usbip_case properties_claim_64k -- high complete; }

# The IN pipe halts at the fourth exchange and stays halted until the host clears the halt: the
# run fails there, and the next run (a new open) completes.
scenario_usbip_bulk_stall() {
    local first first_verdict
    e2e_usbip_start device bulk_stall
    e2e_usbip_wait device >/dev/null
    e2e_usbip_run
    first=$(e2e_usbip_run_summary)
    first_verdict=$(e2e_usbip_run_verdict failed:$((3 * E2E_USBIP_SIZE)))
    e2e_usbip_run
    e2e_info "first run: $first; second run: $(e2e_usbip_run_summary)"
    e2e_usbip_judge "$first_verdict" "$(e2e_usbip_run_verdict complete | sed 's/^/second run: /')"
}

# CDC ACM on interfaces 0 and 1, the WinUSB function on interface 2: Brenvik claims interface 2
# and leaves cdc_acm bound to interface 0, during the run and after it. A driver taken away and
# given back shows as a second "ttyACM" line of cdc_acm's in the kernel log.
e2e_usbip_composite() {
    local device run_pid claimed=no exchanges=400 binds earlier
    modprobe cdc_acm
    # Earlier scenarios may have had a device at the same place.
    earlier=$(e2e_usbip_acm_binds | wc -l)
    e2e_usbip_start device "$1"
    device=$(e2e_usbip_wait device)
    e2e_wait_for_driver "$device" 0 cdc_acm
    e2e_usbip_list
    (
        e2e_usbip_run --size "$E2E_USBIP_SIZE" --exchanges "$exchanges"
        printf 'run_rc=%q run_exchanges=%q run_bytes=%q run_failed=%q run_message=%q\n' \
            "$run_rc" "$run_exchanges" "$run_bytes" "$run_failed" "$run_message"
    ) >"$E2E_TMP/composite-run" &
    run_pid=$!
    while kill -0 "$run_pid" 2>/dev/null; do
        [[ $(e2e_interface_driver "$device" 2) != usbfs ]] || claimed=yes
        sleep 0.05
    done
    wait "$run_pid" || true
    eval "$(<"$E2E_TMP/composite-run")"
    binds=$(($(e2e_usbip_acm_binds | wc -l) - earlier))
    local driver
    driver=$(e2e_interface_driver "$device" 0)
    e2e_info "list: $(e2e_usbip_list_summary); run: $(e2e_usbip_run_summary);" \
        "interface 2 claimed: $claimed;" \
        "cdc_acm bound to interface 0 $binds times, now: ${driver:-none}"
    local claim_verdict='' acm_verdict=''
    [[ $claimed == yes ]] ||
        claim_verdict="interface 2 was never claimed through usbfs during the run"
    [[ $binds == 1 && $driver == cdc_acm ]] ||
        acm_verdict="cdc_acm did not keep interface 0: bound $binds times, now ${driver:-none}"
    e2e_usbip_judge "$(e2e_usbip_list_verdict high)" \
        "$(e2e_usbip_run_verdict complete "$exchanges")" "$claim_verdict" "$acm_verdict"
}

e2e_usbip_acm_binds() {
    dmesg | grep -E 'cdc_acm [0-9]+-[0-9.]+:1\.0: ttyACM' || true
}

e2e_interface_driver() { # DEVICE INTERFACE
    local link=$1/${1##*/}:1.$2/driver
    [[ -L $link ]] && basename "$(readlink "$link")"
}

e2e_wait_for_driver() { # DEVICE INTERFACE DRIVER
    local waited
    for ((waited = 0; waited < 100; ++waited)); do
        [[ $(e2e_interface_driver "$1" "$2") == "$3" ]] && return 0
        sleep 0.1
    done
    e2e_fail "$3 did not bind to interface $2 of ${1##*/}"
}

scenario_usbip_composite_os20() { e2e_usbip_composite composite_os20; }
scenario_usbip_composite_os10() { e2e_usbip_composite composite_os10; }

# Six devices that answer each probe request after 290 ms. A list probes each device once: six
# cost at most about six times one (not once per device listed), and a second list no more than
# the first.
scenario_usbip_six_slow() {
    local index one first second
    E2E_USBIP_CALL_SECONDS=180
    e2e_usbip_start slow1 slow serial=slow1
    e2e_usbip_wait slow1 >/dev/null
    e2e_usbip_list
    one=$list_ms
    local one_summary
    one_summary=$(e2e_usbip_list_summary)
    for index in 2 3 4 5 6; do
        e2e_usbip_start "slow$index" slow "serial=slow$index"
    done
    for index in 2 3 4 5 6; do
        e2e_usbip_wait "slow$index" >/dev/null
    done
    e2e_usbip_list
    first=$list_ms
    local first_out=$list_out first_rc=$list_rc first_summary
    first_summary=$(e2e_usbip_list_summary)
    e2e_usbip_list
    second=$list_ms
    e2e_info "one device: $one_summary; six, first list: $first_summary;" \
        "second list: $(e2e_usbip_list_summary)"
    # Two scans and an open in one process, as two clicks of the window: the first scan probes
    # the six, the second scan and the open ask them nothing.
    local scans
    scans=$(BRENVIK_USB_BACKEND=native timeout -k 5 "$E2E_USBIP_CALL_SECONDS" \
        "$(e2e_binary open_after_scan)" --scans 2 </dev/null 2>&1 | grep -v '^path ' | tr '\n' ' ')
    e2e_info "in one process: ${scans% }"
    local verdicts=() out
    for out in "$first_out" "$list_out"; do
        [[ $(grep -c $'\thigh\t' <<<"$out") == 6 ]] ||
            verdicts+=("expected six devices listed at high speed, got ${out//$'\n'/ | }")
    done
    ((first_rc == 0 && list_rc == 0)) || verdicts+=("--list ended with $first_rc and $list_rc")
    ((first <= one * 6 * 3 / 2)) ||
        verdicts+=("listing six took $first ms, one $one ms: more than one probe each")
    ((second <= first * 5 / 4 + 500)) ||
        verdicts+=("the second list took $second ms, the first $first ms")
    e2e_usbip_judge "${verdicts[@]}"
}

# Another device with the same IDs takes the scanned one's port between the scan and the open:
# the open goes by what the device there says now. One that names no GUID of the class is not
# opened (ERROR_FILE_NOT_FOUND, 2); a composite one is opened on its WinUSB interface.
e2e_usbip_replace() { # DEVICE EXPECTED
    local fifo=$E2E_TMP/open-after-scan.in out=$E2E_TMP/open-after-scan.out first second
    local pid writer rc=0 waited
    rm -f "$fifo" "$out"
    mkfifo "$fifo"
    e2e_usbip_start first os20 serial=first
    first=$(e2e_usbip_wait first)
    BRENVIK_USB_BACKEND=native timeout -k 5 "$E2E_USBIP_CALL_SECONDS" \
        "$(e2e_binary open_after_scan)" --wait <"$fifo" >"$out" 2>&1 &
    pid=$!
    exec {writer}>"$fifo"
    for ((waited = 0; waited < E2E_WAIT_SECONDS * 10; ++waited)); do
        grep -q '^path ' "$out" 2>/dev/null && break
        sleep 0.1
    done
    grep -q '^path ' "$out" || e2e_fail "the scan found nothing: $(tr '\n' ' ' <"$out")"
    e2e_usbip_stop first
    e2e_usbip_start second "$1" serial=second
    second=$(e2e_usbip_wait second)
    [[ $second == "$first" ]] ||
        e2e_fail "the second device came at ${second##*/}, not at ${first##*/}"
    echo >&"$writer"
    exec {writer}>&-
    wait "$pid" || rc=$?
    e2e_info "$(tr '\n' ' ' <"$out")(exit $rc)"
    grep -qE "^$2( in [0-9.]+ s)?\$" "$out" ||
        e2e_fail "expected \"$2\", got: $(tr '\n' ' ' <"$out")(exit $rc)"
}

scenario_usbip_replaced_before_open() { e2e_usbip_replace guid_malformed 'open failed 2'; }
scenario_usbip_replaced_by_composite() { e2e_usbip_replace composite_os20 'opened interface 2'; }
