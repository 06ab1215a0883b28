#!/usr/bin/env bash
# Makes Brenvik for 64-bit Windows, from Linux: a folder and a zip with Brenvik.exe (the window),
# brenvik-cli.exe and brenvik-devices.exe, README.txt, Brenvik's LICENSE.txt, and the notice that
# the static Qt's LGPL-3.0 asks for (QT-LICENSE-NOTICE.txt: where Qt's source is, how to relink)
# with the licence texts and notices of what is linked in (licenses\). Qt and the mingw-w64
# runtime are linked in statically, so the programs run on a Windows without Qt, from any folder.
#
#   scripts/package-windows.sh  ->  dist/brenvik-VERSION-windows-x64/ and its .zip
#
# VERSION is the build's (cmake/version.cmake): 0.3.0+g<commit> from a git checkout. The last
# line of standard output is the zip's path.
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
# Where the build puts each program.
programs=(app/Brenvik.exe cli/brenvik-cli.exe tools/devices/brenvik-devices.exe)
# packaging/windows/qtbase-copyright.txt is Debian's copyright file of this version of Qt's
# source (/usr/share/doc/libqt5core5a/copyright of the same version).
qt_copyright_version=5.15.8+dfsg-11+deb12u3
# The runtime that the programs link statically: its package's copyright file goes in.
mingw_copyright=/usr/share/doc/mingw-w64-x86-64-dev/copyright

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

version=$(sed -n 's/^BRENVIK_VERSION:INTERNAL=//p' "$build_dir/CMakeCache.txt")
[ -n "$version" ] || { echo "package-windows: no BRENVIK_VERSION in $build_dir/CMakeCache.txt" >&2; exit 1; }
if [[ $version == *+g* ]]; then
    commit="git commit ${version##*+g}"
else
    commit="a source tree without git"
fi
# What scripts/build-qt-mingw.sh built: "source: PACKAGE VERSION" and "options: ...".
stamp=$qt_prefix/brenvik-qt-mingw.stamp
read -r qt_package qt_debian_version < <(sed -n 's/^source: //p' "$stamp") || true
qt_options=$(sed -n 's/^options: //p' "$stamp")
if [ -z "${qt_debian_version:-}" ] || [ -z "$qt_options" ]; then
    echo "package-windows: $stamp does not name the Qt source and options" >&2
    exit 1
fi
if [ "$qt_debian_version" != "$qt_copyright_version" ]; then
    echo "package-windows: warning: Qt is $qt_package $qt_debian_version, but" \
        "packaging/windows/qtbase-copyright.txt is of $qt_copyright_version; update it from" \
        "that version's debian/copyright" >&2
fi
for file in /usr/share/common-licenses/LGPL-3 /usr/share/common-licenses/GPL-3 "$mingw_copyright"; do
    [ -f "$file" ] || { echo "package-windows: $file is missing" >&2; exit 1; }
done

name=brenvik-$version-windows-x64
folder=$dist_dir/$name
rm -rf "$folder" "$folder.zip"
mkdir -p "$folder/licenses"
for program in "${programs[@]}"; do
    # Symbols make up most of a static Qt program; the build keeps its own copy with them.
    "$triplet-strip" -o "$folder/${program##*/}" "$build_dir/$program"
done
# Text files for Windows: CR LF, for Notepad. In Brenvik's own (fill), the placeholders @NAME@
# get this build's values.
replacement() { printf '%s' "$1" | sed 's/[&|\\]/\\&/g'; }
text() { # SOURCE TARGET [fill]
    local fill=()
    if [ "${3:-}" = fill ]; then
        fill=(-e "s|@BRENVIK_VERSION@|$(replacement "$version")|g"
            -e "s|@BRENVIK_COMMIT@|$(replacement "$commit")|g"
            -e "s|@QT_PACKAGE@|$(replacement "$qt_package")|g"
            -e "s|@QT_DEBIAN_VERSION@|$(replacement "$qt_debian_version")|g"
            -e "s|@QT_CONFIGURE_OPTIONS@|$(replacement "$qt_options")|g")
    fi
    sed "${fill[@]}" -e 's/$/\r/' "$1" >"$folder/$2"
    if [ "${3:-}" = fill ] && grep -q '@[A-Z_]*@' "$folder/$2"; then
        echo "package-windows: $2 keeps a placeholder: $(grep -o '@[A-Z_]*@' "$folder/$2" | head -n1)" >&2
        exit 1
    fi
}
text packaging/windows/README.txt README.txt fill
text packaging/windows/QT-LICENSE-NOTICE.txt QT-LICENSE-NOTICE.txt fill
text LICENSE LICENSE.txt
text /usr/share/common-licenses/LGPL-3 licenses/LGPL-3.0.txt
text /usr/share/common-licenses/GPL-3 licenses/GPL-3.0.txt
text packaging/windows/qtbase-copyright.txt licenses/qtbase-copyright.txt
text "$mingw_copyright" licenses/mingw-w64-copyright.txt
(cd "$dist_dir" && cmake -E tar cf "$name.zip" --format=zip "$name")
ls -lR "$folder" "$folder.zip" >&2
echo "$root/$folder.zip"
