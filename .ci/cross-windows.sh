#!/usr/bin/env bash
# Cross-builds Brenvik for 64-bit Windows with Debian's mingw-w64 (warnings are errors) and checks
# the programs under wine64:
#   1. without Qt: the platform layer and brenvik-devices.exe; its imports, runs on the simulated,
#      a refused and the native backend;
#   2. with a static Qt (scripts/build-qt-mingw.sh, cached outside the checkout): everything, the
#      tests included; the artifact of scripts/package-windows.sh; Brenvik.exe's imports and
#      resources; ctest under wine; the window driver on the simulated and the native backend;
#      Brenvik.exe itself on a virtual screen (Xvfb), clicked, its view read through the clipboard,
#      with a screenshot.
#
# Run from the repository root, as root (it installs what is missing with apt-get).
#   BRENVIK_CROSS_BUILD_DIR     build directory without Qt (default: build-cross-windows)
#   BRENVIK_CROSS_QT_BUILD_DIR  build directory with Qt (default: build-cross-windows-qt); the
#                               artifact goes to its dist/, the screenshots to its screenshots/
#   BRENVIK_CROSS_WINE=0        skips installing wine64 and the checks that run programs
#   BRENVIK_CROSS_QT=0          skips the build with Qt
set -euo pipefail

triplet=x86_64-w64-mingw32
build_dir=${BRENVIK_CROSS_BUILD_DIR:-build-cross-windows}
qt_build_dir=${BRENVIK_CROSS_QT_BUILD_DIR:-build-cross-windows-qt}
run_wine=${BRENVIK_CROSS_WINE:-1}
with_qt=${BRENVIK_CROSS_QT:-1}
# Debian's wine64 package has no /usr/bin/wine; its loader lives here.
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
script_started=$SECONDS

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
    echo "cross-windows: $passed passed, $failed failed, $((SECONDS - script_started)) s"
    if [ "$failed" -eq 0 ]; then
        exit 0
    fi
    exit 1
}
took() { # PHASE STARTED
    echo "cross-windows: $1 took $((SECONDS - $2)) s"
}

work=$(mktemp -d)
xvfb_pid=
cleanup() {
    if [ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX" ]; then
        # The prefix's server and its programs would outlive the script.
        "$wineserver" -k 2>/dev/null || true
    fi
    if [ -n "$xvfb_pid" ]; then
        kill "$xvfb_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# --- tools -----------------------------------------------------------------------------------
missing=()
command -v cmake >/dev/null || missing+=(cmake)
command -v ninja >/dev/null || missing+=(ninja-build)
command -v "$triplet-g++-posix" >/dev/null || missing+=(g++-mingw-w64-x86-64-posix)
command -v "$triplet-windres" >/dev/null || missing+=(binutils-mingw-w64-x86-64)
if [ "$with_qt" = 1 ]; then
    # GoogleTest is built from the source that Debian ships with libgtest-dev.
    [ -f /usr/src/googletest/CMakeLists.txt ] || missing+=(googletest)
fi
if [ "$run_wine" = 1 ]; then
    [ -x "$wine" ] || missing+=(wine64)
    if [ "$with_qt" = 1 ]; then
        command -v Xvfb >/dev/null || missing+=(xvfb)
        command -v xdotool >/dev/null || missing+=(xdotool)
        command -v xclip >/dev/null || missing+=(xclip)
        command -v xwd >/dev/null || missing+=(x11-apps)
    fi
fi
if [ "${#missing[@]}" -gt 0 ]; then
    echo "cross-windows: installing ${missing[*]}"
    started=$SECONDS
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q --no-install-recommends "${missing[@]}"
    # The downloaded archives are not needed again; wine64 alone is about 100 MB of them.
    apt-get clean || true
    took "installing" "$started"
fi

# --- checks of an .exe -----------------------------------------------------------------------
imports_of() { # EXE: the DLLs it imports, one a line
    "$triplet-objdump" -p "$1" | sed -n 's/^[[:space:]]*DLL Name: //p'
}

check_usb_imports() { # EXE
    local dll
    imports_of "$1" >"$work/imports"
    echo "imports of ${1##*/}: $(tr '\n' ' ' <"$work/imports")"
    for dll in SETUPAPI WINUSB; do
        if grep -qix "$dll.dll" "$work/imports"; then
            pass "${1##*/} imports $dll.DLL"
        else
            fail "${1##*/} imports $dll.DLL"
        fi
    done
}

# Static Qt and a static runtime leave only DLLs that every Windows has: no Qt, libstdc++,
# libgcc or libwinpthread DLL.
system_dlls='kernel32|msvcrt|ucrtbase|api-ms-win-[a-z0-9-]+|ntdll|advapi32|user32|gdi32|shell32'
system_dlls+='|ole32|oleaut32|comdlg32|imm32|winmm|ws2_32|uxtheme|dwmapi|version|netapi32'
system_dlls+='|userenv|wtsapi32|mpr|winspool|shlwapi|setupapi|winusb'
check_system_imports() { # EXE
    local foreign
    imports_of "$1" >"$work/imports"
    foreign=$(grep -viE "^($system_dlls)\.dll$" "$work/imports" | tr '\n' ' ' || true)
    if [ -s "$work/imports" ] && [ -z "$foreign" ]; then
        pass "${1##*/} imports only system DLLs"
    else
        fail "${1##*/} imports only system DLLs; also imports: ${foreign:-nothing at all}"
    fi
}

check_resources() { # EXE
    local exe=$1 name=${1##*/}
    "$triplet-windres" -J coff -i "$exe" -O rc -o "$work/resources.rc"
    "$triplet-windres" -J coff -i "$exe" -O res -o "$work/resources.res"
    # Group entry of IDI_ICON1: width and height 128 (octal 200), 1 plane, 32 bits per pixel.
    local icon_group icon_image
    icon_group=$(grep -A6 '^"IDI_ICON1" 14 ' "$work/resources.rc" | tr -d ' \t\n' || true)
    # Its image: BITMAPINFOHEADER (40 bytes), 128 wide, 2 x 128 high (colour and mask), 32 bpp.
    icon_image=$(grep -A2 ' 3 /\* RT_ICON \*/' "$work/resources.rc" | sed -n 3p | tr -d ' \t' || true)
    if [[ $icon_group == *'"\200\200\000\000",1,32,'* && $icon_image == 0x28L,0x80L,0x100L,0x200001L,* ]]; then
        pass "$name: icon IDI_ICON1, one 128x128 32 bpp image"
    else
        fail "$name: icon IDI_ICON1, one 128x128 32 bpp image (group: ${icon_group:-none}; image: ${icon_image:0:40})"
    fi

    local expected_lines=(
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
    local missing_lines=() line
    for line in "${expected_lines[@]}"; do
        grep -qxF "$line" <(sed 's/^[[:space:]]*//' "$work/resources.rc") || missing_lines+=("$line")
    done
    if [ "${#missing_lines[@]}" -eq 0 ]; then
        pass "$name: version strings 040904B0, Translation 0x0409/1200, Brenvik 0.0.0.0, Brenvik.exe"
    else
        fail "$name: version strings; missing: $(printf '[%s] ' "${missing_lines[@]}")"
    fi
    # VS_FIXEDFILEINFO: signature FEEF04BD, structure 1.0, then file and product version 0,0,0,0.
    local fixed
    fixed=$(od -An -v -tx1 "$work/resources.res" | tr -s ' \n' ' ' |
        grep -o 'bd 04 ef fe\( [0-9a-f][0-9a-f]\)\{20\}' | head -n1 || true)
    if [ "$fixed" = "bd 04 ef fe 00 00 01 00$(printf ' 00%.0s' {1..16})" ]; then
        pass "$name: FILEVERSION and PRODUCTVERSION 0,0,0,0"
    else
        fail "$name: FILEVERSION and PRODUCTVERSION 0,0,0,0 (fixed info: ${fixed:-not found})"
    fi
}

# --- wine ------------------------------------------------------------------------------------
start_wine() {
    # A fresh prefix (about 700 MB, made in a few seconds), removed at the end: a Windows without
    # Qt or mingw-w64. Its WinUSB is stubs that abort, so only the simulated backend can open
    # devices here.
    export WINEPREFIX=$work/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml='
    local started=$SECONDS
    "$wine" wineboot --init >/dev/null 2>&1 || true
    "$wineserver" -w
    took "making the wine prefix" "$started"
}

run_exe() { # EXE BACKEND [VARIABLE=VALUE...] -- [ARGUMENT...]: stdout in $work/out, stderr in $work/err
    local exe=$1 backend=$2
    shift 2
    local variables=()
    while [ "$#" -gt 0 ] && [ "$1" != -- ]; do
        variables+=("$1")
        shift
    done
    [ "$#" -gt 0 ] && shift
    local status=0
    env BRENVIK_USB_BACKEND="$backend" "${variables[@]}" timeout 300 "$wine" "$exe" "$@" \
        >"$work/out" 2>"$work/err" || status=$?
    # The Windows C runtime ends lines with CR LF.
    sed -i 's/\r$//' "$work/out" "$work/err"
    return "$status"
}

show_output() {
    sed 's/^/  wine> /' "$work/out" "$work/err" | head -n 40
}

# ============================== 1. without Qt ===============================================
started=$SECONDS
rm -rf "$build_dir"
if cmake -S . -B "$build_dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
    -DBRENVIK_WITH_QT=OFF -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" &&
    cmake --build "$build_dir"; then
    pass "cross-build without Qt for $triplet with -Wall -Wextra -Werror"
else
    fail "cross-build without Qt for $triplet with -Wall -Wextra -Werror"
    finish
fi
took "the build without Qt" "$started"
devices_exe=$build_dir/tools/devices/brenvik-devices.exe
check_usb_imports "$devices_exe"
check_system_imports "$devices_exe"

if [ "$run_wine" = 1 ]; then
    start_wine
    status=0
    run_exe "$devices_exe" simulated BRENVIK_SIM_DEVICES=1 BRENVIK_SIM_TIMING=none || status=$?
    show_output
    path='[0] \\?\sim#vid_1209&pid_0001#0#{12345678-abcd-1234-abcd-fedcba987654}'
    if [ "$status" -eq 0 ] && grep -qxF "$path" "$work/out" &&
        grep -qxF '    pipe 0x81: bulk IN, max packet 512 bytes' "$work/out" &&
        grep -qxF '    pipe 0x01: bulk OUT, max packet 512 bytes' "$work/out"; then
        pass "wine, brenvik-devices, simulated backend: the device path and its pipes 0x81 and 0x01"
    else
        fail "wine, brenvik-devices, simulated backend: the device path and its pipes (exit $status)"
    fi

    status=0
    run_exe "$devices_exe" bogus || status=$?
    if [ "$status" -eq 2 ] && grep -qF 'BRENVIK_USB_BACKEND: unknown value "bogus"' "$work/err"; then
        pass "wine, brenvik-devices, BRENVIK_USB_BACKEND=bogus: refused on stderr with exit 2"
    else
        fail "wine, brenvik-devices, BRENVIK_USB_BACKEND=bogus: refused with exit 2 (exit $status)"
    fi

    # The native backend reaches wine's own SetupAPI, which refuses records of a wrong cbSize;
    # no device of the class is there, so WinUSB is never called.
    status=0
    run_exe "$devices_exe" native || status=$?
    if [ "$status" -eq 0 ] && grep -qE '^Devices of class \{[0-9A-F-]+\}: 0$' "$work/out"; then
        pass "wine, brenvik-devices, native backend: the real SetupAPI lists no device, exit 0"
    else
        fail "wine, brenvik-devices, native backend: the real SetupAPI lists no device (exit $status)"
        show_output
    fi
fi

if [ "$with_qt" != 1 ]; then
    finish
fi

# ============================== 2. with Qt ==================================================
started=$SECONDS
if ! qt_prefix=$(bash scripts/build-qt-mingw.sh | tail -n1) || [ ! -d "$qt_prefix" ]; then
    fail "static Qt for $triplet (scripts/build-qt-mingw.sh)"
    finish
fi
took "the static Qt ($qt_prefix)" "$started"

started=$SECONDS
rm -rf "$qt_build_dir"
if cmake -S . -B "$qt_build_dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
    -DBRENVIK_QT_MINGW_PREFIX="$qt_prefix" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" &&
    cmake --build "$qt_build_dir"; then
    pass "cross-build with Qt (window, CLI, window driver, tests) with -Wall -Wextra -Werror"
else
    fail "cross-build with Qt (window, CLI, window driver, tests) with -Wall -Wextra -Werror"
    finish
fi
took "the build with Qt" "$started"

# The artifact, from the same build directory; the checks below run its stripped programs.
dist=$qt_build_dir/dist
if zip=$(BRENVIK_WINDOWS_BUILD_DIR=$qt_build_dir BRENVIK_DIST_DIR=$dist \
    bash scripts/package-windows.sh | tail -n1) && [ -f "$zip" ]; then
    rm -rf "$work/unpacked"
    mkdir "$work/unpacked"
    (cd "$work/unpacked" && cmake -E tar xf "$zip")
    contents=$(cd "$work/unpacked" && find . -type f | sort | tr '\n' ' ')
    expected='./brenvik-windows-x64/Brenvik.exe ./brenvik-windows-x64/README.txt ./brenvik-windows-x64/brenvik-cli.exe ./brenvik-windows-x64/brenvik-devices.exe '
    if [ "$contents" = "$expected" ]; then
        pass "artifact ${zip##*/}: $(du -h "$zip" | cut -f1), $contents"
    else
        fail "artifact ${zip##*/}: holds $contents"
    fi
else
    fail "artifact: scripts/package-windows.sh"
    finish
fi
unpacked=$work/unpacked/brenvik-windows-x64
window_exe=$unpacked/Brenvik.exe
cli_exe=$unpacked/brenvik-cli.exe

check_usb_imports "$window_exe"
for exe in "$window_exe" "$cli_exe" "$unpacked/brenvik-devices.exe"; do
    check_system_imports "$exe"
done
check_resources "$window_exe"

if [ "$run_wine" != 1 ]; then
    finish
fi

# --- ctest under wine ------------------------------------------------------------------------
started=$SECONDS
status=0
ctest --test-dir "$qt_build_dir" --output-on-failure -j "$(nproc)" >"$work/ctest.log" 2>&1 || status=$?
summary=$(grep -E '^[0-9]+% tests passed' "$work/ctest.log" || true)
echo "ctest under wine: ${summary:-no summary}"
if [ "$status" -eq 0 ] && [[ $summary == "100% tests passed, 0 tests failed out of "* ]]; then
    pass "ctest under wine: ${summary#100% tests passed, }"
else
    fail "ctest under wine (exit $status): ${summary:-no summary}"
    tail -n 80 "$work/ctest.log"
fi
took "ctest under wine" "$started"

# --- the window driver -----------------------------------------------------------------------
driver=$qt_build_dir/tests/brenvik_window_driver.exe
description_end='统计速率。'
status=0
run_exe "$driver" simulated -- --size 512 --size 10240 || status=$?
view=$(sed -n 's/^VIEW //p' "$work/out")
expected_view=$(printf '%s\n' "${description_end}找到设备" \
    'send: 64000,recived: 512000,speed: RATE MB/s ' \
    'send: 64000,recived: 10240000,speed: RATE MB/s ' '')
# The rate is measured; everything else of the lines is fixed.
seen_view=$(sed -E 's/^.*统计速率。/统计速率。/; s/speed: [0-9]+(\.[0-9]+)? MB\/s /speed: RATE MB\/s /' <<<"$view")
if [ "$status" -eq 0 ] && [ "$seen_view" = "$expected_view" ] &&
    grep -qxF 'LOG 512' "$work/out" && grep -qxF 'LOG 10240' "$work/out" &&
    ! grep -q '句柄错误' "$work/out"; then
    pass "wine, window driver, simulated backend: $(grep -c '^send' <<<"$view") result lines: $(grep '^send' <<<"$view" | tr '\n' '|')"
else
    fail "wine, window driver, simulated backend (exit $status)"
    show_output
fi

status=0
run_exe "$driver" native -- --size 512 || status=$?
view=$(sed -n 's/^VIEW //p' "$work/out")
if [ "$status" -eq 0 ] && [[ $view == *"${description_end}未找到设备" ]] &&
    ! grep -q '^VIEW send' "$work/out" && ! grep -qE '^LOG (512|获取(Write|Read))' "$work/out"; then
    pass "wine, window driver, native backend: 未找到设备 and no run"
else
    fail "wine, window driver, native backend: 未找到设备 and no run (exit $status)"
    show_output
fi

# --- Brenvik.exe itself on the virtual screen ------------------------------------------------
# A virtual screen for the runs of Brenvik.exe itself; the tests and the driver need none (they
# use Qt's offscreen platform). Wine's desktop process keeps the display it started with, so the
# prefix's processes end first and the next ones start on the virtual screen.
"$wineserver" -k 2>/dev/null || true
"$wineserver" -w
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do
    [ -s "$work/display" ] && break
    sleep 0.1
done
have_screen=0
if [ -s "$work/display" ]; then
    export DISPLAY=:$(cat "$work/display")
    have_screen=1
else
    fail "Xvfb: no virtual screen, so no run of Brenvik.exe itself"
    cat "$work/xvfb.log"
fi

# The form asks for 微软雅黑 (Microsoft YaHei); like the project's fontconfig file on Linux, the
# prefix maps it to WenQuanYi Micro Hei, so the Chinese texts render in one font.
printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\Wine\\Fonts\\Replacements]\r\n"微软雅黑"="WenQuanYi Micro Hei"\r\n"Microsoft YaHei"="WenQuanYi Micro Hei"\r\n' |
    iconv -f UTF-8 -t UTF-16LE | {
    printf '\xff\xfe'
    cat
} >"$work/fonts.reg"
"$wine" regedit /S "Z:${work//\//\\}\\fonts.reg" || true

screenshots=$qt_build_dir/screenshots
mkdir -p "$screenshots"
# Starts the packaged Brenvik.exe, clicks "send", copies the view through the clipboard (wine
# shares it with X) into $work/view until it holds TEXT, and closes the window with Alt+F4; the
# exit status in $work/status.
click_window() { # BACKEND SCREENSHOT TEXT
    local backend=$1 shot=$2 text=$3 window= pid status=0
    rm -f "$work/view"
    (cd "$unpacked" && BRENVIK_USB_BACKEND=$backend exec "$wine" Brenvik.exe) \
        >"$work/out" 2>"$work/err" &
    pid=$!
    for _ in $(seq 300); do
        window=$(xdotool search --name '^WinUSB$' 2>/dev/null | head -n1 || true)
        [ -n "$window" ] && break
        sleep 0.1
    done
    if [ -z "$window" ]; then
        echo "no window titled WinUSB"
        kill "$pid" 2>/dev/null || true
        wait "$pid" || true
        return 1
    fi
    sleep 1 # the first paint
    xwininfo -id "$window" >"$work/window"
    xwd -silent -id "$window" -out "$screenshots/$shot.xwd"
    # The button's centre: the form puts it at 470, 50, 91 x 29.
    xdotool mousemove --window "$window" 515 64 click 1
    # The run blocks the window; the text view answers again once it is over.
    for _ in $(seq 30); do
        sleep 1
        xdotool mousemove --window "$window" 280 300 click 1
        xdotool key ctrl+a ctrl+c 2>/dev/null
        sleep 0.5
        xclip -o -selection clipboard >"$work/view" 2>/dev/null || true
        grep -qF "$text" "$work/view" && break
    done
    xwd -silent -id "$window" -out "$screenshots/$shot-after-send.xwd"
    xdotool key alt+F4 2>/dev/null
    for _ in $(seq 150); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill "$pid" 2>/dev/null || true
    wait "$pid" || status=$?
    echo "$status" >"$work/status"
}

geometry() {
    echo "$(sed -n 's/^ *Width: //p' "$work/window")x$(sed -n 's/^ *Height: //p' "$work/window")"
}

screen_checks() {
    started=$SECONDS
    if click_window simulated brenvik-simulated "send: "; then
        size=$(geometry)
        view=$(tr -d '\r' <"$work/view")
        if [ "$size" = 573x372 ]; then
            pass "wine, Brenvik.exe: a window titled WinUSB, 573x372"
        else
            fail "wine, Brenvik.exe: a window titled WinUSB, 573x372 (it is $size)"
        fi
        if [[ $view =~ 统计速率。找到设备$'\n''send: 64000,recived: 512000,speed: '[0-9.]+' MB/s '$'\n'?$ ]] &&
            [ "$(cat "$work/status")" = 0 ]; then
            pass "wine, Brenvik.exe, simulated backend, one click: $(grep '^send' <<<"$view")"
        else
            fail "wine, Brenvik.exe, simulated backend, one click (exit $(cat "$work/status")): ${view: -120}"
        fi
    else
        fail "wine, Brenvik.exe: no window titled WinUSB"
        show_output
    fi

    if click_window native brenvik-native "未找到设备"; then
        view=$(tr -d '\r' <"$work/view")
        if [[ $view == *统计速率。未找到设备 ]] && [ "$(cat "$work/status")" = 0 ]; then
            pass "wine, Brenvik.exe, native backend, one click: 未找到设备 and no run, exit 0"
        else
            fail "wine, Brenvik.exe, native backend, one click (exit $(cat "$work/status")): ${view: -120}"
        fi
    else
        fail "wine, Brenvik.exe, native backend: no window titled WinUSB"
        show_output
    fi
    # The same window in wine's own desktop, which draws the title bar that a bare X server lacks.
    (cd "$unpacked" && BRENVIK_USB_BACKEND=simulated exec "$wine" explorer /desktop=brenvik,640x480 \
        Brenvik.exe) >/dev/null 2>&1 &
    desktop_pid=$!
    desktop=
    for _ in $(seq 300); do
        desktop=$(xdotool search --name '^brenvik - Wine desktop$' 2>/dev/null | head -n1 || true)
        [ -n "$desktop" ] && break
        sleep 0.1
    done
    sleep 2 # the window's first paint
    [ -n "$desktop" ] && xwd -silent -id "$desktop" -out "$screenshots/brenvik-desktop.xwd"
    "$wineserver" -k 2>/dev/null || true
    wait "$desktop_pid" || true
    if command -v convert >/dev/null; then
        for shot in "$screenshots"/*.xwd; do
            [ -e "$shot" ] || continue
            convert "$shot" "${shot%.xwd}.png" && rm -f "$shot"
        done
    fi
    echo "cross-windows: screenshots in $screenshots: $(cd "$screenshots" && ls | tr '\n' ' ')"
    took "Brenvik.exe on the virtual screen" "$started"
}
if [ "$have_screen" = 1 ]; then
    screen_checks
fi

# --- brenvik-cli.exe from the artifact -------------------------------------------------------
status=0
run_exe "$cli_exe" simulated BRENVIK_SIM_TIMING=none -- --sweep --format csv --verbose || status=$?
rows=$(grep -cE '^(512|1024|2048|4096|8192|10240),1,1000,64000,' "$work/out" || true)
if [ "$status" -eq 0 ] && [ "$rows" -eq 6 ] && grep -qF 'Device path' "$work/err"; then
    pass "wine, brenvik-cli.exe --sweep --verbose: six complete runs, the USB layer's messages on stderr"
else
    fail "wine, brenvik-cli.exe --sweep --verbose: six complete runs (exit $status, $rows rows)"
    show_output
fi

finish
