#!/bin/bash
# Runs the Brenvik reference device as a USB gadget (configfs + FunctionFS). Needs root.
set -euo pipefail

usage() {
    cat <<'EOF'
Usage: brenvik-gadget.sh start|stop|bind|unbind

  start   load libcomposite and usb_f_fs, create the configfs gadget, mount FunctionFS,
          start brenvik-refdev in the background and bind the gadget to a UDC
  stop    unbind, stop brenvik-refdev, unmount FunctionFS and remove the gadget
  bind    bind the gadget to its UDC again (after unbind)
  unbind  unbind the gadget from its UDC (the host sees an unplug); brenvik-refdev keeps running

Settings (environment variables), with their defaults:
  BRENVIK_GADGET_NAME       brenvik                 gadget, FunctionFS instance and state name
  BRENVIK_GADGET_VID        0x1209                  idVendor
  BRENVIK_GADGET_PID        0x0001                  idProduct
  BRENVIK_GADGET_SERIAL     NAME-0001               serial number string
  BRENVIK_GADGET_UDC        first free UDC          UDC to bind to, from /sys/class/udc
  BRENVIK_GADGET_BIN        brenvik-refdev          the program, a path or found in PATH
  BRENVIK_GADGET_ARGS       (none)                  its extra arguments, e.g. "--fault late:5:500"
  BRENVIK_GADGET_FFS_DIR    /dev/usb-ffs/NAME       FunctionFS mount point
  BRENVIK_GADGET_STATE_DIR  /run/brenvik-gadget     pid, UDC and log (NAME.log) files

Faults for BRENVIK_GADGET_ARGS="--fault FAULT" (none by default): each connection's first N
commands are answered as usual, then, once per connection,
  short:N    the next reply is 256 bytes short
  corrupt:N  one 32-bit word of the next reply is wrong
  stall:N    the IN endpoint halts instead of the next reply, until the host clears the halt
  silent:N   the commands from then on are read and never answered (also --silent-after N)
  late:N:MS  the next reply goes out MS milliseconds late, and the replies behind it after it
EOF
}

readonly NAME=${BRENVIK_GADGET_NAME:-brenvik}
readonly VID=${BRENVIK_GADGET_VID:-0x1209}
readonly PID=${BRENVIK_GADGET_PID:-0x0001}
readonly SERIAL=${BRENVIK_GADGET_SERIAL:-$NAME-0001}
readonly BIN=${BRENVIK_GADGET_BIN:-brenvik-refdev}
readonly ARGS=${BRENVIK_GADGET_ARGS:-}
readonly FFS_DIR=${BRENVIK_GADGET_FFS_DIR:-/dev/usb-ffs/$NAME}
readonly STATE_DIR=${BRENVIK_GADGET_STATE_DIR:-/run/brenvik-gadget}

readonly CONFIGFS=/sys/kernel/config
readonly GADGET=$CONFIGFS/usb_gadget/$NAME
readonly FUNCTION=ffs.$NAME
readonly CONFIG=c.1
readonly LANGUAGE=0x409
readonly MS_OS_VENDOR_CODE=0xcd
readonly PID_FILE=$STATE_DIR/$NAME.pid
readonly UDC_FILE=$STATE_DIR/$NAME.udc
readonly LOG_FILE=$STATE_DIR/$NAME.log

die() {
    echo "brenvik-gadget: $*" >&2
    exit 1
}

log() { echo "brenvik-gadget: $*" >&2; }

load_module() {
    # A kernel with the module built in, or a harness that loaded it, has no need for modprobe.
    [[ -d /sys/module/$1 ]] || modprobe "$1"
}

first_free_udc() {
    local udc bound
    bound=$(cat "$CONFIGFS"/usb_gadget/*/UDC 2>/dev/null || true)
    for udc in /sys/class/udc/*; do
        [[ -e $udc ]] || continue
        udc=${udc##*/}
        if ! grep -qxF "$udc" <<<"$bound"; then
            echo "$udc"
            return 0
        fi
    done
    return 1
}

refdev_pid() {
    local pid
    [[ -f $PID_FILE ]] || return 1
    pid=$(<"$PID_FILE")
    # The pid file may be stale: the process must still be the one serving our mount point.
    [[ -r /proc/$pid/cmdline ]] || return 1
    [[ $(tr '\0' '\n' <"/proc/$pid/cmdline" | tail -n 1) == "$FFS_DIR" ]] || return 1
    echo "$pid"
}

create_gadget() {
    mkdir "$GADGET"
    echo "$VID" >"$GADGET/idVendor"
    echo "$PID" >"$GADGET/idProduct"
    echo 0x0100 >"$GADGET/bcdDevice"
    echo 0x0200 >"$GADGET/bcdUSB"
    mkdir "$GADGET/strings/$LANGUAGE"
    echo "Brenvik" >"$GADGET/strings/$LANGUAGE/manufacturer"
    echo "Brenvik reference device" >"$GADGET/strings/$LANGUAGE/product"
    echo "$SERIAL" >"$GADGET/strings/$LANGUAGE/serialnumber"

    mkdir "$GADGET/configs/$CONFIG"
    mkdir "$GADGET/configs/$CONFIG/strings/$LANGUAGE"
    echo "Brenvik bulk" >"$GADGET/configs/$CONFIG/strings/$LANGUAGE/configuration"
    echo 100 >"$GADGET/configs/$CONFIG/MaxPower"

    # Without use=1 and the configuration linked here, string 0xEE stalls and Windows does not
    # ask for the compat ID and the interface GUID that the FunctionFS descriptors carry.
    echo 1 >"$GADGET/os_desc/use"
    echo "$MS_OS_VENDOR_CODE" >"$GADGET/os_desc/b_vendor_code"
    echo MSFT100 >"$GADGET/os_desc/qw_sign"

    mkdir "$GADGET/functions/$FUNCTION"
    ln -s "$GADGET/functions/$FUNCTION" "$GADGET/configs/$CONFIG/"
    ln -s "$GADGET/configs/$CONFIG" "$GADGET/os_desc/"
}

start_refdev() {
    local pid waited
    mkdir -p "$FFS_DIR" "$STATE_DIR"
    mountpoint -q "$FFS_DIR" || mount -t functionfs "$NAME" "$FFS_DIR"
    # shellcheck disable=SC2086 # ARGS is a list of words on purpose
    nohup "$BIN" $ARGS "$FFS_DIR" </dev/null >"$LOG_FILE" 2>&1 &
    pid=$!
    echo "$pid" >"$PID_FILE"
    # FunctionFS creates the endpoint files once the descriptors and strings are written.
    for ((waited = 0; waited < 100; ++waited)); do
        [[ -e $FFS_DIR/ep1 ]] && return 0
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    cat "$LOG_FILE" >&2 || true
    die "$BIN did not write its descriptors to $FFS_DIR"
}

bind_gadget() {
    local udc=${BRENVIK_GADGET_UDC:-} tries
    [[ -e $GADGET/UDC ]] || die "gadget '$NAME' does not exist"
    if [[ -n $(<"$GADGET/UDC") ]]; then
        log "gadget '$NAME' is bound to $(<"$GADGET/UDC") already"
        return 0
    fi
    if [[ -z $udc && -f $UDC_FILE ]]; then
        udc=$(<"$UDC_FILE")
    fi
    if [[ -z $udc ]]; then
        udc=$(first_free_udc) || die "no free UDC in /sys/class/udc (is a UDC driver loaded?)"
    fi
    mkdir -p "$STATE_DIR"
    echo "$udc" >"$UDC_FILE"
    # FunctionFS finishes getting ready just after the endpoint files appear.
    for ((tries = 0; tries < 20; ++tries)); do
        if echo "$udc" 2>/dev/null >"$GADGET/UDC"; then
            log "gadget '$NAME' bound to $udc"
            return 0
        fi
        sleep 0.1
    done
    die "cannot bind gadget '$NAME' to UDC '$udc'"
}

unbind_gadget() {
    [[ -e $GADGET/UDC ]] || die "gadget '$NAME' does not exist"
    if [[ -n $(<"$GADGET/UDC") ]]; then
        echo "" >"$GADGET/UDC"
    fi
}

stop_refdev() {
    local pid waited
    pid=$(refdev_pid) || return 0
    kill "$pid" 2>/dev/null || return 0
    for ((waited = 0; waited < 50; ++waited)); do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
}

remove_gadget() {
    local path
    if [[ -e $GADGET/UDC && -n $(<"$GADGET/UDC") ]]; then
        echo "" >"$GADGET/UDC"
    fi
    stop_refdev
    if mountpoint -q "$FFS_DIR"; then
        umount "$FFS_DIR"
    fi
    rmdir "$FFS_DIR" 2>/dev/null || true
    # configfs wants links removed before their targets and children before their parents.
    for path in "os_desc/$CONFIG" "configs/$CONFIG/$FUNCTION"; do
        if [[ -L $GADGET/$path ]]; then
            rm "$GADGET/$path"
        fi
    done
    for path in "configs/$CONFIG/strings/$LANGUAGE" "configs/$CONFIG" "functions/$FUNCTION" \
        "strings/$LANGUAGE" ""; do
        if [[ -d $GADGET/$path ]]; then
            rmdir "$GADGET/$path"
        fi
    done
    rm -f "$PID_FILE" "$UDC_FILE"
}

undo_failed_start() {
    log "start failed, undoing"
    remove_gadget || true
}

start_gadget() {
    load_module libcomposite
    load_module usb_f_fs
    mountpoint -q "$CONFIGFS" || mount -t configfs none "$CONFIGFS"
    [[ ! -e $GADGET ]] || die "gadget '$NAME' exists already; run stop first"
    trap undo_failed_start EXIT
    create_gadget
    start_refdev
    bind_gadget
    trap - EXIT
}

main() {
    if [[ $# -ne 1 ]]; then
        usage >&2
        exit 64
    fi
    case $1 in
    start) start_gadget ;;
    stop) remove_gadget ;;
    bind) bind_gadget ;;
    unbind) unbind_gadget ;;
    -h | --help | help) usage ;;
    *)
        usage >&2
        exit 64
        ;;
    esac
}

main "$@"
