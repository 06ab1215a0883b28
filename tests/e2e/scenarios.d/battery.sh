# brenvik-cli --battery and --inspect on the reference device through the kernel's stack at full,
# high and SuperSpeed (dummy_hcd's is_high_speed=0, its default, is_super_speed=1). Uses e2e_cli
# and e2e_expect_line of scenarios.d/brenvik.sh. Sourced by scenarios.sh.
# shellcheck shell=bash disable=SC2034

E2E_GROUP_battery=(battery_full_speed battery_high_speed battery_super_speed)
E2E_SCENARIOS+=("${E2E_GROUP_battery[@]}")

# Runs the battery as JSON with a JUnit file; fails unless every case passed (the reference device
# speaks protocol version 2 with STORE and READ-BACK). Each case's time goes to the console.
e2e_expect_battery_passes() {
    local json=$E2E_TMP/battery.json junit=$E2E_TMP/battery.xml rc=0 times
    e2e_cli --battery --format json --junit "$junit" >"$json" 2>"$E2E_TMP/battery.err" || rc=$?
    times=$(python3 - "$json" "$junit" "$rc" <<'PY'
import json, sys
import xml.etree.ElementTree as ElementTree
result = json.load(open(sys.argv[1]))
cases = result["battery"]["cases"]
wrong = [c for c in cases if c["verdict"] != "pass"]
print(", ".join(f"{case['name']} {case['seconds']:.2f} s" for case in cases))
suite = ElementTree.parse(sys.argv[2]).getroot()
if wrong or sys.argv[3] != "0" or len(cases) != 10 or len(suite.findall("testcase")) != 10:
    print("wrong:", wrong, "status", sys.argv[3])
    sys.exit(1)
PY
    ) || e2e_fail "battery: $times $(tail -n 3 "$E2E_TMP/battery.err")"
    e2e_info "$times"
}

scenario_battery_full_speed() {
    e2e_udc_load is_high_speed=0
    e2e_gadget_start
    e2e_expect_battery_passes
    e2e_expect_line '^bulk limit: 1\.16 MB/s' "$(e2e_cli --inspect)" "full-speed limit"
}

scenario_battery_high_speed() {
    e2e_udc_load
    e2e_gadget_start
    e2e_expect_battery_passes
    local out
    out=$(e2e_cli --inspect)
    e2e_expect_line '^path to the host controller: usb[0-9]+ \(480 Mb/s.*dummy_hcd' "$out" "hub path"
    e2e_expect_line '^endpoint 0x81: bulk IN, 512-byte packets' "$out" "bulk IN"
}

scenario_battery_super_speed() {
    e2e_udc_load is_super_speed=1
    e2e_gadget_start
    e2e_expect_battery_passes
    local out
    out=$(e2e_cli --inspect)
    e2e_expect_line '^device 1209:0001, super speed: ' "$out" "super speed"
    e2e_expect_line '^endpoint 0x81: bulk IN, 1024-byte packets, burst 16' "$out" "burst"
    e2e_expect_line '^bulk limit: 461\.54 MB/s' "$out" "SuperSpeed limit"
}
