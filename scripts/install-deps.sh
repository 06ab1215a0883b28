#!/usr/bin/env bash
# Installs what building and running Brenvik need on Debian or Ubuntu; with --tests also what
# the end-to-end tests and the package checks need (QEMU, busybox, the kernel module tools,
# dpkg-dev and lintian). As a normal user it says so and installs through sudo.
set -euo pipefail

packages=(
    cmake ninja-build g++ pkg-config
    qtbase5-dev qtbase5-dev-tools
    libqt5charts5-dev libqt5svg5-dev
    libusb-1.0-0-dev
    libgtest-dev libgmock-dev
    fontconfig fonts-wqy-microhei
    clang libclang-rt-dev
    python3
)
if [ "${1:-}" = "--tests" ]; then
    packages+=(qemu-system-x86 busybox-static kmod cpio xz-utils binutils dpkg-dev file lintian)
fi

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done
if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

as_root=()
if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
        echo "install-deps.sh: missing packages: ${missing[*]}; install them as root" \
            "(apt-get install ${missing[*]}), or install sudo" >&2
        exit 1
    fi
    echo "install-deps.sh: installing ${missing[*]} with apt-get through sudo" \
        "(it may ask for your password)" >&2
    as_root=(sudo)
fi
"${as_root[@]}" apt-get update
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
