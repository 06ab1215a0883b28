# brenvik-cli --battery on scripted devices (scripted_device/catalog.py): a good one passes every
# case the classic protocol allows, and each with one firmware bug fails exactly its case, by name,
# while the battery goes on. Part of the usbip group; uses the helpers of scripted_devices.sh,
# sourced before this file. Sourced by scenarios.sh.
# shellcheck shell=bash disable=SC2034

E2E_USBIP_BATTERY=(usbip_battery_good usbip_battery_halt_ignored usbip_battery_halt_kept
    usbip_battery_bulk_64_at_high_speed usbip_battery_no_qualifier usbip_battery_status_silent
    usbip_battery_readback_differs)
E2E_GROUP_usbip+=("${E2E_USBIP_BATTERY[@]}")
E2E_SCENARIOS+=("${E2E_USBIP_BATTERY[@]}")
E2E_GROUP_usbip_battery=("${E2E_USBIP_BATTERY[@]}")

# DEVICE CASE VERDICT: the battery on scripted device DEVICE; CASE (none for no case) must end
# with VERDICT and every other case pass, but the two that need more than the classic protocol,
# which are not-run (packet-boundaries-odd also on readback_differs, whose version 2 offers no
# mode but classic). A device with a bug skips queue-depth, which the good one runs: at the Python
# device's pace it takes half the battery's time. The battery's whole run is bounded: a case that
# hangs must not hang it.
e2e_usbip_battery() {
    local device=$1 failing=$2 verdict=$3 json=$E2E_TMP/battery.json rc=0 outcome cases=()
    [[ $failing == none ]] || cases=(--battery-cases "descriptors,control-status,control-lengths,control-readback,halt,toggle,cancellation,packet-boundaries,packet-boundaries-odd")
    e2e_usbip_start battery "$device"
    e2e_usbip_wait battery >/dev/null
    timeout 60 env BRENVIK_USB_BACKEND=native "$(e2e_binary brenvik-cli)" --battery \
        "${cases[@]}" --format json >"$json" 2>"$E2E_TMP/battery.err" || rc=$?
    outcome=$(python3 - "$json" "$rc" "$failing" "$verdict" <<'PY'
import json, sys
path, rc, failing, verdict = sys.argv[1:]
cases = json.load(open(path))["battery"]["cases"]
classic_only = {"control-readback", "packet-boundaries-odd"}
def expected(name):
    return verdict if name == failing else "not-run" if name in classic_only else "pass"
wrong = [f"{c['name']} {c['verdict']} ({c['seen'] or c['reason']})" for c in cases
         if c["verdict"] != expected(c["name"])]
status = "0" if failing == "none" else "1"
named = [c for c in cases if c["name"] == failing or any(w.startswith(c["name"] + " ")
                                                       for w in wrong)]
print("; ".join(f"{c['name']}: {c['verdict']}" + (f" ({c['seen']})" if c["seen"] else "")
                for c in named) or
      ", ".join(f"{c['name']} {c['seconds']:.2f} s" for c in cases))
sys.exit(1 if wrong or len(cases) != (10 if failing == "none" else 9) or rc != status else 0)
PY
    ) || e2e_fail "battery on $device (exit $rc): $outcome $(tail -n 2 "$E2E_TMP/battery.err")"
    [[ -z $outcome ]] || e2e_info "$outcome"
    e2e_usbip_stop battery
}

scenario_usbip_battery_good() { e2e_usbip_battery battery_good none pass; }
scenario_usbip_battery_halt_ignored() { e2e_usbip_battery halt_ignored halt fail; }
scenario_usbip_battery_halt_kept() { e2e_usbip_battery halt_kept halt fail; }
scenario_usbip_battery_bulk_64_at_high_speed() {
    e2e_usbip_battery bulk_64_at_high_speed descriptors fail
}
scenario_usbip_battery_no_qualifier() { e2e_usbip_battery no_qualifier descriptors fail; }
scenario_usbip_battery_status_silent() { e2e_usbip_battery status_silent control-status hung; }
scenario_usbip_battery_readback_differs() {
    e2e_usbip_battery readback_differs control-readback fail
}
