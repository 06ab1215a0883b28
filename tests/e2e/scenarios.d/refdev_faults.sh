# Scenarios for the reference device's faults (brenvik-refdev --fault, with the simulated device's
# N: the fault hits command N + 1) and its deep queue, measured with brenvik-cli on the native
# backend (e2e_cli, scenarios.d/brenvik.sh). Sourced by scenarios.sh.
# shellcheck shell=bash disable=SC2034

# The resync ones: a run after one that gave up on a late reply takes only its own replies (the
# host drains what the device still owes after a failed run and at each open); also run alone with
# run-e2e.sh BUILD_DIR resync.
E2E_GROUP_resync=(resync_after_queued_timeout resync_after_timeout)
E2E_SCENARIOS+=(refdev_fault_short refdev_fault_corrupt refdev_fault_stall refdev_fault_silent
    refdev_fault_late refdev_deep_queue "${E2E_GROUP_resync[@]}")

# Runs brenvik-cli ARGS... --format csv; sets cli_rc and cli_err (the last lines of its stderr).
e2e_cli_run() {
    cli_rc=0
    e2e_cli "$@" --format csv >"$E2E_TMP/cli.csv" 2>"$E2E_TMP/cli.err" || cli_rc=$?
    cli_err=$(tail -n 3 "$E2E_TMP/cli.err" | tr '\n' ' ')
}

# The first run's COLUMN in the last e2e_cli_run's CSV (the run's columns hold no commas).
e2e_cli_field() {
    awk -F, -v c="$1" 'NR == 1 { for (i = 1; i <= NF; ++i) column[$i] = i; next }
        NR == 2 { print $column[c]; exit }' "$E2E_TMP/cli.csv"
}

e2e_cli_outcome() {
    local column text="status $cli_rc:"
    for column in exchanges_done failed failure_class failure_exchange failure_error; do
        text+=" $column=$(e2e_cli_field "$column")"
    done
    echo "$text; $cli_err"
}

e2e_expect_complete_run() { # WHAT
    ((cli_rc == 0)) || e2e_fail "$1: $(e2e_cli_outcome)"
}

e2e_expect_failed_run() { # CLASS EXCHANGE
    [[ $cli_rc == 1 && $(e2e_cli_field failed) == 1 && $(e2e_cli_field failure_class) == "$1" &&
        $(e2e_cli_field failure_exchange) == "$2" ]] ||
        e2e_fail "expected $1 at exchange $2: $(e2e_cli_outcome)"
}

e2e_replug() {
    e2e_gadget_unbind
    e2e_wait_usb_gone
    e2e_gadget_bind
    e2e_wait_usb_device >/dev/null
}

scenario_refdev_fault_short() {
    e2e_udc_load
    e2e_gadget_start -a "--fault short:5"
    e2e_cli_run --size 4096 --exchanges 20
    e2e_expect_failed_run short-reply 6
    [[ $cli_err == *"the reply had 3840 bytes, 4096 were asked for"* ]] || e2e_fail "$cli_err"
}

scenario_refdev_fault_corrupt() {
    e2e_udc_load
    e2e_gadget_start -a "--fault corrupt:5"
    e2e_cli_run --size 4096 --exchanges 20 --check pattern
    e2e_expect_failed_run data-mismatch 6
    # Only the data is wrong: a length check lets the reply through, on a new connection.
    e2e_replug
    e2e_cli_run --size 4096 --exchanges 20
    e2e_expect_complete_run "a length check of the corrupt reply"
}

# The halt comes once the replies ahead of it are out, with one exchange in flight and with eight;
# the failed run clears it, so that the next run, a new open, completes.
scenario_refdev_fault_stall() {
    e2e_udc_load
    e2e_gadget_start -a "--fault stall:3"
    e2e_cli_run --size 512 --exchanges 20
    e2e_expect_failed_run stall 4
    [[ $(e2e_cli_field failure_error) == 31 ]] || e2e_fail "not ERROR_GEN_FAILURE: $(e2e_cli_outcome)"
    e2e_cli_run --size 512 --exchanges 20 --check pattern
    e2e_expect_complete_run "the run after the stall"
    e2e_replug
    e2e_cli_run --size 4096 --exchanges 20 --queue 8
    e2e_expect_failed_run stall 4
    (($(grep -c 'IN endpoint halted' /run/brenvik-gadget/brenvik.log) == 2)) ||
        e2e_fail "the device did not log two halts"
}

scenario_refdev_fault_silent() {
    e2e_udc_load
    e2e_gadget_start -a "--fault silent:3"
    e2e_cli_run --size 1024 --exchanges 20 --timeout 500
    e2e_expect_failed_run timeout 4
}

# A late reply within the host's time-out only shows in the latency.
scenario_refdev_fault_late() {
    e2e_udc_load
    e2e_gadget_start -a "--fault late:5:300"
    e2e_cli_run --size 4096 --exchanges 20 --queue 4 --check pattern
    e2e_expect_complete_run "a reply 300 ms late, within the 1000 ms time-out"
    local slowest
    slowest=$(e2e_cli_field latency_max_us)
    awk -v l="$slowest" 'BEGIN { exit !(l >= 250000) }' ||
        e2e_fail "the slowest exchange took $slowest us, not about 300 ms"
    e2e_info "slowest exchange $slowest us"
}

# 64 exchanges in flight, the most brenvik-cli keeps: every reply in order, the stream unbroken.
scenario_refdev_deep_queue() {
    e2e_udc_load
    e2e_gadget_start
    local size
    for size in 512 65280; do
        e2e_info "queue 64: $(e2e_expect_async_loop 64 "$size" 1000)"
    done
    e2e_cli_run --queue 64 --check pattern --size 512,10240 --exchanges 1000
    e2e_expect_complete_run "brenvik-cli --queue 64 --check pattern"
}

# A run that gives up on a late reply leaves the device owing it, and the replies to the commands
# written ahead of it; the next run must still get its own replies.
scenario_resync_after_queued_timeout() {
    e2e_udc_load
    e2e_gadget_start -a "--fault late:5:500"
    e2e_cli_run --queue 8 --size 4096 --timeout 300
    e2e_expect_failed_run timeout 6
    e2e_cli_run --size 1024 --check pattern
    e2e_expect_complete_run "the run after the failed queued one"
}

scenario_resync_after_timeout() {
    e2e_udc_load
    e2e_gadget_start -a "--fault late:5:500"
    e2e_cli_run --size 4096 --timeout 300
    e2e_expect_failed_run timeout 6
    e2e_cli_run --size 1024 --check pattern
    e2e_expect_complete_run "the run after the failed synchronous one"
}
