#!/usr/bin/env bash
# Starts QEMU's ARM Versatile/PB as the lab's second board, for scripts/lab.sh and the tests
# alike, with the arguments of qemu-malta.sh: the download receiver of a build, UART0 on the
# Unix socket LINE (QEMU listens; the virtual adapter connects), QMP on QMP, and a TMP105 at
# 0x48 on the SBCon I2C bus (QOM path /machine/peripheral/tmp0) unless --no-sensor.
#   qemu-versatile.sh LAB_ARM_ENV LINE QMP [--no-sensor] [--baud N] [--receiver ELF]
#       LAB_ARM_ENV: the build's lab/lab-arm.env. --baud is taken and has no effect: QEMU's
#       PL011 passes bytes on as fast as the socket brings them.
#   qemu-versatile.sh --probe        prints "QEMU sensor", or "none"
#   qemu-versatile.sh --probe-line   prints "unpaced": the PL011 never overruns here
#
# Debian's qemu-system-arm, as it is: its PL011 takes from the socket only what its FIFO has
# room for and reports no line error; the board's tests that need a real line skip here.
set -euo pipefail
qemu=$(command -v qemu-system-arm || true)
if [ -n "$qemu" ] && ! grep -q '^versatilepb ' <<<"$("$qemu" -M help 2>/dev/null || true)"; then
    qemu=
fi
case "${1:-}" in
--probe)
    [ -n "$qemu" ] && echo "$qemu sensor" || echo none
    exit 0
    ;;
--probe-line)
    echo unpaced
    exit 0
    ;;
esac
[ $# -ge 3 ] || { echo "usage: $0 LAB_ARM_ENV LINE QMP [--no-sensor] [--baud N] [--receiver ELF]" >&2; exit 2; }
[ -n "$qemu" ] || { echo "qemu-versatile: no qemu-system-arm (Debian: qemu-system-arm)" >&2; exit 3; }
# shellcheck source=/dev/null
. "$1"
env_file=$1 sock=$2 qmp=$3
shift 3
receiver=$LAB_RECEIVER dev=(-device tmp105,id=tmp0,address=0x48)
while [ $# -gt 0 ]; do
    case "$1" in
    --no-sensor) dev=() ;;
    --baud) shift ;;
    --receiver) receiver=$2; shift ;;
    *) echo "qemu-versatile: unknown option $1 ($env_file)" >&2; exit 2 ;;
    esac
    shift
done
# No network card; the board's sound chip (its AACI, a PL041) on a silent audio backend, or
# QEMU looks for sound servers and says so.
exec "$qemu" -M versatilepb -m "$LAB_RAM_MB" -display none -nic none -monitor none \
    -audiodev none,id=silent -global pl041.audiodev=silent -kernel "$receiver" \
    -serial "unix:$sock,server=on,wait=off" -qmp "unix:$qmp,server=on,wait=off" "${dev[@]}"
