#!/usr/bin/env bash
# Starts Brenvik, on the simulated device unless BRENVIK_USB_BACKEND says otherwise, with the
# fontconfig file that maps the window's CJK font family to an installed font.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BRENVIK_BUILD_DIR:-$root/build}"
export BRENVIK_USB_BACKEND="${BRENVIK_USB_BACKEND:-simulated}"
export FONTCONFIG_FILE="${FONTCONFIG_FILE:-$root/packaging/fontconfig/brenvik-fonts.conf}"
exec "$build/app/Brenvik" "$@"
