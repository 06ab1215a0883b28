# Scenarios for protocol version 2 on the reference device (device/README.md): each mode at high
# and full speed with --check pattern, the device's sink finding a bad word, replies around the
# packet size, and a classic device (--classic) refused for a mode before its bulk pipes see
# anything. brenvik-cli on the native backend (e2e_cli, scenarios.d/brenvik.sh); e2e_cli_run and
# its checks are refdev_faults.sh's. Sourced by scenarios.sh.
# shellcheck shell=bash disable=SC2034

E2E_SCENARIOS+=(refdev_modes_high refdev_modes_full refdev_sink_fault refdev_reply_lengths
    refdev_classic_refuses_out)

e2e_expect_modes() { # SIZE EXCHANGES
    local mode
    for mode in in out loopback; do
        e2e_cli_run --mode "$mode" --check pattern --queue 8 --size "$1" --exchanges "$2"
        e2e_expect_complete_run "--mode $mode --size $1"
        e2e_info "$mode: $(e2e_cli_field rate_mb_s) MB/s"
    done
}

scenario_refdev_modes_high() {
    e2e_udc_load
    e2e_gadget_start
    e2e_expect_modes 65280 200
}

scenario_refdev_modes_full() {
    e2e_udc_load is_high_speed=0
    e2e_gadget_start
    e2e_expect_modes 4096 50
}

# The sink takes transfer 6 (after 5) with its middle byte wrong; the host reports the device's
# offset of that word.
scenario_refdev_sink_fault() {
    e2e_udc_load
    e2e_gadget_start -a "--fault sink-bad:5"
    e2e_cli_run --mode out --check pattern --queue 8 --size 65280 --exchanges 20
    e2e_expect_failed_run data-mismatch 6
    [[ $cli_err == *"the first at byte $((5 * 65280 + 32640)) of the stream (byte 32640 of this transfer)"* ]] ||
        e2e_fail "$cli_err"
}

# Around the packet size, with and without the closing zero-length packet, each of its length.
scenario_refdev_reply_lengths() {
    e2e_udc_load
    e2e_gadget_start
    local size zlp
    for zlp in "" --zlp; do
        for size in 511 512 513; do
            e2e_cli_run --size "$size" $zlp --check pattern --exchanges 100
            e2e_expect_complete_run "--size $size $zlp"
            [[ $(e2e_cli_field bytes_received) == $((100 * size)) ]] ||
                e2e_fail "--size $size $zlp: $(e2e_cli_field bytes_received) bytes received"
        done
    done
    e2e_cli_run --size 4194304 --check pattern --exchanges 3
    e2e_expect_complete_run "--size 4194304"
}

# The one request a classic device gets is the discovery, which it stalls; nothing reaches its
# bulk OUT pipe, so it takes no command.
scenario_refdev_classic_refuses_out() {
    e2e_udc_load
    e2e_gadget_start -a --classic
    e2e_cli_run --mode out --size 4096
    ((cli_rc == 2)) || e2e_fail "--mode out on a classic device: $(e2e_cli_outcome)"
    [[ $cli_err == *"the device speaks only the classic protocol"* ]] || e2e_fail "$cli_err"
    local log=/run/brenvik-gadget/brenvik.log
    grep -q 'stalling control request 0xc1/0xb0' "$log" || e2e_fail "no discovery stalled: $(cat "$log")"
    ! grep -Eq 'command|mode |stalling control request 0x.1/0xb[1-9a-f]' "$log" ||
        e2e_fail "the classic device saw more: $(cat "$log")"
    e2e_cli_run --size 4096 --check pattern --exchanges 20
    e2e_expect_complete_run "a classic run on the classic device"
}
