# Not a test: is the reference device what the benchmarks' bare libusb loops measure? Each loop
# runs against the device as it is (48 command reads, 16 replies in flight, 32 data reads) and
# against one twice as deep, two gadgets on buses of their own, both devices on CPU 0 and the loop
# on CPU 1: the classic exchange (the synchronous loop at Q=1, the asynchronous one at Q=4 and 8)
# and modes in, out and loopback at Q 1, 4 and 8, for 512, 10240 and 65280 bytes. Each cell is
# E2E_DEPTH_ROUNDS rounds of one run on each device back to back (which goes first alternates);
# its figures are the median of the rounds' ratios (deep / as is), which a change of the machine's
# load between rounds moves least, and the ratio of the best runs.
#
# At Q=1 the device's depth cannot matter, so those cells are the control: their spread is the
# measurement's own (under emulation a run's rate can jump by a third from one run to the next,
# and the two buses need not be equal). A device deep enough is not the limit, so at Q=4 and 8 the
# geometric mean of the median ratios must stay within 5 % of 1, and no cell may be more than
# 10 % faster against the deeper device by both its figures (a jump moves one; a device that holds
# the loop back moves both), also when such a cell is measured again over three times the rounds.
# bench_device_depth_swapped is the same with the deeper device on the first bus. Run alone, with
# two CPUs:
#   BRENVIK_E2E_CPUS=2 BRENVIK_E2E_TIMEOUT=2400 run-e2e.sh BUILD_DIR bench_device_depth
E2E_ON_REQUEST_SCENARIOS+=(bench_device_depth bench_device_depth_swapped)
E2E_TIMEOUT_bench_device_depth=2400
E2E_TIMEOUT_bench_device_depth_swapped=2400
E2E_DEPTH_ROUNDS=${E2E_DEPTH_ROUNDS:-5}

# One run of a bare loop on CPU 1: its rate in MB/s of 1048576 bytes.
e2e_depth_run() { # classic|in|out|loopback QUEUE SIZE EXCHANGES PID
    local out=$E2E_TMP/depth.out
    if [[ $1 == classic ]]; then
        local binary=minimal_libusb_async_loop queue=(--queue "$2")
        (($2 > 1)) || binary=minimal_libusb_loop queue=()
        taskset -c 1 "$(e2e_binary "$binary")" --vid "$E2E_VID" --pid "$5" "${queue[@]}" \
            --size "$3" --count "$4" --timeout-ms 1000 >"$out" 2>&1
    else
        taskset -c 1 "$(e2e_binary minimal_libusb_mode_loop)" "$1" "$E2E_VID:$5" "$3" "$2" "$4" \
            >"$out" 2>&1
    fi || e2e_fail "$1 queue $2 size $3 on $5: $(tail -n 3 "$out" | tr '\n' ' ')"
    sed -n 's/.*received \([0-9]*\) bytes in \([0-9.]*\) s,.*/\1 \2/p' "$out" |
        awk '{ print $1 / $2 / 1048576 }'
}

# One cell: "MEDIAN_RATIO BEST_RATIO SHALLOW_MB_S DEEP_MB_S" over ROUNDS rounds, the rates medians.
e2e_depth_cell() { # KIND QUEUE SIZE EXCHANGES ROUNDS SHALLOW_PID DEEP_PID
    local round device rate ratios=''
    local -A rates=([$6]='' [$7]='') last=()
    for ((round = 1; round <= $5; ++round)); do
        for device in $( ((round % 2)) && echo "$6 $7" || echo "$7 $6"); do
            rate=$(e2e_depth_run "$1" "$2" "$3" "$4" "$device")
            [[ -n $rate ]] || e2e_fail "$1 queue $2 size $3 on $device: no rate"
            last[$device]=$rate
            rates[$device]+="$rate "
        done
        ratios+="$(awk -v a="${last[$6]}" -v b="${last[$7]}" 'BEGIN { print b / a }') "
    done
    awk -v r="$(e2e_median "$ratios")" \
        -v a="$(tr ' ' '\n' <<<"${rates[$6]}" | sort -g | tail -n 1)" \
        -v b="$(tr ' ' '\n' <<<"${rates[$7]}" | sort -g | tail -n 1)" \
        -v sa="$(e2e_median "${rates[$6]}")" -v sb="$(e2e_median "${rates[$7]}")" \
        'BEGIN { printf "%.3f %.3f %.2f %.2f\n", r, b / a, sa, sb }'
}

scenario_bench_device_depth() {
    e2e_require_two_cpus
    local deep=0002 shallow=0001 deep_udc=dummy_udc.1 shallow_udc=dummy_udc.0
    [[ ${1:-} == swapped ]] && deep_udc=dummy_udc.0 shallow_udc=dummy_udc.1
    e2e_udc_load num=2
    e2e_gadget_start -n brenvik-a -u "$shallow_udc" -p "$shallow"
    e2e_gadget_start -n brenvik-b -u "$deep_udc" -p "$deep" \
        -a "--command-reads 96 --replies-in-flight 32 --data-reads 64"
    taskset -a -p -c 0 "$(e2e_refdev_pid brenvik-a)" >/dev/null
    taskset -a -p -c 0 "$(e2e_refdev_pid brenvik-b)" >/dev/null
    local -A exchanges=([512]=2000 [10240]=2000 [65280]=1000)
    local kind queue size cell ratio best shallow_rate deep_rate faster=0 cells=0
    : >"$E2E_TMP/depth.ratios"
    e2e_info "$(nproc) CPUs; the deeper device on $deep_udc; $E2E_DEPTH_ROUNDS rounds per cell; rates are medians"
    e2e_info "kind     queue  size | as is MB/s | deep MB/s | deep / as is: median (best)"
    for kind in classic in out loopback; do
        for size in 512 10240 65280; do
            for queue in 1 4 8; do
                cell=$(e2e_depth_cell "$kind" "$queue" "$size" "${exchanges[$size]}" \
                    "$E2E_DEPTH_ROUNDS" "$shallow" "$deep")
                read -r ratio best shallow_rate deep_rate <<<"$cell"
                e2e_info "$(printf '%-8s %5d %5d | %10.2f | %9.2f | %.3f (%s)' "$kind" "$queue" \
                    "$size" "$shallow_rate" "$deep_rate" "$ratio" "$best")"
                if ((queue > 1)) && awk -v r="$ratio" -v b="$best" 'BEGIN { exit !(r > 1.10 && b > 1.10) }'; then
                    # A device that holds the loop back does so again; a jump of the emulation
                    # seldom comes back in a cell measured three times as long.
                    cell=$(e2e_depth_cell "$kind" "$queue" "$size" "${exchanges[$size]}" \
                        "$((3 * E2E_DEPTH_ROUNDS))" "$shallow" "$deep")
                    read -r ratio best shallow_rate deep_rate <<<"$cell"
                    e2e_info "$(printf '%-8s %5d %5d | %10.2f | %9.2f | %.3f (%s), measured again over %d rounds' \
                        "$kind" "$queue" "$size" "$shallow_rate" "$deep_rate" "$ratio" "$best" \
                        "$((3 * E2E_DEPTH_ROUNDS))")"
                fi
                echo "$queue $ratio" >>"$E2E_TMP/depth.ratios"
                ((queue > 1)) || continue
                cells=$((cells + 1))
                awk -v r="$ratio" -v b="$best" 'BEGIN { exit !(r > 1.10 && b > 1.10) }' &&
                    faster=$((faster + 1))
            done
        done
    done
    local verdict
    verdict=$(awk '{ k = ($1 > 1) ? "deep" : "one"; s[k] += log($2); n[k]++ }
        END { printf "%.3f %.3f", exp(s["one"] / n["one"]), exp(s["deep"] / n["deep"]) }' \
        "$E2E_TMP/depth.ratios")
    e2e_info "geometric mean of the median ratios: Q=1 (the control) ${verdict% *}, Q=4 and 8 ${verdict#* } (at most 1.05); $faster of $cells cells of Q=4 and 8 faster by both figures"
    awk -v g="${verdict#* }" 'BEGIN { exit !(g <= 1.05) }' ||
        e2e_fail "the loops ran faster against the deeper device: geometric mean ${verdict#* }"
    ((faster == 0)) || e2e_fail "the loops ran faster against the deeper device in $faster of $cells cells"
}

scenario_bench_device_depth_swapped() { scenario_bench_device_depth swapped; }
