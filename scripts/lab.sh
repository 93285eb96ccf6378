#!/usr/bin/env bash
# The emulated lab board: QEMU's MIPS Malta runs the reference download receiver
# (target/receiver.c), and the real loader, on the virtual FT232R adapter, uploads the
# board's application to it; run in a terminal, it then bridges this terminal to the board's
# console (type temp, echo, reg N, res 9..12, help; CTRL+D quits). Extra arguments go to
# the loader, e.g. -b 921600.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
say() { echo "[lab] $*"; }

say "building the loader, the virtual adapter and the board's firmware into $build/"
bash scripts/build.sh >/dev/null
say "QEMU with the TMP105 sensor model (built once into a cache, a few minutes the first time)"
bash scripts/qemu-tmp105.sh >/dev/null || say "that build failed: the board runs without the sensor"
# shellcheck source=/dev/null
. "$build/target/lab.env"
probe=$(bash target/qemu-malta.sh --probe)
[ "$probe" != none ] || { say "no qemu-system-mipsel (Debian package qemu-system-mips)"; exit 1; }
qemu=${probe% *}

work=$(mktemp -d)
qpid=
trap '[ -n "$qpid" ] && kill $qpid 2>/dev/null; rm -rf "$work"' EXIT
say "starting $qemu"
if [ "${probe##* }" = sensor ]; then
    say "  Malta, ${LAB_RAM_MB} MiB, the receiver, a TMP105 at 0x48 (it reads 0 C until set through QMP)"
else
    say "  Malta, ${LAB_RAM_MB} MiB, the receiver, no sensor (temp and echo report an i2c link error)"
fi
bash target/qemu-malta.sh "$build/target/lab.env" "$work/line" "$work/qmp" >"$work/qemu.log" 2>&1 &
qpid=$!
for _ in $(seq 200); do [ -S "$work/line" ] && break; sleep 0.05; done
[ -S "$work/line" ] || { say "QEMU did not start:"; cat "$work/qemu.log"; exit 1; }
say "  COM1 is the socket $work/line; QMP is $work/qmp, e.g. to set 23.5 C:"
say '  {"execute":"qmp_capabilities"} then {"execute":"qom-set","arguments":{"path":"/machine/peripheral/tmp0","property":"temperature","value":23500}}'

# 115200 baud unless the arguments name a rate; this terminal when there is one.
args=()
case " $* " in *" -b "*) ;; *) args=(-b 115200) ;; esac
if [ -t 0 ] && [ -t 1 ]; then args+=(-t "$(tty)"); fi
args+=("$@")
say "uploading $(basename "$LAB_APP") to $LAB_APP_ADDR through the virtual adapter:"
echo "\$ loader libftdi $(basename "$LAB_APP") $LAB_APP_ADDR 0x43 ${args[*]}"
status=0
# QEMU drops what it has not read when the line closes: the adapter waits for it.
LD_PRELOAD="$PWD/$build/tools/vftdi/libvftdi.so" VFTDI_SOCKET="$work/line" VFTDI_CLOSE_AFTER_READ=1 \
    "$build/loader/loader" libftdi "$LAB_APP" "$LAB_APP_ADDR" 0x43 "${args[@]}" || status=$?
[ -t 0 ] && [ -t 1 ] || say "not a terminal: the upload only (run it in a terminal for the console)"
say "loader exited with status $status; stopping QEMU"
exit $status
