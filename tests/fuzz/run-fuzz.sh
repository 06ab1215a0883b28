#!/usr/bin/env bash
# Builds the MS OS descriptor fuzz target with clang's libFuzzer and sanitizers, seeds it with the
# valid fixtures and runs it for a bounded time. Exits non-zero on any finding; the crashing
# input is then kept in the printed directory and dumped in hex.
#
# Usage: run-fuzz.sh [SECONDS]   (default 60; needs clang++ and libclang-rt-dev)
# Environment: CXX_FUZZ overrides the compiler (default clang++).
set -euo pipefail

seconds="${1:-60}"
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
    echo "run-fuzz.sh: SECONDS must be a positive whole number, not '$seconds'" >&2
    exit 2
fi

script_dir="$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)"
source_root="$(cd -- "$script_dir/../.." && pwd)"
compiler="${CXX_FUZZ:-clang++}"

work_dir="$(mktemp -d "${TMPDIR:-/tmp}/msos-fuzz.XXXXXX")"
keep_work_dir=0
cleanup() {
    if [[ "$keep_work_dir" == 0 ]]; then
        rm -rf -- "$work_dir"
    fi
}
trap cleanup EXIT

common_flags=(-std=c++17 -g -Wall -Wextra -I"$source_root/platform/libusb" -I"$source_root/tests/platform")
sanitizer_flags=(-O1 -fsanitize=address,undefined -fno-sanitize-recover=undefined)

"$compiler" "${common_flags[@]}" "${sanitizer_flags[@]}" -fsanitize=fuzzer \
    "$script_dir/msos_fuzz.cpp" "$source_root/platform/libusb/msos_descriptors.cpp" -o "$work_dir/msos_fuzz"
"$compiler" "${common_flags[@]}" "${sanitizer_flags[@]}" \
    "$script_dir/make_seed_corpus.cpp" -o "$work_dir/make_seed_corpus"

mkdir "$work_dir/corpus" "$work_dir/artifacts"
"$work_dir/make_seed_corpus" "$work_dir/corpus"

# -timeout reports an input that takes seconds as a finding: a parser that loops.
status=0
(cd "$work_dir" && ./msos_fuzz -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=4096 -print_final_stats=1 -artifact_prefix="$work_dir/artifacts/" corpus) ||
    status=$?

if [[ "$status" != 0 ]] || [[ -n "$(ls -A "$work_dir/artifacts")" ]]; then
    keep_work_dir=1
    echo "run-fuzz.sh: finding (exit status $status); inputs kept in $work_dir/artifacts" >&2
    for artifact in "$work_dir/artifacts"/*; do
        [[ -f "$artifact" ]] || continue
        echo "--- $(basename -- "$artifact")" >&2
        od -A x -t x1z -v -- "$artifact" | head -n 64 >&2
    done
    exit $((status == 0 ? 1 : status))
fi
