#!/usr/bin/env bash
# Starts QEMU's MIPS Malta as the lab board, for scripts/lab.sh and the tests alike: the
# download receiver of a build, COM1 on the Unix socket LINE (QEMU listens there; the
# virtual adapter connects), QMP on the socket QMP, and the TMP105 sensor at 0x48 (QOM path
# /machine/peripheral/tmp0) when this QEMU has the model and --no-sensor is not given.
#   qemu-malta.sh LAB_ENV LINE QMP [--no-sensor]   LAB_ENV: the build's target/lab.env
#   qemu-malta.sh --probe                          prints "QEMU sensor|no-sensor", or "none"
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

# The build with the sensor model (scripts/qemu-tmp105.sh) when there is one, else Debian's.
qemu=$(bash "$here/../scripts/qemu-tmp105.sh" --path)
[ -x "$qemu" ] || qemu=$(command -v qemu-system-mipsel || true)
# Only one that runs and has the Malta board counts (command -v also names a file it cannot run).
if [ -n "$qemu" ] && ! { [ -x "$qemu" ] && "$qemu" -M help 2>/dev/null | grep -q '^malta '; }; then
    qemu=
fi
sensor=no-sensor
if [ -n "$qemu" ] && "$qemu" -M malta -device help 2>/dev/null | grep -q '"tmp105"'; then
    sensor=sensor
fi
if [ "${1:-}" = --probe ]; then
    [ -n "$qemu" ] && echo "$qemu $sensor" || echo none
    exit 0
fi
[ $# -ge 3 ] || { echo "usage: $0 LAB_ENV LINE QMP [--no-sensor]" >&2; exit 2; }
[ -n "$qemu" ] || { echo "qemu-malta: no qemu-system-mipsel (Debian: qemu-system-mips)" >&2; exit 3; }
# shellcheck source=/dev/null
. "$1"
dev=()
[ "$sensor" = sensor ] && [ "${4:-}" != --no-sensor ] && dev=(-device tmp105,id=tmp0,address=0x48)
# No VGA and no network card: a local build carries none of their option ROMs.
exec "$qemu" -M malta -m "$LAB_RAM_MB" -display none -vga none -nic none -monitor none \
    -kernel "$LAB_RECEIVER" -serial "unix:$2,server=on,wait=off" \
    -qmp "unix:$3,server=on,wait=off" "${dev[@]}"
