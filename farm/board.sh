#!/usr/bin/env bash
# The farm's boards without hardware, switched on and off as a lab's power switch would: a
# virtual board (tools/vboard) or the emulated lab board (QEMU's MIPS Malta, lab/qemu-malta.sh)
# listening on BOARD/line, where the virtual adapter's socket leads. The device dictionaries
# of scripts/farm.sh make these the boards' hard reset and power-off commands.
#
#   board.sh on BOARD vboard VBOARD [VBOARD_OPTIONS...]
#       A fresh virtual board (the one before it switched off). It takes one upload and its
#       console; its report is appended to BOARD/board.log and the image it takes is kept
#       as BOARD/received/N.bin, N counting the switch-ons.
#   board.sh on BOARD malta QEMU_MALTA_SH LAB_ENV [--baud N]
#       QEMU afresh, the download receiver listening; its output in BOARD/qemu.log.
#   board.sh off BOARD
#       Ends the board's process, if it still runs.
set -euo pipefail

[ $# -ge 2 ] || { echo "usage: board.sh on BOARD vboard|malta ... | off BOARD" >&2; exit 2; }
what=$1 board=$2
shift 2
line=$board/line
# LAVA's workers start commands with an environment of PATH alone: the lab's QEMU is found
# through the cache in the home folder.
export HOME=${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}

# True while PID is this board's program (a pid file may outlive its process).
alive() {
    [ -n "$1" ] && [ -r "/proc/$1/cmdline" ] && tr '\0' ' ' <"/proc/$1/cmdline" | grep -qF -- "$line"
}

# True while PID runs at all, a zombie not counted. Its state, not its command line: while
# the board's child execs (setsid, then the board) its command line reads empty for a moment.
running() {
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    stat=${stat##*) }
    [ "${stat%% *}" != Z ]
}

off() {
    local pid
    pid=$(cat "$board/board.pid" 2>/dev/null || true)
    rm -f "$board/board.pid"
    if alive "$pid"; then
        kill -TERM "$pid" 2>/dev/null || true
        for _ in $(seq 100); do
            alive "$pid" || break
            sleep 0.05
        done
        ! alive "$pid" || kill -KILL "$pid" 2>/dev/null || true
    fi
    rm -f "$line"
}

case "$what" in
off) off ;;
on)
    [ $# -ge 2 ] || { echo "board.sh on: which board?" >&2; exit 2; }
    kind=$1
    shift
    off
    mkdir -p "$board/received"
    # A session of its own: the board outlives the command that switched it on.
    case "$kind" in
    vboard)
        n=$(($(cat "$board/count" 2>/dev/null || echo 0) + 1))
        echo "$n" >"$board/count"
        echo "board: switched on ($n)" >>"$board/board.log"
        setsid "$1" --socket "$line" --store "$board/received/$n.bin" "${@:2}" \
            </dev/null >>"$board/board.log" 2>&1 &
        ;;
    malta)
        setsid bash "$1" "$2" "$line" "$board/qmp" "${@:3}" </dev/null >"$board/qemu.log" 2>&1 &
        ;;
    *) echo "board.sh: no board '$kind'" >&2; exit 2 ;;
    esac
    echo $! >"$board/board.pid"
    for _ in $(seq 200); do
        [ -S "$line" ] && exit 0
        running "$!" || break
        sleep 0.05
    done
    echo "board.sh: the $kind board did not come up on $line" >&2
    tail -n 5 "$board/board.log" "$board/qemu.log" >&2 2>/dev/null || true
    exit 1
    ;;
*) echo "usage: board.sh on BOARD vboard|malta ... | off BOARD" >&2; exit 2 ;;
esac
