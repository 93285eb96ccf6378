#!/usr/bin/env bash
# The emulated lab board: QEMU's MIPS Malta (or, with --arm, its ARM Versatile/PB) runs the
# reference download receiver (receiver/receiver.c), and the real loader, on the virtual
# FT232R adapter, uploads the board's application, or the image you name, to it; run in a
# terminal, it then bridges this terminal to the board's console (the application's: temp,
# echo, reg N, res 9..12, help; CTRL+D quits). Extra arguments go to the loader, e.g.
# -b 921600; the board's line runs at the loader's rate.
#   bash scripts/lab.sh [--arm] [--image FILE [--address ADDR]] [LOADER OPTION...]
#
# Like scripts/demo.sh it installs and builds only what it needs, one line per step: the
# packages of `scripts/deps.sh lab` (lab-arm with --arm), then the loader, the virtual adapter,
# the driver and the board's firmware into build-lab/ (or $BUILD_DIR; the compiler's output in
# a log there), then, for the Malta, QEMU with the TMP105 sensor model and a real UART, once
# per machine, by scripts/qemu-tmp105.sh, whose steps show as they happen. Each run has a
# folder of its own for its sockets and QEMU's log, kept, so that the commands it prints work
# again as they stand.
set -euo pipefail
here=$PWD
cd "$(dirname "$0")/.."
root=$PWD
say() { echo "[lab] $*"; }
usage() { echo "usage: $0 [--arm] [--image FILE [--address ADDR]] [LOADER OPTION...]" >&2; exit 2; }

board=malta image='' address=''
while [ $# -gt 0 ]; do
    case "$1" in
    --arm) board=versatile ;;
    --image) [ $# -ge 2 ] || usage; image=$2; shift ;;
    --address) [ $# -ge 2 ] || usage; address=$2; shift ;;
    *) break ;;
    esac
    shift
done
[ -z "$address" ] || [ -n "$image" ] || usage
if [ -n "$image" ]; then
    [ -f "$(cd "$here" && realpath -- "$image")" ] || { echo "lab: no image file $image" >&2; exit 2; }
    image=$(cd "$here" && realpath -- "$image")
fi

# shellcheck source=scripts/lib.sh
. scripts/lib.sh
if [ $board = malta ]; then
    bash scripts/deps.sh lab
    targets="loader vftdi lab_firmware"
else
    bash scripts/deps.sh lab-arm
    targets="loader vftdi lab_firmware_arm"
fi
light_build "the loader, the virtual adapter, the driver and the board's firmware" build-lab \
    lab-build.log "$targets" -DLOADER_TOOLS=ON -DLOADER_DRIVER=ON

if [ $board = malta ]; then
    launcher=$root/lab/qemu-malta.sh env_file=$build/lab/lab.env
    cached=$(bash scripts/qemu-tmp105.sh --path)
    if [ -x "$cached" ]; then
        attempt "QEMU with the TMP105 sensor model" true
    else
        say "QEMU with the TMP105 sensor model and a real UART is built once per machine into"
        say "  $(dirname "$cached") (a few minutes), from Debian's qemu source; its steps:"
        t0=$EPOCHREALTIME
        if bash scripts/qemu-tmp105.sh >/dev/null; then
            awk -v a="$t0" -v b="$EPOCHREALTIME" \
                'BEGIN { printf "QEMU with the TMP105 sensor model... done (%.1f s)\n", b - a }'
        else
            say "the build failed: the board runs on Debian's QEMU, without the sensor"
            install_missing qemu-system-mips
        fi
    fi
else
    launcher=$root/lab/qemu-versatile.sh env_file=$build/lab/lab-arm.env
fi
# shellcheck source=/dev/null
. "$env_file"
probe=$(bash "$launcher" --probe)
[ "$probe" != none ] || { say "no QEMU for the board: see the lines above"; exit 1; }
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
img=${image:-$LAB_APP} addr=${address:-$LAB_APP_ADDR}

# A short path without blanks: a Unix socket's name holds at most 107 bytes, and the dynamic
# loader splits LD_PRELOAD at blanks, wherever the checkout is: the adapter's library is
# preloaded through a link here.
tmp=${TMPDIR:-/tmp}
[[ $tmp != *[[:space:]:]* ]] || tmp=/tmp
work=$(mktemp -d "$tmp/vornal-lab.XXXXXX")
ln -s "$build/tools/vftdi/libvftdi.so" "$work/libvftdi.so"
qpid=
# QEMU's end waited for: it removes its sockets as it goes.
trap '[ -z "$qpid" ] || { kill "$qpid" 2>/dev/null && wait "$qpid" 2>/dev/null; } || true' EXIT
q() { printf '%q' "$1"; }
say "starting $qemu (this run's files: $work)"
if [ "${probe##* }" = sensor ]; then
    say "  the board, ${LAB_RAM_MB} MiB, the receiver, a TMP105 at 0x48 (it reads 0 C until set)"
else
    say "  the board, ${LAB_RAM_MB} MiB, the receiver, no sensor (temp and echo report an i2c link error)"
fi
echo "\$ bash $(q "$launcher") $(q "$env_file") $(q "$work/line") $(q "$work/qmp") --baud $baud" \
    ">$(q "$work/qemu.log") 2>&1 &"
bash "$launcher" "$env_file" "$work/line" "$work/qmp" --baud "$baud" >"$work/qemu.log" 2>&1 &
qpid=$!
wait_for_socket "$work/line" 10 || { say "QEMU did not start:"; cat "$work/qemu.log"; exit 1; }
say "  its UART at $baud baud is the socket $work/line, QMP the socket $work/qmp"
if [ "${probe##* }" = sensor ]; then
    say "  to set the sensor to 23.5 C, from another terminal while the board runs:"
    echo "\$ bash $(q "$root/scripts/lab-temp.sh") $(q "$work/qmp") 23.5"
fi

say "uploading $(basename "$img") to $addr through the virtual adapter:"
# QEMU drops what it has not read when the line closes: the adapter waits for it.
line="\$ LD_PRELOAD=$work/libvftdi.so VFTDI_SOCKET=$work/line"
line+=" VFTDI_CLOSE_AFTER_READ=1 $(q "$build/loader/loader") libftdi $(q "$img") $(q "$addr") 0x43"
for w in "${args[@]}"; do line+=" $(q "$w")"; done
echo "$line"
status=0
LD_PRELOAD="$work/libvftdi.so" VFTDI_SOCKET="$work/line" VFTDI_CLOSE_AFTER_READ=1 \
    "$build/loader/loader" libftdi "$img" "$addr" 0x43 "${args[@]}" || status=$?
[ -t 0 ] && [ -t 1 ] || say "not a terminal: the upload only (run it in a terminal for the console)"
say "loader exited with status $status; stopping QEMU"
exit $status
