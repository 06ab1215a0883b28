# Sourced by run-exe.sh: devices of Brenvik's interface class registered, as Windows records a
# device it has enumerated, in a private copy of the wine prefix, so that wine's own SetupAPI lists
# them. Wine 8's SetupDiGetClassDevsW(DIGCF_PRESENT | DIGCF_DEVICEINTERFACE) reads, under
# HKLM\System\CurrentControlSet:
#   Control\DeviceClasses\{class}\<interface>  DeviceInstance: the device's instance ID
#   Enum\<instance ID>                         ClassGUID: a "{...}" setup class, else the interface
#                                              is left out
#   Control\DeviceClasses\{class}\<interface>\#\Control
#                                              Linked = 1, else the interface is not present (an
#                                              unplugged device keeps its keys with Linked = 0)
# It lists the interfaces in the order of their key names, and reports each path as it builds it
# from the instance ID, in lower case, rewriting SymbolicLink with it; Windows reports SymbolicLink.
# The files go to run-exe.sh's $work.
# shellcheck shell=bash disable=SC2154

readonly brenvik_class='{12345678-ABCD-1234-ABCD-FEDCBA987654}'
# The setup class of the devices that WinUSB drives.
readonly usb_device_class='{88BAE032-5A81-49F0-BC3D-A4FF138216D6}'
private_prefix=

reg_string() { # TEXT: TEXT as a .reg string value
    printf '"%s"' "${1//\\/\\\\}"
}

device_registration() { # SERIAL LINKED: the .reg lines of device 1209:0001 SERIAL and its interface
    local instance="USB\\VID_1209&PID_0001\\$1"
    local interface="HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\DeviceClasses\\$brenvik_class\\##?#USB#VID_1209&PID_0001#$1#$brenvik_class"
    printf '%s\r\n' \
        "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Enum\\$instance]" \
        "\"ClassGUID\"=$(reg_string "$usb_device_class")" '' \
        "[$interface]" \
        "\"DeviceInstance\"=$(reg_string "$instance")" '' \
        "[$interface\\#]" \
        "\"SymbolicLink\"=$(reg_string "\\\\?\\USB#VID_1209&PID_0001#$1#$brenvik_class")" '' \
        "[$interface\\#\\Control]" \
        "\"Linked\"=dword:0000000$2" ''
}

registered_path() { # SERIAL: the path wine reports for device SERIAL's interface
    local path="\\\\?\\usb#vid_1209&pid_0001#$1#$brenvik_class"
    printf '%s\n' "${path,,}"
}

# Points WINEPREFIX at a copy, in $work/prefix, of the prefix the other tests use (WINEPREFIX, else
# ~/.wine), whose registry the run may change: tests run in parallel. Without a prefix to copy,
# a fresh one is made.
use_private_prefix() { # LAUNCHER...
    local source=${WINEPREFIX:-$HOME/.wine} entry
    private_prefix=$work/prefix
    mkdir "$private_prefix"
    export WINEPREFIX=$private_prefix
    if [ ! -f "$source/system.reg" ]; then
        "$@" wineboot --init >/dev/null 2>&1
        return
    fi
    # The registry is the *.reg files at the top; drive_c, the bulk, is shared, as the runs write
    # only to the registry.
    for entry in "$source"/* "$source"/.[!.]*; do
        if [ -e "$entry" ] && [ "${entry##*/}" != drive_c ]; then
            cp -a "$entry" "$private_prefix/"
        fi
    done
    ln -s "$source/drive_c" "$private_prefix/drive_c"
}

# Registers the devices in the private prefix with wine's reg.exe, whose exit status (unlike
# regedit's) tells whether the file was imported. Returns that status.
register_devices() { # LAUNCHER... -- SERIAL:LINKED...
    local launcher=()
    while [ "$1" != -- ]; do
        launcher+=("$1")
        shift
    done
    shift
    local device
    {
        printf 'REGEDIT4\r\n\r\n'
        for device in "$@"; do
            device_registration "${device%:*}" "${device#*:}"
        done
    } >"$work/devices.reg"
    "${launcher[@]}" reg import "Z:${work//\//\\}\\devices.reg" >"$work/import" 2>&1
}

# Ends the private prefix's server and whatever still runs in it, so that nothing writes to the
# prefix once it is removed.
end_private_prefix() { # LAUNCHER
    [ -n "$private_prefix" ] || return 0
    local launcher wineserver
    launcher=$(command -v "$1") || return 0
    wineserver=${launcher%/*}/wineserver
    [ -x "$wineserver" ] || wineserver=$(command -v wineserver) || return 0
    WINEPREFIX=$private_prefix "$wineserver" -k 2>/dev/null || true
    WINEPREFIX=$private_prefix "$wineserver" -w 2>/dev/null || true
}
