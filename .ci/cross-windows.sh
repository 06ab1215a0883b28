#!/usr/bin/env bash
# Cross-builds Brenvik for 64-bit Windows with Debian's mingw-w64 (warnings are errors) and checks
# it with ctest, whose tests run the programs under wine64 (CMAKE_CROSSCOMPILING_EMULATOR):
#   1. without Qt: the platform layer and brenvik-devices.exe; ctest: its imports (the windows
#      label, tests/windows/check-exe.sh) and its runs on the simulated, a refused and the native
#      backend;
#   2. with a static Qt (scripts/build-qt-mingw.sh, cached outside the checkout): everything, the
#      tests included; the artifact of scripts/package-windows.sh; ctest: the test programs, the
#      imports of Brenvik.exe, brenvik-cli.exe and brenvik-devices.exe and Brenvik.exe's icon and
#      version resources, the window driver on the simulated and the native backend, brenvik-cli.exe
#      --sweep --verbose, brenvik-devices.exe and brenvik-cli.exe on the native backend with devices
#      registered in copies of the prefix (tests/windows/); then Brenvik.exe itself on a virtual
#      screen (Xvfb), clicked, its view read through the clipboard, with a screenshot.
# Ends with a summary (each step PASS or FAIL, the failed ctest tests by name) and exits 1 when
# anything failed.
#
# Run from the repository root, as root (it installs what is missing with apt-get).
#   BRENVIK_CROSS_BUILD_DIR     build directory without Qt (default: build-cross-windows)
#   BRENVIK_CROSS_QT_BUILD_DIR  build directory with Qt (default: build-cross-windows-qt); the
#                               artifact goes to its dist/, the screenshots to its screenshots/
#   BRENVIK_CROSS_WINE=0        skips installing wine64 and everything that runs programs: ctest
#                               runs only the windows-labelled checks that need no wine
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
failures=()
pass() {
    echo "PASS: $*"
    passed=$((passed + 1))
}
fail() {
    echo "FAIL: $*"
    failed=$((failed + 1))
    failures+=("$*")
}
finish() {
    local failure
    if [ "$failed" -gt 0 ]; then
        echo "cross-windows: what failed:"
        for failure in "${failures[@]}"; do
            echo "  - $failure"
        done
    fi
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

# --- wine ------------------------------------------------------------------------------------
start_wine() {
    # A fresh prefix (about 700 MB, made in a few seconds), removed at the end: a Windows without
    # Qt or mingw-w64. Its WinUSB is stubs that abort, so only the simulated backend can open
    # devices here. ctest's runs under wine inherit it; those that register devices copy it.
    export WINEPREFIX=$work/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml='
    local started=$SECONDS
    "$wine" wineboot --init >/dev/null 2>&1 || true
    "$wineserver" -w
    took "making the wine prefix" "$started"
}

show_output() {
    sed 's/^/  wine> /' "$work/out" "$work/err" | head -n 40
}

# --- ctest -----------------------------------------------------------------------------------
# Runs a build directory's tests: all of them under wine, or without wine only the windows-labelled
# checks that run no program. One PASS or FAIL, which names the failed tests.
tests_listed_after() { # HEADING LOG: the tests ctest lists under HEADING, comma-separated
    sed -n "/^$1\$/,/^[^[:space:]]/s/^[[:space:]]\{1,\}[0-9]\{1,\} - //p" "$2" | paste -sd ',' |
        sed 's/,/, /g'
}
run_ctest() { # BUILD_DIR
    local dir=$1 log=$work/ctest.log started=$SECONDS status=0 selection=() what
    what="ctest in $dir (under wine)"
    if [ "$run_wine" != 1 ]; then
        selection=(-L windows -LE wine)
        what="ctest -L windows -LE wine in $dir"
    fi
    ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" "${selection[@]}" 2>&1 |
        tee "$log" || status=$?
    local summary failed_tests skipped_tests
    summary=$(grep -E '^[0-9]+% tests passed' "$log" || true)
    # ctest's lists after "The following tests did not run:" and "The following tests FAILED:",
    # one "  N - NAME (WHY)" a line.
    skipped_tests=$(tests_listed_after 'The following tests did not run:' "$log")
    failed_tests=$(tests_listed_after 'The following tests FAILED:' "$log")
    if [ "$status" -eq 0 ] && [[ $summary == "100% tests passed, 0 tests failed out of "* ]]; then
        pass "$what: ${summary#100% tests passed, 0 tests failed out of } tests, none failed${skipped_tests:+; did not run: $skipped_tests}"
    else
        fail "$what (exit $status): ${summary:-no summary}${failed_tests:+; failed: $failed_tests}"
    fi
    took "$what" "$started"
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

if [ "$run_wine" = 1 ]; then
    start_wine
fi
run_ctest "$build_dir"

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

# The artifact, from the same build directory; Brenvik.exe on the screen below is its stripped one.
dist=$qt_build_dir/dist
if zip=$(BRENVIK_WINDOWS_BUILD_DIR=$qt_build_dir BRENVIK_DIST_DIR=$dist \
    bash scripts/package-windows.sh | tail -n1) && [ -f "$zip" ]; then
    rm -rf "$work/unpacked"
    mkdir "$work/unpacked"
    (cd "$work/unpacked" && cmake -E tar xf "$zip")
    contents=$(cd "$work/unpacked" && find . -type f | sort | tr '\n' ' ')
    # brenvik-VERSION-windows-x64, VERSION as cmake/version.cmake made it.
    version=$(sed -n 's/^BRENVIK_VERSION:INTERNAL=//p' "$qt_build_dir/CMakeCache.txt")
    package=brenvik-$version-windows-x64
    expected=
    for file in Brenvik.exe LICENSE.txt QT-LICENSE-NOTICE.txt README.txt brenvik-cli.exe \
        brenvik-devices.exe licenses/GPL-3.0.txt licenses/LGPL-3.0.txt \
        licenses/mingw-w64-copyright.txt licenses/qtbase-copyright.txt; do
        expected+="./$package/$file "
    done
    if [ "$contents" = "$expected" ]; then
        pass "artifact ${zip##*/}: $(du -h "$zip" | cut -f1), $contents"
    else
        fail "artifact ${zip##*/}: holds $contents"
    fi
else
    fail "artifact: scripts/package-windows.sh"
    finish
fi
unpacked=$work/unpacked/$package

run_ctest "$qt_build_dir"

if [ "$run_wine" != 1 ]; then
    finish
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

finish
