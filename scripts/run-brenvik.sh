#!/usr/bin/env bash
# Starts Brenvik, on the simulated device unless BRENVIK_USB_BACKEND says otherwise, with the
# fontconfig file that maps the window's CJK font family to an installed font.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BRENVIK_BUILD_DIR:-$root/build}"
export BRENVIK_USB_BACKEND="${BRENVIK_USB_BACKEND:-simulated}"
export FONTCONFIG_FILE="${FONTCONFIG_FILE:-$root/packaging/fontconfig/brenvik-fonts.conf}"
# Qt aborts without a display it can open; say what works instead.
if [ "$(uname -s)" = Linux ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] &&
    [ -z "${QT_QPA_PLATFORM:-}" ]; then
    echo "run-brenvik.sh: no display (DISPLAY and WAYLAND_DISPLAY are unset): measure with" \
        "$build/cli/brenvik-cli, or start the window without showing it with" \
        "QT_QPA_PLATFORM=offscreen $0" >&2
    exit 1
fi
exec "$build/app/Brenvik" "$@"
