#!/usr/bin/env bash
# Builds the tests of the layers that share threads (the platform layer's events, the simulated
# device's transfer queue, the libusb backend's queued transfers, the USB layer and the runs)
# with ThreadSanitizer into build-tsan/ (or $BRENVIK_TSAN_BUILD_DIR) and runs them there; any
# report fails its test. Not part of CI; the tests of the window and of the CLI as a process
# stay with scripts/sanitize.sh. Extra arguments go to ctest.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BRENVIK_TSAN_BUILD_DIR:-$root/build-tsan}"
flags="-fsanitize=thread -fno-omit-frame-pointer -O1 -g"
cmake -S "$root" -B "$build" -G Ninja -DBRENVIK_REQUIRE_LIBUSB=ON -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread
cmake --build "$build" --target test_usb test_libusb_backend test_queued_transfers test_cli_runs
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
ctest --test-dir "$build" -R '^(usb|libusb_backend|queued_transfers|cli_runs)$' \
    --output-on-failure -j "$(nproc)" "$@"
