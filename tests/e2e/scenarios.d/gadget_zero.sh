# Scenarios for brenvik-cli --protocol zero on the kernel's own test functions, made through
# configfs as Documentation/usb/gadget-testing.rst describes them: SourceSink (pattern 0, all
# zeros, and 1, mod63) for --mode in and out, Loopback for --mode loopback. They carry no
# Microsoft OS descriptors, so BRENVIK_USB_IDS names them. e2e_cli_run and its checks are
# refdev_faults.sh's. Sourced by scenarios.sh.
# shellcheck shell=bash disable=SC2034

E2E_SCENARIOS+=(zero_sourcesink_mod63 zero_sourcesink_full zero_sourcesink_zeros zero_loopback)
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

scenario_zero_loopback() {
    e2e_udc_load
    e2e_zero_gadget_start Loopback
    e2e_zero_cli_run --zero-pattern mod63 --mode loopback --check pattern --queue 8 --size 4096 \
        --exchanges 200
    e2e_expect_complete_run "Loopback, mod63 echoed"
    e2e_info "loopback: $(e2e_cli_field rate_mb_s) MB/s"
}
