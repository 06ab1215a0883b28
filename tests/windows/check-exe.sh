#!/usr/bin/env bash
# What a cross-built Windows program holds, read with mingw-w64's binutils (no wine needed):
#
#   check-exe.sh OBJDUMP WINDRES EXE CHECK...
#
#   usb-imports     it imports SETUPAPI.DLL and WINUSB.DLL (it has the native backend)
#   system-imports  it imports only DLLs that every Windows has: no Qt, libstdc++, libgcc or
#                   libwinpthread DLL (static Qt and a static runtime)
#   resources       Brenvik.exe's icon IDI_ICON1 (one 128x128 32 bpp image) and its version block,
#                   which must say BRENVIK_EXPECTED_VERSION (0.3.0 or 0.3.0+gHASH) and numbers 0,3,0,0
#
# Prints one PASS or FAIL line per check; exits 1 when any failed, 64 on a usage error.
set -euo pipefail

if [ "$#" -lt 4 ]; then
    echo "usage: check-exe.sh OBJDUMP WINDRES EXE usb-imports|system-imports|resources..." >&2
    exit 64
fi
objdump=$1 windres=$2 exe=$3
shift 3
name=${exe##*/}
version=${BRENVIK_EXPECTED_VERSION:-}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failed=0
pass() {
    echo "PASS: $*"
}
fail() {
    echo "FAIL: $*"
    failed=$((failed + 1))
}

imports_of() { # EXE: the DLLs it imports, one a line
    "$objdump" -p "$1" | sed -n 's/^[[:space:]]*DLL Name: //p'
}

check_usb_imports() {
    local dll
    imports_of "$exe" >"$work/imports"
    echo "imports of $name: $(tr '\n' ' ' <"$work/imports")"
    for dll in SETUPAPI WINUSB; do
        if grep -qix "$dll.dll" "$work/imports"; then
            pass "$name imports $dll.DLL"
        else
            fail "$name imports $dll.DLL"
        fi
    done
}

system_dlls='kernel32|msvcrt|ucrtbase|api-ms-win-[a-z0-9-]+|ntdll|advapi32|user32|gdi32|shell32'
system_dlls+='|ole32|oleaut32|comdlg32|imm32|winmm|ws2_32|uxtheme|dwmapi|version|netapi32'
system_dlls+='|userenv|wtsapi32|mpr|winspool|shlwapi|setupapi|winusb'
check_system_imports() {
    local foreign
    imports_of "$exe" >"$work/imports"
    foreign=$(grep -viE "^($system_dlls)\.dll$" "$work/imports" | tr '\n' ' ' || true)
    if [ -s "$work/imports" ] && [ -z "$foreign" ]; then
        pass "$name imports only system DLLs"
    else
        fail "$name imports only system DLLs; also imports: ${foreign:-nothing at all}"
    fi
}

check_resources() {
    if ! "$windres" -J coff -i "$exe" -O rc -o "$work/resources.rc" ||
        ! "$windres" -J coff -i "$exe" -O res -o "$work/resources.res"; then
        fail "$name: resources ($windres read none)"
        return
    fi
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
        "VALUE \"FileVersion\", \"$version\""
        'VALUE "InternalName", ""'
        'VALUE "LegalCopyright", ""'
        'VALUE "LegalTrademarks", ""'
        'VALUE "OriginalFilename", "Brenvik.exe"'
        'VALUE "ProductName", "Brenvik"'
        "VALUE \"ProductVersion\", \"$version\""
        'VALUE "Translation", 0x409, 1200'
    )
    local missing_lines=() line
    for line in "${expected_lines[@]}"; do
        grep -qxF "$line" <(sed 's/^[[:space:]]*//' "$work/resources.rc") || missing_lines+=("$line")
    done
    if [ "${#missing_lines[@]}" -eq 0 ]; then
        pass "$name: version strings 040904B0, Translation 0x0409/1200, Brenvik $version, Brenvik.exe"
    else
        fail "$name: version strings; missing: $(printf '[%s] ' "${missing_lines[@]}")"
    fi
    # VS_FIXEDFILEINFO: signature FEEF04BD, structure 1.0, then file and product version 0,3,0,0
    # (each a little-endian MS word 0x00000003, minor 3 | major 0 << 16, then an LS word 0).
    local fixed
    fixed=$(od -An -v -tx1 "$work/resources.res" | tr -s ' \n' ' ' |
        grep -o 'bd 04 ef fe\( [0-9a-f][0-9a-f]\)\{20\}' | head -n1 || true)
    if [ "$fixed" = "bd 04 ef fe 00 00 01 00 03 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00" ]; then
        pass "$name: FILEVERSION and PRODUCTVERSION 0,3,0,0"
    else
        fail "$name: FILEVERSION and PRODUCTVERSION 0,3,0,0 (fixed info: ${fixed:-not found})"
    fi
}

if [ ! -f "$exe" ]; then
    echo "FAIL: $exe: no such file"
    exit 1
fi
for check in "$@"; do
    case $check in
    usb-imports) check_usb_imports ;;
    system-imports) check_system_imports ;;
    resources) check_resources ;;
    *)
        echo "check-exe.sh: unknown check $check (usb-imports, system-imports, resources)" >&2
        exit 64
        ;;
    esac
done
if [ "$failed" -gt 0 ]; then
    exit 1
fi
