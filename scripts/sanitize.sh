#!/usr/bin/env bash
# Builds the quick suite (unit, window and CLI tests, and the programs they start) with
# AddressSanitizer and UndefinedBehaviorSanitizer into build-sanitize/ (or
# $BRENVIK_SANITIZE_BUILD_DIR) and runs it there; any report ends the process that made it and
# fails its test. Extra arguments go to ctest.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BRENVIK_SANITIZE_BUILD_DIR:-$root/build-sanitize}"
sanitizers="-fsanitize=address,undefined -fno-sanitize-recover=undefined"
cmake -S "$root" -B "$build" -G Ninja -DBRENVIK_REQUIRE_LIBUSB=ON -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_FLAGS="$sanitizers -fno-omit-frame-pointer -O1" \
    -DCMAKE_CXX_FLAGS="$sanitizers -fno-omit-frame-pointer -O1" \
    -DCMAKE_EXE_LINKER_FLAGS="$sanitizers"
cmake --build "$build" --target test_usb test_battery test_window test_cli test_cli_options test_cli_runs test_results \
    test_libusb_backend test_queued_transfers \
    test_msos_descriptors brenvik-devices refdev_test_fault refdev_test_protocol
# Children (brenvik-cli and Brenvik under the CLI and window tests) inherit these.
export ASAN_OPTIONS="detect_leaks=1:fast_unwind_on_malloc=0:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$root/tests/sanitize/lsan.supp:print_suppressions=0"
ctest --test-dir "$build" -LE 'e2e|fuzz|package' --output-on-failure -j "$(nproc)" "$@"
