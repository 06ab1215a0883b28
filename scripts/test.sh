#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite (unit, window, CLI, fuzzing,
# the Windows cross-build and the end-to-end tests on an emulated USB stack).
# Extra arguments go to ctest, e.g. -LE 'e2e|fuzz|cross' for the quick part only.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BRENVIK_BUILD_DIR:-$root/build}"
"$root/scripts/install-deps.sh" --tests
"$root/scripts/build.sh"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "$@"
