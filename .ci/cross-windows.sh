#!/usr/bin/env bash
# Cross-builds the platform layer and brenvik-devices for 64-bit Windows with Debian's mingw-w64
# (warnings are errors), then checks the .exe: its imports, its resources (icon and version
# block) and, under wine64, a run on the simulated backend.
#
# Run from the repository root, as root (it installs what is missing with apt-get).
#   BRENVIK_CROSS_BUILD_DIR  build directory (default: build-cross-windows)
#   BRENVIK_CROSS_WINE=0     skips installing wine64 and the checks that run the program
set -euo pipefail

triplet=x86_64-w64-mingw32
build_dir=${BRENVIK_CROSS_BUILD_DIR:-build-cross-windows}
run_wine=${BRENVIK_CROSS_WINE:-1}
# Debian's wine64 package has no /usr/bin/wine; its loader lives here.
wine=/usr/lib/wine/wine64

passed=0
failed=0
pass() {
    echo "PASS: $*"
    passed=$((passed + 1))
}
fail() {
    echo "FAIL: $*"
    failed=$((failed + 1))
}
finish() {
    echo "cross-windows: $passed passed, $failed failed"
    if [ "$failed" -eq 0 ]; then
        exit 0
    fi
    exit 1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# --- tools -----------------------------------------------------------------------------------
missing=()
command -v cmake >/dev/null || missing+=(cmake)
command -v make >/dev/null || missing+=(make)
command -v "$triplet-g++-posix" >/dev/null || missing+=(g++-mingw-w64-x86-64-posix)
command -v "$triplet-windres" >/dev/null || missing+=(binutils-mingw-w64-x86-64)
if [ "$run_wine" = 1 ] && [ ! -x "$wine" ]; then
    missing+=(wine64)
fi
if [ "${#missing[@]}" -gt 0 ]; then
    echo "cross-windows: installing ${missing[*]}"
    started=$SECONDS
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q --no-install-recommends "${missing[@]}"
    # The downloaded archives are not needed again; wine64 alone is about 100 MB of them.
    apt-get clean || true
    echo "cross-windows: installed in $((SECONDS - started)) s"
fi

# --- build -----------------------------------------------------------------------------------
rm -rf "$build_dir"
if cmake -S . -B "$build_dir" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
    -DBRENVIK_WITH_QT=OFF -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" &&
    cmake --build "$build_dir" -j "$(nproc)"; then
    pass "cross-build for $triplet with -Wall -Wextra -Werror"
else
    fail "cross-build for $triplet with -Wall -Wextra -Werror"
    finish
fi
exe=$build_dir/brenvik-devices.exe

# --- imports ---------------------------------------------------------------------------------
"$triplet-objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' >"$work/imports"
echo "imports: $(tr '\n' ' ' <"$work/imports")"
for dll in SETUPAPI WINUSB; do
    if grep -qix "$dll.dll" "$work/imports"; then
        pass "imports $dll.DLL"
    else
        fail "imports $dll.DLL"
    fi
done
# A static runtime leaves only DLLs that every Windows has.
system_dlls='kernel32|msvcrt|ucrtbase|api-ms-win-[a-z0-9-]+|ntdll|advapi32|user32|setupapi|winusb'
foreign=$(grep -viE "^($system_dlls)\.dll$" "$work/imports" | tr '\n' ' ' || true)
if [ -s "$work/imports" ] && [ -z "$foreign" ]; then
    pass "imports only system DLLs (no libstdc++, libgcc or libwinpthread DLL)"
else
    fail "imports only system DLLs; also imports: ${foreign:-nothing at all}"
fi

# --- resources -------------------------------------------------------------------------------
"$triplet-windres" -J coff -i "$exe" -O rc -o "$work/resources.rc"
"$triplet-windres" -J coff -i "$exe" -O res -o "$work/resources.res"
# Group entry of IDI_ICON1: width and height 128 (octal 200), 1 plane, 32 bits per pixel.
icon_group=$(grep -A6 '^"IDI_ICON1" 14 ' "$work/resources.rc" | tr -d ' \t\n' || true)
# Its image: BITMAPINFOHEADER (40 bytes), 128 wide, 2 x 128 high (colour and mask), 32 bpp.
icon_image=$(grep -A2 ' 3 /\* RT_ICON \*/' "$work/resources.rc" | sed -n 3p | tr -d ' \t' || true)
if [[ $icon_group == *'"\200\200\000\000",1,32,'* && $icon_image == 0x28L,0x80L,0x100L,0x200001L,* ]]; then
    pass "icon IDI_ICON1: one 128x128 32 bpp image"
else
    fail "icon IDI_ICON1: one 128x128 32 bpp image (group: ${icon_group:-none}; image: ${icon_image:0:40})"
fi

expected_lines=(
    'BLOCK "040904B0"'
    'VALUE "Comments", ""'
    'VALUE "CompanyName", ""'
    'VALUE "FileDescription", ""'
    'VALUE "FileVersion", "0.0.0.0"'
    'VALUE "InternalName", ""'
    'VALUE "LegalCopyright", ""'
    'VALUE "LegalTrademarks", ""'
    'VALUE "OriginalFilename", "Brenvik.exe"'
    'VALUE "ProductName", "Brenvik"'
    'VALUE "ProductVersion", "0.0.0.0"'
    'VALUE "Translation", 0x409, 1200'
)
missing_lines=()
for line in "${expected_lines[@]}"; do
    grep -qxF "$line" <(sed 's/^[[:space:]]*//' "$work/resources.rc") || missing_lines+=("$line")
done
if [ "${#missing_lines[@]}" -eq 0 ]; then
    pass "version strings: 040904B0, Translation 0x0409/1200, Brenvik 0.0.0.0, Brenvik.exe"
else
    fail "version strings; missing: $(printf '[%s] ' "${missing_lines[@]}")"
fi
# VS_FIXEDFILEINFO: signature FEEF04BD, structure 1.0, then file and product version 0,0,0,0.
fixed=$(od -An -v -tx1 "$work/resources.res" | tr -s ' \n' ' ' |
    grep -o 'bd 04 ef fe\( [0-9a-f][0-9a-f]\)\{20\}' | head -n1 || true)
if [ "$fixed" = "bd 04 ef fe 00 00 01 00$(printf ' 00%.0s' {1..16})" ]; then
    pass "FILEVERSION and PRODUCTVERSION 0,0,0,0"
else
    fail "FILEVERSION and PRODUCTVERSION 0,0,0,0 (fixed info: ${fixed:-not found})"
fi

# --- runs under wine -------------------------------------------------------------------------
if [ "$run_wine" = 1 ]; then
    # A fresh prefix each run (about 700 MB, made in a few seconds), removed at the end. Its
    # WinUSB is stubs that abort, so only the simulated backend can open devices here.
    export WINEPREFIX=$work/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml='
    run_exe() { # backend, extra variables...: stdout in $work/out, stderr in $work/err
        local backend=$1
        shift
        local status=0
        env BRENVIK_USB_BACKEND="$backend" "$@" timeout 300 "$wine" "$exe" \
            >"$work/out" 2>"$work/err" || status=$?
        # The Windows C runtime ends lines with CR LF.
        sed -i 's/\r$//' "$work/out" "$work/err"
        return "$status"
    }

    status=0
    run_exe simulated BRENVIK_SIM_DEVICES=1 BRENVIK_SIM_TIMING=none || status=$?
    sed 's/^/  wine> /' "$work/out" "$work/err"
    path='[0] \\?\sim#vid_1209&pid_0001#0#{12345678-abcd-1234-abcd-fedcba987654}'
    if [ "$status" -eq 0 ] && grep -qxF "$path" "$work/out" &&
        grep -qxF '    pipe 0x81: bulk IN, max packet 512 bytes' "$work/out" &&
        grep -qxF '    pipe 0x01: bulk OUT, max packet 512 bytes' "$work/out"; then
        pass "wine, simulated backend: lists the device path and its pipes 0x81 and 0x01"
    else
        fail "wine, simulated backend: lists the device path and its pipes 0x81 and 0x01 (exit $status)"
    fi

    status=0
    run_exe bogus || status=$?
    if [ "$status" -eq 2 ] && grep -qF 'BRENVIK_USB_BACKEND: unknown value "bogus"' "$work/err"; then
        pass "wine, BRENVIK_USB_BACKEND=bogus: refused on stderr with exit 2"
    else
        fail "wine, BRENVIK_USB_BACKEND=bogus: refused on stderr with exit 2 (exit $status)"
    fi

    # The native backend reaches wine's own SetupAPI, which refuses records of a wrong cbSize;
    # no device of the class is there, so WinUSB is never called.
    status=0
    run_exe native || status=$?
    if [ "$status" -eq 0 ] && grep -qE '^Devices of class \{[0-9A-F-]+\}: 0$' "$work/out"; then
        pass "wine, native backend: the real SetupAPI lists no device, exit 0"
    else
        fail "wine, native backend: the real SetupAPI lists no device, exit 0 (exit $status)"
        sed 's/^/  wine> /' "$work/out" "$work/err"
    fi
    # The prefix's server would outlive the script by a few seconds.
    "$(dirname "$wine")/wineserver" -k || true
fi

finish
