#!/bin/bash
# End-to-end run on a real kernel USB stack: boots Debian's kernel under QEMU (TCG) with a small
# busybox initramfs, loads dummy_hcd and the gadget modules, chroots into this machine's root file
# system (9p, read-only) and runs scenarios.sh there, so the binaries of BUILD_DIR run unchanged.
set -euo pipefail

usage() {
    cat <<'EOF'
Usage: run-e2e.sh BUILD_DIR [SCENARIO...]

Runs the e2e scenarios (the default ones, or the ones and groups named, e.g. "usbip") against the
binaries in BUILD_DIR and exits 0 only when every scenario passed.

Environment:
  BRENVIK_E2E_CACHE           prepared kernels  (default: /var/cache/brenvik-e2e as root,
                              else ~/.cache/brenvik-e2e)
  BRENVIK_E2E_TIMEOUT         seconds for the whole guest run                    (default: 840)
  BRENVIK_E2E_CPUS            virtual CPUs of the guest (bench_queue wants 2)    (default: 1)
  BRENVIK_E2E_KERNEL_PACKAGE  Debian kernel package                (default: linux-image-amd64)
  BRENVIK_E2E_VERBOSE         1: show kernel messages on the console too          (default: 0)
EOF
}

E2E_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
readonly E2E_DIR
readonly GUEST_INIT=$E2E_DIR/guest-init.sh
readonly SCENARIOS=$E2E_DIR/scenarios.sh
readonly KERNEL_PACKAGE=${BRENVIK_E2E_KERNEL_PACKAGE:-linux-image-amd64}
readonly RUN_TIMEOUT=${BRENVIK_E2E_TIMEOUT:-840}
readonly VERBOSE=${BRENVIK_E2E_VERBOSE:-0}
readonly CPUS=${BRENVIK_E2E_CPUS:-1}
if [[ $EUID -eq 0 ]]; then
    readonly CACHE_DIR=${BRENVIK_E2E_CACHE:-/var/cache/brenvik-e2e}
else
    readonly CACHE_DIR=${BRENVIK_E2E_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/brenvik-e2e}
fi
# Loaded by the guest's init before it chroots; the others later, by the scenarios that need
# them (dummy_hcd with each scenario's parameters; vhci-hcd and cdc_acm for scripted devices).
readonly BOOT_MODULES=(virtio_pci 9pnet_virtio 9p configfs libcomposite usb_f_fs)
readonly CHROOT_MODULES=(dummy_hcd vhci-hcd cdc_acm usb_f_ss_lb)
readonly REQUIRED_BINARIES=(brenvik-refdev minimal_libusb_loop minimal_libusb_async_loop
    os_descriptor_probe)
# Step time-outs, in seconds.
readonly APT_TIMEOUT=600
readonly STEP_TIMEOUT=300

# depmod and modprobe live in /usr/sbin (and /sbin), which a normal user's PATH often lacks.
PATH=$PATH:/usr/sbin:/sbin

log() { echo "run-e2e: $*" >&2; }

die() {
    log "$*"
    exit 1
}

need_packages() {
    local missing=()
    command -v qemu-system-x86_64 >/dev/null || missing+=(qemu-system-x86)
    { command -v depmod && command -v modprobe; } >/dev/null || missing+=(kmod)
    command -v cpio >/dev/null || missing+=(cpio)
    command -v xz >/dev/null || missing+=(xz-utils)
    command -v readelf >/dev/null || missing+=(binutils)
    # The plain busybox package is linked dynamically and useless in the initramfs.
    dpkg-query -W -f='${Status}' busybox-static 2>/dev/null | grep -q 'ok installed' ||
        missing+=(busybox-static)
    [[ ${#missing[@]} -eq 0 ]] && return 0
    [[ $EUID -eq 0 ]] ||
        die "missing packages: ${missing[*]} (sudo apt-get install ${missing[*]}, or scripts/install-deps.sh --tests)"
    log "installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    if ! timeout "$APT_TIMEOUT" apt-get install -y --no-install-recommends "${missing[@]}" >&2; then
        timeout "$APT_TIMEOUT" apt-get update >&2
        timeout "$APT_TIMEOUT" apt-get install -y --no-install-recommends "${missing[@]}" >&2
    fi
}

# Prints the concrete kernel image package behind KERNEL_PACKAGE, a space and its version.
resolve_kernel_package() {
    local package version attempt
    for attempt in cached updated; do
        if [[ $KERNEL_PACKAGE =~ ^linux-image-[0-9] ]]; then
            package=$KERNEL_PACKAGE
        else
            package=$(apt-cache depends "$KERNEL_PACKAGE" 2>/dev/null |
                awk '$1 == "Depends:" && $2 ~ /^linux-image-[0-9]/ { print $2; exit }')
        fi
        if [[ -n $package ]]; then
            version=$(apt-cache show --no-all-versions "$package" 2>/dev/null |
                awk '$1 == "Version:" { print $2; exit }')
            if [[ -n $version ]]; then
                echo "$package $version"
                return 0
            fi
        fi
        [[ $attempt == cached && $EUID -eq 0 ]] || break
        log "no kernel package in the apt lists; running apt-get update"
        timeout "$APT_TIMEOUT" apt-get update >&2
    done
    die "cannot resolve $KERNEL_PACKAGE to a kernel image package"
}

# Writes the uncompressed ELF kernel in bzImage $1 to $2.
extract_vmlinux() {
    local bzimage=$1 output=$2 setup_sectors payload_offset magic
    [[ $(od -An -c -j 514 -N 4 "$bzimage" | tr -d ' ') == HdrS ]] || die "$bzimage is no bzImage"
    setup_sectors=$(od -An -tu1 -j $((0x1f1)) -N 1 "$bzimage" | tr -d ' ')
    ((setup_sectors != 0)) || setup_sectors=4
    # payload_offset counts from the protected-mode code, which follows the setup sectors.
    payload_offset=$((($(od -An -tu4 -j $((0x248)) -N 4 "$bzimage" | tr -d ' ')) + \
        (setup_sectors + 1) * 512))
    magic=$(od -An -tx1 -j "$payload_offset" -N 6 "$bzimage" | tr -d ' \n')
    local decompress
    case $magic in
    fd377a585a00) decompress=(xz -dc --single-stream) ;;
    28b52ffd*) decompress=(zstd -dcq) ;;
    1f8b*) decompress=(gzip -dc) ;;
    425a68*) decompress=(bzip2 -dc) ;;
    02214c18*) decompress=(lz4 -dc) ;;
    5d0000*) decompress=(xz -dc --format=lzma) ;;
    *) die "unknown kernel compression (payload magic $magic)" ;;
    esac
    command -v "${decompress[0]}" >/dev/null || die "${decompress[0]} is needed to unpack the kernel"
    # The decompressor may complain about the data that follows the payload.
    tail -c +$((payload_offset + 1)) "$bzimage" |
        timeout "$STEP_TIMEOUT" "${decompress[@]}" >"$output" 2>/dev/null || true
    [[ $(od -An -c -N 4 "$output" | tr -d ' ') == 177ELF ]] || die "unpacked kernel is no ELF"
    # PVH entry: a Xen ELF note of type XEN_ELFNOTE_PHYS32_ENTRY (18).
    readelf -n "$output" | grep -Eq 'Xen[[:space:]]+0x[0-9a-f]+[[:space:]]+(Unknown note type: \(0x00000012\)|.*PHYS32)' ||
        die "kernel has no PVH entry note"
}

# Builds the initramfs for the kernel tree $1 (version $2) into $3.
build_initramfs() {
    local tree=$1 version=$2 output=$3 staging module line path
    staging=$(dirname "$output")/initramfs
    mkdir -p "$staging"/{bin,dev,proc,sys,newroot,lib/modules/"$version"}
    cp "$(command -v busybox)" "$staging/bin/busybox"
    install -m 0755 "$GUEST_INIT" "$staging/init"

    timeout "$STEP_TIMEOUT" depmod -b "$tree" "$version"
    : >"$staging/boot-modules"
    for module in "${BOOT_MODULES[@]}" "${CHROOT_MODULES[@]}"; do
        while read -r line; do
            [[ $line == insmod* ]] || continue
            path=${line#insmod }
            path=${path%% *}
            path=${path#"$tree"}
            mkdir -p "$staging$(dirname "$path")"
            cp "$tree$path" "$staging$path"
            if [[ " ${BOOT_MODULES[*]} " == *" $module "* ]]; then
                echo "$path" >>"$staging/boot-modules"
            fi
        done < <(timeout "$STEP_TIMEOUT" modprobe -d "$tree" -S "$version" --show-depends "$module")
    done
    awk '!seen[$0]++' "$staging/boot-modules" >"$staging/boot-modules.unique"
    mv "$staging/boot-modules.unique" "$staging/boot-modules"
    cp "$tree/lib/modules/$version"/modules.{order,builtin,builtin.modinfo} \
        "$staging/lib/modules/$version/"
    timeout "$STEP_TIMEOUT" depmod -b "$staging" "$version"
    (cd "$staging" && find . -mindepth 1 | LC_ALL=C sort |
        timeout "$STEP_TIMEOUT" cpio -o -H newc -R 0:0 --quiet) >"$output"
    rm -rf "$staging"
}

# Prints the cache directory holding vmlinux and initramfs.cpio, preparing it when missing.
prepare_guest() {
    local package version key entry work deb version_dir
    read -r package version < <(resolve_kernel_package)
    key=${package}_${version}_$(cat "$GUEST_INIT" <(printf '%s\n' "${BOOT_MODULES[@]}" \
        "${CHROOT_MODULES[@]}") | sha256sum | cut -c1-16)
    entry=$CACHE_DIR/$key
    mkdir -p "$CACHE_DIR"
    exec {lock}>"$CACHE_DIR/.lock"
    flock -w "$STEP_TIMEOUT" "$lock" || die "another run holds $CACHE_DIR/.lock"
    if [[ ! -f $entry/initramfs.cpio ]]; then
        log "preparing $package $version in $entry"
        # Left by runs that died while they held the lock.
        rm -rf "$CACHE_DIR"/.work.*
        work=$(mktemp -d "$CACHE_DIR/.work.XXXXXX")
        (
            cd "$work"
            apt_options=()
            [[ $EUID -ne 0 ]] || apt_options=(-o APT::Sandbox::User=root)
            timeout "$APT_TIMEOUT" apt-get download -q "${apt_options[@]}" "$package=$version" >&2
        ) || {
            rm -rf "$work"
            die "cannot download $package=$version"
        }
        deb=("$work"/*.deb)
        timeout "$STEP_TIMEOUT" dpkg-deb -x "${deb[0]}" "$work/tree"
        version_dir=("$work"/tree/lib/modules/*)
        [[ -d ${version_dir[0]} ]] || die "no modules in ${deb[0]}"
        local kernel_version=${version_dir[0]##*/}
        mkdir -p "$work/out"
        extract_vmlinux "$work/tree/boot/vmlinuz-$kernel_version" "$work/out/vmlinux"
        build_initramfs "$work/tree" "$kernel_version" "$work/out/initramfs.cpio"
        echo "$kernel_version" >"$work/out/kernel-version"
        rm -rf "$entry"
        mv "$work/out" "$entry"
        rm -rf "$work"
        # Keep the newest three entries.
        find "$CACHE_DIR" -mindepth 1 -maxdepth 1 -type d ! -name '.*' -printf '%T@ %p\n' |
            sort -rn | tail -n +4 | cut -d' ' -f2- | xargs -r rm -rf
    fi
    flock -u "$lock"
    echo "$entry"
}

qemu_pid=
tail_pid=
cleanup() {
    [[ -z $qemu_pid ]] || kill "$qemu_pid" 2>/dev/null || true
    [[ -z $tail_pid ]] || kill "$tail_pid" 2>/dev/null || true
    [[ -z $qemu_pid ]] || wait "$qemu_pid" 2>/dev/null || true
    [[ -z ${console_log:-} ]] || rm -f "$console_log"
}

# Boots the guest; prints its console on stdout and leaves it in $console_log.
run_guest() {
    local entry=$1 build_dir=$2 only=$3 loglevel=1 rc=0 source_dir
    source_dir=$(cd "$E2E_DIR/../.." && pwd)
    [[ $VERBOSE != 1 ]] || loglevel=7
    console_log=$(mktemp /tmp/brenvik-e2e-console.XXXXXX)
    trap cleanup EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    timeout -k 10 "$RUN_TIMEOUT" qemu-system-x86_64 \
        -accel tcg,thread=multi -cpu qemu64 -smp "$CPUS" -m 256 \
        -nodefaults -no-reboot -display none -serial stdio \
        -kernel "$entry/vmlinux" -initrd "$entry/initramfs.cpio" \
        -append "console=ttyS0 panic=-1 loglevel=$loglevel BRENVIK_E2E_BUILD_DIR=$build_dir BRENVIK_E2E_SCENARIOS=$SCENARIOS BRENVIK_E2E_KEEP_DIRS=$source_dir:$build_dir BRENVIK_E2E_ONLY=$only" \
        -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
        </dev/null >"$console_log" 2>&1 &
    qemu_pid=$!
    tail -n +1 -f --pid="$qemu_pid" "$console_log" &
    tail_pid=$!
    wait "$qemu_pid" || rc=$?
    qemu_pid=
    wait "$tail_pid" || true
    tail_pid=
    if ((rc == 124 || rc == 137)); then
        log "the guest did not finish within $RUN_TIMEOUT s"
    elif ((rc != 0)); then
        log "qemu exited with status $rc"
    fi
}

# Judges the console: every scenario passed, the guest said DONE and its count agrees with ours.
judge_results() {
    local results passed failed done_line
    results=$(tr -d '\r' <"$console_log" | grep -E '^E2E (PASS|FAIL|DONE)' || true)
    passed=$(grep -c '^E2E PASS ' <<<"$results" || true)
    failed=$(grep -c '^E2E FAIL ' <<<"$results" || true)
    done_line=$(grep -m1 '^E2E DONE' <<<"$results" || true)
    echo "e2e: $passed passed, $failed failed"
    if [[ -z $done_line ]]; then
        log "the guest never printed E2E DONE"
        return 1
    fi
    if [[ $done_line != "E2E DONE $passed passed, $failed failed" ]]; then
        log "console results disagree with the guest's count ($done_line)"
        return 1
    fi
    ((failed == 0 && passed > 0))
}

main() {
    if [[ $# -ge 1 && ($1 == -h || $1 == --help) ]]; then
        usage
        exit 0
    fi
    if [[ $# -lt 1 ]]; then
        usage >&2
        exit 64
    fi
    local build_dir entry only
    build_dir=$(realpath -e "$1") || die "no build directory $1"
    shift
    only=$(
        IFS=,
        echo "$*"
    )
    # Both travel on the kernel command line, which splits at blanks.
    [[ $build_dir$E2E_DIR != *[[:space:]:]* ]] || die "paths with blanks or colons are not supported"
    [[ $CPUS =~ ^[1-9][0-9]?$ ]] || die "BRENVIK_E2E_CPUS must be a number from 1 to 99, not '$CPUS'"
    for binary in "${REQUIRED_BINARIES[@]}"; do
        [[ -n $(find "$build_dir" -name "$binary" -type f -perm -u+x -print -quit) ]] ||
            die "$binary is not built in $build_dir"
    done
    need_packages
    entry=$(prepare_guest)
    log "booting $(<"$entry/kernel-version") from $entry"
    run_guest "$entry" "$build_dir" "$only"
    judge_results
}

main "$@"
