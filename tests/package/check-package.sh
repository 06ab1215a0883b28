#!/usr/bin/env bash
# Makes the Debian packages of BUILD_DIR with cpack and checks them: their version (the build's,
# cmake/version.cmake: 0.3.0+g<commit> from a git checkout) in their names, their control files,
# the changelog and brenvik-cli --version; what the PC's package holds (and that the reference
# device's programs are not in it), its copyright file, its dependencies, lintian without
# errors. With --install (as root, on a machine where Brenvik is not installed otherwise) it also
# installs the PC's package with apt-get, runs brenvik-cli and the window from the installed
# paths, checks that the installed fontconfig file maps the window's font, and removes the package
# again.
set -euo pipefail

usage() { echo "usage: check-package.sh BUILD_DIR [--install]" >&2; exit 64; }
[[ $# -ge 1 ]] || usage
build=$(realpath -e "$1")
install=0
[[ ${2:-} != --install ]] || install=1

failures=0
log() { echo "check-package: $*" >&2; }
fail() {
    log "FAIL: $*"
    failures=$((failures + 1))
}

(cd "$build" && rm -f ./*.deb && cpack -G DEB >cpack.log 2>&1) || {
    cat "$build/cpack.log" >&2
    log "cpack failed"
    exit 1
}
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
version=$(cache_value BRENVIK_VERSION)
project_version=$(cache_value CMAKE_PROJECT_VERSION)
source_dir=$(cache_value CMAKE_HOME_DIRECTORY)
# From git: the project's version, +g and the commit; from a tarball: the project's version.
if [[ -e $source_dir/.git ]] && command -v git >/dev/null; then
    pattern="^${project_version//./\\.}\\+g[0-9a-f]{7,}\$"
    [[ $version =~ $pattern ]] ||
        fail "version '$version' of a git checkout is not $project_version+g<commit>"
    head=$(git -c safe.directory='*' -C "$source_dir" rev-parse --short=7 HEAD 2>/dev/null || true)
    # Not a failure: a build keeps the commit of its last configure.
    [[ ${version#*+g} == "$head"* ]] ||
        log "note: the build is of commit ${version#*+g}, the checkout at ${head:-?} (cmake reconfigures to follow)"
else
    [[ $version == "$project_version" ]] || fail "version '$version' without git is not $project_version"
fi
cli_version=$("$build/cli/brenvik-cli" --version) || fail "brenvik-cli --version failed"
[[ $cli_version == "brenvik-cli $version" ]] || fail "brenvik-cli --version: '$cli_version', not $version"

pc=$build/brenvik_${version}_amd64.deb
device=$build/brenvik-refdev_${version}_amd64.deb
for package in "$pc" "$device"; do
    [[ -f $package ]] || { log "no package $package (made: $(cd "$build" && echo ./*.deb))"; exit 1; }
    package_version=$(dpkg-deb -f "$package" Version)
    [[ $package_version == "$version" ]] || fail "$(basename "$package") has Version: $package_version"
    # The first line of the changelog: "brenvik (VERSION) unstable; urgency=medium".
    doc=$(dpkg-deb -f "$package" Package)
    changelog=$(dpkg-deb --fsys-tarfile "$package" |
        tar -xO "./usr/share/doc/$doc/changelog.gz" | gzip -dc)
    [[ ${changelog%%$'\n'*} == "brenvik ($version) "* ]] ||
        fail "$(basename "$package")'s changelog starts '${changelog%%$'\n'*}'"
    # Machine-readable (DEP-5), the project under the Apache License 2.0.
    copyright=$(dpkg-deb --fsys-tarfile "$package" | tar -xO "./usr/share/doc/$doc/copyright")
    [[ ${copyright%%$'\n'*} == "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ]] ||
        fail "$(basename "$package")'s copyright file is not machine-readable: '${copyright%%$'\n'*}'"
    for line in "Files: *" "License: Apache-2.0"; do
        grep -qxF "$line" <<<"$copyright" || fail "$(basename "$package")'s copyright lacks '$line'"
    done
done

contents=$(dpkg-deb -c "$pc" | awk '{ print $6 }' | sed 's|^\./|/|')
for file in /usr/bin/Brenvik /usr/bin/brenvik-cli /usr/bin/brenvik-devices \
    /usr/lib/udev/rules.d/70-brenvik.rules \
    /usr/share/fontconfig/conf.avail/65-brenvik-fonts.conf /etc/fonts/conf.d/65-brenvik-fonts.conf \
    /usr/share/applications/brenvik.desktop /usr/share/icons/hicolor/128x128/apps/brenvik.png \
    /usr/share/man/man1/brenvik-cli.1.gz /usr/share/doc/brenvik/README.md \
    /usr/share/doc/brenvik/copyright; do
    grep -qxF "$file" <<<"$contents" || fail "$file is not in $(basename "$pc")"
done
# Read whole before grep -q looks: with pipefail, grep leaving early kills dpkg-deb by SIGPIPE.
device_contents=$(dpkg-deb -c "$device")
for file in brenvik-refdev brenvik-gadget.sh; do
    ! grep -q "/$file\$" <<<"$contents" || fail "the device program $file is in $(basename "$pc")"
    grep -q "/usr/bin/$file\$" <<<"$device_contents" || fail "$file is not in $(basename "$device")"
done
link=$(dpkg-deb -c "$pc" | awk '$6 == "./etc/fonts/conf.d/65-brenvik-fonts.conf" { print $8 }')
[[ $link == /usr/share/fontconfig/conf.avail/65-brenvik-fonts.conf ]] ||
    fail "the conf.d link points at '$link'"
depends=$(dpkg-deb -f "$pc" Depends)
for library in libqt5widgets5 libqt5charts5 libusb-1.0-0 libc6; do
    grep -q "$library" <<<"$depends" || fail "Depends lacks $library: $depends"
done
log "$(basename "$pc"): $(grep -vc '/$' <<<"$contents") files; Depends: $depends"

if command -v lintian >/dev/null; then
    # Root runs lintian too, with a complaint about it on standard error.
    lintian_out=$(lintian "$pc" 2>/dev/null || true)
    ! grep -q '^E:' <<<"$lintian_out" || fail "lintian errors: $lintian_out"
    log "lintian: ${lintian_out:-no tags}"
else
    fail "lintian is not installed (Debian package lintian)"
fi

if ((install)); then
    [[ $EUID -eq 0 ]] || { log "--install needs root"; exit 1; }
    if dpkg-query -W -f='${Status}' brenvik 2>/dev/null | grep -q 'ok installed'; then
        log "brenvik is installed on this machine already; not touching it"
        exit 1
    fi
    # Installs from a copy in the root's reach: apt's sandbox user may not read the build folder.
    staged=$(mktemp -d /tmp/brenvik-package.XXXXXX)
    cleanup() {
        DEBIAN_FRONTEND=noninteractive apt-get purge -y brenvik >/dev/null 2>&1 || true
        rm -rf "$staged"
    }
    trap cleanup EXIT
    cp "$pc" "$staged/"
    chmod -R a+rX "$staged"
    before=$(fc-match -f '%{family[0]}' '微软雅黑' 2>/dev/null || true)
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
        "$staged/$(basename "$pc")" >"$staged/apt.log" 2>&1 || {
        cat "$staged/apt.log" >&2
        log "apt-get install failed"
        exit 1
    }

    # No device on the native backend: the message with the class GUID, status 2.
    set +e
    err=$(env -u BRENVIK_USB_BACKEND /usr/bin/brenvik-cli --list 2>&1 >/dev/null)
    rc=$?
    set -e
    [[ $rc == 2 && $err == *"no device of the class {12345678-ABCD-1234-ABCD-FEDCBA987654}"* ]] ||
        fail "installed brenvik-cli --list on no device: status $rc, '$err'"
    installed_version=$(dpkg-query -W -f='${Version}' brenvik)
    [[ $installed_version == "$version" ]] || fail "installed brenvik is version $installed_version"
    [[ $(/usr/bin/brenvik-cli --version) == "brenvik-cli $version" ]] ||
        fail "installed brenvik-cli --version: '$(/usr/bin/brenvik-cli --version)'"
    # tool.version of the results, in JSON and CSV.
    BRENVIK_USB_BACKEND=simulated BRENVIK_SIM_TIMING=none /usr/bin/brenvik-cli --exchanges 10 \
        --format json >"$staged/run.json" || fail "installed brenvik-cli --format json"
    tool=$(python3 -c 'import json, sys; t = json.load(open(sys.argv[1]))["tool"]; print(t["name"], t["version"])' \
        "$staged/run.json" 2>&1) || true
    [[ $tool == "brenvik-cli $version" ]] || fail "installed brenvik-cli's JSON tool: '$tool'"
    BRENVIK_USB_BACKEND=simulated BRENVIK_SIM_TIMING=none /usr/bin/brenvik-cli --exchanges 10 \
        --format csv >"$staged/run.csv" || fail "installed brenvik-cli --format csv"
    tool=$(python3 -c 'import csv, sys; r = next(csv.DictReader(open(sys.argv[1]))); print(r["tool.name"], r["tool.version"])' \
        "$staged/run.csv" 2>&1) || true
    [[ $tool == "brenvik-cli $version" ]] || fail "installed brenvik-cli's CSV tool: '$tool'"
    listed=$(BRENVIK_USB_BACKEND=simulated /usr/bin/brenvik-cli --list) ||
        fail "installed brenvik-cli --list on the simulated device failed"
    [[ $listed == *$'\thigh\t0x81\t0x01' ]] || fail "installed brenvik-cli --list: '$listed'"
    BRENVIK_USB_BACKEND=simulated BRENVIK_SIM_TIMING=none /usr/bin/brenvik-cli --sweep \
        --exchanges 50 --plot "$staged/sweep.png" >/dev/null || fail "installed brenvik-cli --plot"
    [[ -s $staged/sweep.png ]] || fail "installed brenvik-cli wrote no chart"

    # The window from its installed path, without a display: still running after 5 s is started.
    set +e
    err=$(BRENVIK_USB_BACKEND=simulated QT_QPA_PLATFORM=offscreen timeout 5 /usr/bin/Brenvik 2>&1)
    rc=$?
    set -e
    [[ $rc == 124 ]] || fail "installed Brenvik ended with status $rc before 5 s: $err"

    after=$(fc-match -f '%{family[0]}' '微软雅黑')
    [[ $after == "WenQuanYi Micro Hei" || $after == "Noto Sans CJK SC" ]] ||
        fail "with the package installed, fc-match 微软雅黑 gives '$after'"
    log "installed: brenvik-cli and Brenvik ran from /usr/bin; fc-match 微软雅黑: '$before' before, '$after' with the package"
    cleanup
    trap - EXIT
    [[ ! -e /usr/bin/brenvik-cli && ! -e /etc/fonts/conf.d/65-brenvik-fonts.conf ]] ||
        fail "files left after removing the package"
fi

if ((failures)); then
    log "$failures check(s) failed"
    exit 1
fi
log "all checks passed"
