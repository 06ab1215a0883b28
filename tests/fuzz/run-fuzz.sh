#!/usr/bin/env bash
# Builds a fuzz target with clang's libFuzzer and sanitizers, seeds it and runs it for a bounded
# time. Exits non-zero on any finding; the crashing input is then kept in the printed directory
# and dumped in hex.
#
# Usage: run-fuzz.sh [SECONDS] [TARGET]   (default 60 and msos; needs clang++ and libclang-rt-dev)
#   msos   the MS OS descriptor parsers, seeded with the valid fixtures
#   saved  the saved-result reader of --from and --baseline, seeded with the valid and broken
#          files of tests/fuzz/saved_corpus and the names of tests/fuzz/saved_file.dict; it
#          links Qt Core, found from BRENVIK_FUZZ_QT_INCLUDES (colon-separated) and
#          BRENVIK_FUZZ_QT_LIBRARY as ctest passes them, else from pkg-config Qt5Core
# Environment: CXX_FUZZ overrides the compiler (default clang++).
set -euo pipefail

seconds="${1:-60}"
target="${2:-msos}"
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
    echo "run-fuzz.sh: SECONDS must be a positive whole number, not '$seconds'" >&2
    exit 2
fi
if [[ "$target" != msos && "$target" != saved ]]; then
    echo "run-fuzz.sh: TARGET must be msos or saved, not '$target'" >&2
    exit 2
fi

script_dir="$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)"
source_root="$(cd -- "$script_dir/../.." && pwd)"
compiler="${CXX_FUZZ:-clang++}"

work_dir="$(mktemp -d "${TMPDIR:-/tmp}/$target-fuzz.XXXXXX")"
keep_work_dir=0
cleanup() {
    if [[ "$keep_work_dir" == 0 ]]; then
        rm -rf -- "$work_dir"
    fi
}
trap cleanup EXIT

sanitizer_flags=(-O1 -fsanitize=address,undefined -fno-sanitize-recover=undefined)
mkdir "$work_dir/corpus" "$work_dir/artifacts"

if [[ "$target" == msos ]]; then
    common_flags=(-std=c++17 -g -Wall -Wextra -I"$source_root/platform" -I"$source_root/tests/platform")
    "$compiler" "${common_flags[@]}" "${sanitizer_flags[@]}" -fsanitize=fuzzer \
        "$script_dir/msos_fuzz.cpp" "$source_root/platform/msos_descriptors.cpp" -o "$work_dir/fuzz"
    "$compiler" "${common_flags[@]}" "${sanitizer_flags[@]}" \
        "$script_dir/make_seed_corpus.cpp" -o "$work_dir/make_seed_corpus"
    "$work_dir/make_seed_corpus" "$work_dir/corpus"
    fuzz_options=(-max_len=4096)
else
    if [[ -n "${BRENVIK_FUZZ_QT_INCLUDES:-}" && -n "${BRENVIK_FUZZ_QT_LIBRARY:-}" ]]; then
        qt_flags=()
        IFS=: read -r -a qt_includes <<<"$BRENVIK_FUZZ_QT_INCLUDES"
        for include in "${qt_includes[@]}"; do
            qt_flags+=(-isystem "$include")
        done
        qt_libraries=("$BRENVIK_FUZZ_QT_LIBRARY" "-Wl,-rpath,$(dirname -- "$BRENVIK_FUZZ_QT_LIBRARY")")
    else
        read -r -a qt_flags <<<"$(pkg-config --cflags Qt5Core)"
        read -r -a qt_libraries <<<"$(pkg-config --libs Qt5Core)"
    fi
    # Qt built with -reduce-relocations wants position-independent code.
    common_flags=(-std=c++17 -g -Wall -Wextra -fPIC -DQT_CORE_LIB "${qt_flags[@]}")
    for layer in results throughput usb platform; do
        common_flags+=(-I"$source_root/$layer")
    done
    sources=("$script_dir/saved_reader.cpp")
    for source in saved_file safe_files statistics baseline format host_cost; do
        sources+=("$source_root/results/$source.cpp")
    done
    sources+=("$source_root/throughput/latency_histogram.cpp")
    "$compiler" "${common_flags[@]}" "${sanitizer_flags[@]}" -fsanitize=fuzzer \
        "${sources[@]}" "${qt_libraries[@]}" -o "$work_dir/fuzz"
    # A copy: libFuzzer adds what it finds to its first corpus directory.
    cp -- "$script_dir"/saved_corpus/* "$work_dir/corpus/"
    fuzz_options=(-max_len=16384 -dict="$script_dir/saved_file.dict")
    # Qt's own leak on duplicate keys, and nothing else (see the file). Qt is built without frame
    # pointers: only the slow unwinder records the allocation's stack as far as fromJson.
    export LSAN_OPTIONS="suppressions=$script_dir/saved_file_lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
    export ASAN_OPTIONS="fast_unwind_on_malloc=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
fi

# -timeout reports an input that takes seconds as a finding: a parser that loops.
status=0
(cd "$work_dir" && ./fuzz -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    "${fuzz_options[@]}" -print_final_stats=1 -artifact_prefix="$work_dir/artifacts/" corpus) ||
    status=$?

if [[ "$status" != 0 ]] || [[ -n "$(ls -A "$work_dir/artifacts")" ]]; then
    keep_work_dir=1
    echo "run-fuzz.sh: finding (exit status $status); inputs kept in $work_dir/artifacts" >&2
    for artifact in "$work_dir/artifacts"/*; do
        [[ -f "$artifact" ]] || continue
        echo "--- $(basename -- "$artifact")" >&2
        # head may leave od writing to a closed pipe; that is no reason to stop here.
        od -A x -t x1z -v -- "$artifact" | head -n 64 >&2 || true
    done
    exit $((status == 0 ? 1 : status))
fi
