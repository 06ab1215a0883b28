#!/usr/bin/env bash
# Builds a static Qt 5 for 64-bit Windows with Debian's mingw-w64 (posix thread variant) from
# Debian's own qtbase source package: QtCore, QtGui, QtWidgets, QtTest, the Windows platform
# plugin and what they need. The prefix lives in a cache folder outside the checkout, one per Qt
# version and set of configure options; a finished one (its stamp is written last) is reused as it
# is. Standard output gets the prefix alone, as the last line; the log goes to standard error.
#
#   prefix=$(scripts/build-qt-mingw.sh)
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#       -DBRENVIK_QT_MINGW_PREFIX="$prefix"
#
#   BRENVIK_QT_MINGW_CACHE  folder of the prefixes (default: /var/cache/brenvik-qt-mingw as root,
#                           else ${XDG_CACHE_HOME:-$HOME/.cache}/brenvik-qt-mingw)
#   BRENVIK_QT_MINGW_JOBS   parallel jobs (default: nproc, which follows taskset)
#
# Installs its tools with apt-get (through sudo when not root). The source comes from
# `apt-get source` through a private apt configuration whose deb-src entries are copied from the
# system's entries for Debian's archive, so the system's apt setup and lists stay as they are.
set -euo pipefail

# Standard output is for the prefix only.
exec 3>&1 1>&2

qt_version=5.15.8
source_package=qtbase-opensource-src
triplet=x86_64-w64-mingw32
jobs=${BRENVIK_QT_MINGW_JOBS:-$(nproc)}

log() { echo "build-qt-mingw: $*"; }
die() {
    log "$*"
    exit 1
}

# Everything that decides what gets built, and so the cache key. The install prefix and the
# compiler folder are left out: both follow from the key.
options=(
    -platform linux-g++ -xplatform win32-g++
    -static -release -opensource -confirm-license
    -make libs -nomake examples -nomake tests
    -no-opengl -no-dbus -no-icu -no-vulkan -no-direct2d -no-directwrite
    -no-feature-sql -no-feature-network -no-feature-xml -no-feature-concurrent -no-feature-printer
    # Debian's source drops src/3rdparty/wintab (its licence forbids changes), which tablets need.
    -no-feature-tabletevent
    -qt-zlib -qt-libpng -qt-libjpeg -qt-pcre -qt-freetype -qt-harfbuzz
)
# Raise when the build steps change what ends up in the prefix.
recipe=1

if [ -n "${BRENVIK_QT_MINGW_CACHE:-}" ]; then
    cache=$BRENVIK_QT_MINGW_CACHE
elif [ "$(id -u)" -eq 0 ]; then
    cache=/var/cache/brenvik-qt-mingw
else
    cache=${XDG_CACHE_HOME:-$HOME/.cache}/brenvik-qt-mingw
fi
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
hash=$(printf '%s\n' "recipe $recipe" "${options[@]}" | sha256sum | cut -c1-12)
prefix=$cache/$qt_version-$hash
stamp=$prefix/brenvik-qt-mingw.stamp

reuse() {
    log "using $prefix ($(sed -n 's/^source: //p' "$stamp"))"
    echo "$prefix" >&3
    exit 0
}
if [ -f "$stamp" ]; then
    reuse
fi

# A second build of the same key waits for the first and then reuses its prefix.
exec 9>"$prefix.lock"
flock 9
if [ -f "$stamp" ]; then
    reuse
fi
started=$SECONDS
step() { log "[$((SECONDS - started)) s] $*"; }

# --- tools -----------------------------------------------------------------------------------
as_root=()
if [ "$(id -u)" -ne 0 ]; then
    as_root=(sudo)
fi
packages=(
    g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
    g++ make perl dpkg-dev xz-utils
)
missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done
if [ ${#missing[@]} -gt 0 ]; then
    step "installing ${missing[*]}"
    "${as_root[@]}" apt-get update -q
    DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -q --no-install-recommends \
        "${missing[@]}"
fi

work=$prefix.build
rm -rf "$work" "$prefix"
mkdir -p "$work/apt/sources.list.d" "$work/apt/lists/partial" "$work/apt/cache" "$work/src"

# --- source ----------------------------------------------------------------------------------
# The system entries whose Release file says Origin: Debian; apt knows the origin only once
# their lists are downloaded.
debian_entries() {
    # shellcheck disable=SC2016 # apt expands these fields, not the shell.
    apt-get indextargets --format '$(ORIGIN)|$(TARGET_OF)|$(SOURCESENTRY)' |
        awk -F'|' '$1 == "Debian" && $2 == "deb" { print $3 }' | sort -u
}
entries=$(debian_entries)
if [ -z "$entries" ]; then
    "${as_root[@]}" apt-get update -q
    entries=$(debian_entries)
fi
[ -n "$entries" ] || die "no apt source of Debian's archive is configured"

# Each entry is FILE:N, N counting stanzas in a deb822 .sources file and lines in a .list file.
# The copies keep every other field (Signed-By above all).
for entry in $entries; do
    file=${entry%:*}
    n=${entry##*:}
    case $file in
    *.sources)
        awk -v want="$n" '
            function flush() {
                if (has_field && ++count == want) printf "%s\n", block
                block = ""
                has_field = 0
            }
            /^[[:space:]]*$/ { flush(); next }
            /^#/ { next }
            tolower($0) ~ /^types:/ { $0 = "Types: deb-src" }
            { block = block $0 "\n"; has_field = 1 }
            END { flush() }
        ' "$file" >>"$work/apt/sources.list.d/debian-src.sources"
        ;;
    *)
        sed -n "${n}s/^[[:space:]]*deb[[:space:]]/deb-src /p" "$file" \
            >>"$work/apt/sources.list.d/debian-src.list"
        ;;
    esac
done
log "deb-src entries (from $(echo "$entries" | tr '\n' ' '))"
cat "$work/apt/sources.list.d/"*

apt_private=(
    -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$work/apt/sources.list.d"
    -o Dir::State::Lists="$work/apt/lists" -o Dir::Cache="$work/apt/cache"
)
step "fetching the source index"
apt-get "${apt_private[@]}" update -q
# apt downloads as _apt when run as root.
if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then
    chown _apt "$work/src"
fi
step "fetching $source_package with apt-get source"
(cd "$work/src" && apt-get "${apt_private[@]}" source -q "$source_package")
dsc=$(echo "$work/src/${source_package}_"*.dsc)
debian_version=$(sed -n 's/^Version: //p' "$dsc")
upstream=${debian_version#*:}
upstream=${upstream%-*}
# Debian repacks as 5.15.8+dfsg; a new upstream version needs a new qt_version (a new key).
[ "${upstream%%+*}" = "$qt_version" ] ||
    die "apt offers $source_package $debian_version, this script builds $qt_version"
src=$work/src/$source_package-$upstream
[ -x "$src/configure" ] || die "no $src/configure after apt-get source"

# --- compilers -------------------------------------------------------------------------------
# Qt's mkspec calls ${CROSS_COMPILE}gcc and so on; the unsuffixed Debian names follow whichever
# thread variant update-alternatives picked, so this folder names the posix variant explicitly.
# It stays in the prefix: the installed qmake refers to it.
toolchain=$prefix/mingw-posix
mkdir -p "$toolchain"
for tool in /usr/bin/"$triplet"-*; do
    name=${tool##*/}
    case $name in
    *-posix) ln -s "$tool" "$toolchain/${name%-posix}" ;;
    *-win32) ;;
    *) [ -e "$tool-posix" ] || ln -s "$tool" "$toolchain/$name" ;;
    esac
done
for name in gcc g++ windres ar ranlib strip objcopy nm; do
    [ -x "$toolchain/$triplet-$name" ] || die "no $triplet-$name among /usr/bin/$triplet-*"
done
"$toolchain/$triplet-g++" --version | head -n1

# --- build -----------------------------------------------------------------------------------
build_log=$work/build.log
failed() {
    tail -n 60 "$build_log"
    die "$1 failed after $((SECONDS - started)) s; full log: $build_log"
}
mkdir "$work/obj"
cd "$work/obj"
step "configuring (log: $build_log)"
# configure builds qmake itself with make, which takes its job count from MAKEFLAGS.
MAKEFLAGS=-j$jobs "$src/configure" -prefix "$prefix" \
    -device-option CROSS_COMPILE="$toolchain/$triplet-" "${options[@]}" >"$build_log" 2>&1 ||
    failed configure
cat config.summary
step "building with $jobs jobs"
make -j"$jobs" >>"$build_log" 2>&1 || failed make
step "installing"
make -j"$jobs" install >>"$build_log" 2>&1 || failed "make install"

cd /
rm -rf "$work"
printf 'source: %s %s\noptions: %s\n' "$source_package" "$debian_version" "${options[*]}" \
    >"$stamp.new"
mv "$stamp.new" "$stamp"
step "done"
echo "$prefix" >&3
