#!/usr/bin/env bash
# Starts QEMU's MIPS Malta as the lab board, for scripts/lab.sh and the tests alike: the
# download receiver of a build, COM1 on the Unix socket LINE (QEMU listens there; the
# virtual adapter connects), QMP on the socket QMP, and the TMP105 sensor at 0x48 (QOM path
# /machine/peripheral/tmp0) when this QEMU has the model and --no-sensor is not given.
#   qemu-malta.sh LAB_ENV LINE QMP [--no-sensor] [--baud N] [--receiver ELF]
#       LAB_ENV: the build's lab/lab.env. --baud: COM1's line rate (default 115200, the
#       Malta's own), for which the UART's clock is set (the firmware's divisor is 1).
#       --receiver: another ELF to start in place of the build's receiver.
#   qemu-malta.sh --probe        prints "QEMU sensor|no-sensor", or "none"
#   qemu-malta.sh --probe-line   prints "paced" when COM1 is a real line (the project's
#                                build, scripts/qemu-tmp105.sh), else "unpaced"
#
# The project's build paces COM1's line on the guest's own clock, and the CPU runs a fixed
# number of instructions per second of that clock (-icount, align: never ahead of the host's
# clock): how fast a receiver is against the line does not depend on how busy the host is.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

# The lab CPU: 2^7 ns a instruction, 7.8 million a second of its clock.
LAB_ICOUNT=shift=7,align=on

# The build with the sensor model (scripts/qemu-tmp105.sh) when there is one, else Debian's.
qemu=$(bash "$here/../scripts/qemu-tmp105.sh" --path)
[ -x "$qemu" ] || qemu=$(command -v qemu-system-mipsel || true)
# Only one that runs and has the Malta board counts (command -v also names a file it cannot run).
# Each answer is read whole before it is searched: grep -q leaving early under pipefail would
# make a QEMU still writing fail.
ask() { "$qemu" "$@" 2>/dev/null || true; }
if [ -n "$qemu" ] && ! { [ -x "$qemu" ] && grep -q '^malta ' <<<"$(ask -M help)"; }; then
    qemu=
fi
sensor=no-sensor
if [ -n "$qemu" ] && grep -q '"tmp105"' <<<"$(ask -M malta -device help)"; then
    sensor=sensor
fi
line=unpaced
if [ -n "$qemu" ] && grep -q 'vornal-line-' <<<"$(ask -version)"; then
    line=paced
fi
case "${1:-}" in
--probe)
    [ -n "$qemu" ] && echo "$qemu $sensor" || echo none
    exit 0
    ;;
--probe-line)
    echo "$line"
    exit 0
    ;;
esac
[ $# -ge 3 ] || { echo "usage: $0 LAB_ENV LINE QMP [--no-sensor] [--baud N] [--receiver ELF]" >&2; exit 2; }
[ -n "$qemu" ] || { echo "qemu-malta: no qemu-system-mipsel (Debian: qemu-system-mips)" >&2; exit 3; }
# shellcheck source=/dev/null
. "$1"
env_file=$1 sock=$2 qmp=$3
shift 3
baud=115200 receiver=$LAB_RECEIVER dev=()
[ "$sensor" = sensor ] && dev=(-device tmp105,id=tmp0,address=0x48)
while [ $# -gt 0 ]; do
    case "$1" in
    --no-sensor) dev=() ;;
    --baud) baud=$2; shift ;;
    --receiver) receiver=$2; shift ;;
    *) echo "qemu-malta: unknown option $1 ($env_file)" >&2; exit 2 ;;
    esac
    shift
done
clock=()
[ "$line" = paced ] && clock=(-icount "$LAB_ICOUNT")
# No VGA and no network card: a local build carries none of their option ROMs.
exec "$qemu" -M malta -m "$LAB_RAM_MB" -display none -vga none -nic none -monitor none \
    -kernel "$receiver" -serial "unix:$sock,server=on,wait=off" -global "serial.baudbase=$baud" \
    "${clock[@]}" -qmp "unix:$qmp,server=on,wait=off" "${dev[@]}"
