#!/usr/bin/env bash
# Configures and builds into build/ (or $BRENVIK_BUILD_DIR).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BRENVIK_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -G Ninja -DBRENVIK_REQUIRE_LIBUSB=ON
cmake --build "$build"
