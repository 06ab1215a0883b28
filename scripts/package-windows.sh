#!/usr/bin/env bash
# Makes Brenvik for 64-bit Windows, from Linux: a folder and a zip with Brenvik.exe (the window),
# brenvik-cli.exe and brenvik-devices.exe. Qt and the mingw-w64 runtime are linked in statically,
# so the programs run on a Windows without Qt, from any folder.
#
#   scripts/package-windows.sh        ->  dist/brenvik-windows-x64/ and dist/brenvik-windows-x64.zip
#
# Installs what is missing with apt-get (through sudo when not root) and builds the static Qt
# once, into its cache (scripts/build-qt-mingw.sh); later runs reuse it.
#   BRENVIK_WINDOWS_BUILD_DIR  build directory (default: build-windows)
#   BRENVIK_DIST_DIR           where the folder and the zip go (default: dist)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
build_dir=${BRENVIK_WINDOWS_BUILD_DIR:-build-windows}
dist_dir=${BRENVIK_DIST_DIR:-dist}
triplet=x86_64-w64-mingw32
name=brenvik-windows-x64
# Where the build puts each program.
programs=(app/Brenvik.exe cli/brenvik-cli.exe tools/devices/brenvik-devices.exe)

packages=(cmake ninja-build g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 googletest)
missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done
if [ ${#missing[@]} -gt 0 ]; then
    as_root=()
    if [ "$(id -u)" -ne 0 ]; then
        as_root=(sudo)
    fi
    "${as_root[@]}" apt-get update -q
    DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -q --no-install-recommends \
        "${missing[@]}"
fi

qt_prefix=$(bash scripts/build-qt-mingw.sh | tail -n1)
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
    -DBRENVIK_QT_MINGW_PREFIX="$qt_prefix" -DCMAKE_BUILD_TYPE=Release
cmake --build "$build_dir" --target Brenvik brenvik-cli brenvik-devices

folder=$dist_dir/$name
rm -rf "$folder" "$folder.zip"
mkdir -p "$folder"
for program in "${programs[@]}"; do
    # Symbols make up most of a static Qt program; the build keeps its own copy with them.
    "$triplet-strip" -o "$folder/${program##*/}" "$build_dir/$program"
done
# Windows Notepad wants CR LF.
sed 's/$/\r/' packaging/windows/README.txt >"$folder/README.txt"
(cd "$dist_dir" && cmake -E tar cf "$name.zip" --format=zip "$name")
ls -l "$folder" "$folder.zip" >&2
echo "$root/$folder.zip"
