#!/usr/bin/env bash
# The emulated lab board: QEMU's MIPS Malta runs the reference download receiver
# (receiver/receiver.c), and the real loader, on the virtual FT232R adapter, uploads the
# board's application to it; run in a terminal, it then bridges this terminal to the board's
# console (type temp, echo, reg N, res 9..12, help; CTRL+D quits). Extra arguments go to
# the loader, e.g. -b 921600; the board's line runs at the loader's rate.
#
# Like scripts/demo.sh it installs and builds only what it needs, one line per step: the
# packages of `scripts/deps.sh lab`, then the loader, the virtual adapter, the driver and the
# board's firmware into build-lab/ (or $BUILD_DIR; the compiler's output in a log there),
# then QEMU with the TMP105 sensor model, once per machine, by scripts/qemu-tmp105.sh (which
# says what it adds to the system).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh lab
say() { echo "[lab] $*"; }
# shellcheck source=scripts/lib.sh
. scripts/lib.sh
light_build "the loader, the virtual adapter, the driver and the board's firmware" build-lab \
    lab-build.log "loader vftdi lab_firmware" -DLOADER_TOOLS=ON -DLOADER_DRIVER=ON

cached=$(bash scripts/qemu-tmp105.sh --path)
if [ ! -x "$cached" ]; then
    say "QEMU with the TMP105 sensor model is built once per machine into $(dirname "$cached")"
    say "  (a few minutes). For that it installs QEMU's build packages and, when apt has no"
    say "  deb-src entry, adds /etc/apt/sources.list.d/vornal-deb-src.* beside the binary entries;"
    say "  its output goes to $log"
fi
attempt "QEMU with the TMP105 sensor model" bash scripts/qemu-tmp105.sh ||
    echo "failed: the board runs without the sensor (see $log)"
# shellcheck source=/dev/null
. "$build/lab/lab.env"
probe=$(bash lab/qemu-malta.sh --probe)
[ "$probe" != none ] || { say "no qemu-system-mipsel (Debian package qemu-system-mips)"; exit 1; }
qemu=${probe% *}

# The loader's arguments: 115200 baud unless they name a rate; this terminal when there is one.
args=()
case " $* " in *" -b "*) ;; *) args=(-b 115200) ;; esac
if [ -t 0 ] && [ -t 1 ]; then args+=(-t "$(tty)"); fi
args+=("$@")
# The board's line runs at the loader's rate: the value after the last -b, read as the
# loader's atoi() reads it. A rate that reads as 0 or less is the loader's to refuse.
rate=
for ((i = 0; i + 1 < ${#args[@]}; i++)); do
    [ "${args[i]}" != -b ] || rate=${args[i + 1]}
done
baud=115200
if [[ $rate =~ ^[[:space:]]*\+?0*([0-9]{1,9}) ]] && [ "${BASH_REMATCH[1]}" -gt 0 ]; then
    baud=${BASH_REMATCH[1]}
fi

work=$(mktemp -d)
qpid=
trap '[ -n "$qpid" ] && kill $qpid 2>/dev/null; rm -rf "$work"' EXIT
say "starting $qemu"
if [ "${probe##* }" = sensor ]; then
    say "  Malta, ${LAB_RAM_MB} MiB, the receiver, a TMP105 at 0x48 (it reads 0 C until set)"
else
    say "  Malta, ${LAB_RAM_MB} MiB, the receiver, no sensor (temp and echo report an i2c link error)"
fi
bash lab/qemu-malta.sh "$build/lab/lab.env" "$work/line" "$work/qmp" --baud "$baud" \
    >"$work/qemu.log" 2>&1 &
qpid=$!
wait_for_socket "$work/line" 10 || { say "QEMU did not start:"; cat "$work/qemu.log"; exit 1; }
say "  COM1 at $baud baud is the socket $work/line, QMP the socket $work/qmp"
if [ "${probe##* }" = sensor ]; then
    say "  to set the sensor to 23.5 C, from another terminal while the board runs:"
    echo "\$ bash $PWD/scripts/lab-temp.sh $work/qmp 23.5"
fi

say "uploading $(basename "$LAB_APP") to $LAB_APP_ADDR through the virtual adapter:"
echo "\$ loader libftdi $(basename "$LAB_APP") $LAB_APP_ADDR 0x43 ${args[*]}"
status=0
# QEMU drops what it has not read when the line closes: the adapter waits for it.
LD_PRELOAD="$build/tools/vftdi/libvftdi.so" VFTDI_SOCKET="$work/line" VFTDI_CLOSE_AFTER_READ=1 \
    "$build/loader/loader" libftdi "$LAB_APP" "$LAB_APP_ADDR" 0x43 "${args[@]}" || status=$?
[ -t 0 ] && [ -t 1 ] || say "not a terminal: the upload only (run it in a terminal for the console)"
say "loader exited with status $status; stopping QEMU"
exit $status
