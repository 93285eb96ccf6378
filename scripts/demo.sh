#!/usr/bin/env bash
# The main job without hardware: uploads a sample image to the virtual board through the
# virtual FT232R adapter, then (when run in a terminal) bridges this terminal to the board's
# console until CTRL+D. Extra arguments go to the loader, e.g. -b 115200.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh >/dev/null
build=${BUILD_DIR:-build}

work=$(mktemp -d)
trap 'kill $board 2>/dev/null || true; rm -rf "$work"' EXIT
head -c 4096 /dev/urandom >"$work/sample.bin"

"$build/tools/vboard/vboard" --socket "$work/line" --store "$work/received.bin" >"$work/board.log" &
board=$!
for _ in $(seq 100); do [ -S "$work/line" ] && break; sleep 0.05; done

tty_args=()
if [ -t 0 ] && [ -t 1 ]; then tty_args=(-t "$(tty)"); fi
args=(libftdi sample.bin 0x80000000 0x43 -b 115200 "${tty_args[@]}" "$@")
echo "\$ loader ${args[*]}"
status=0
LD_PRELOAD="$PWD/$build/tools/vftdi/libvftdi.so" VFTDI_SOCKET="$work/line" \
    "$build/loader/loader" libftdi "$work/sample.bin" 0x80000000 0x43 -b 115200 "${tty_args[@]}" "$@" \
    || status=$?
wait $board || true
echo "[loader exited with status $status]"
echo "[the virtual board reports]"
cat "$work/board.log"
if cmp -s "$work/sample.bin" "$work/received.bin"; then
    echo "[the board's copy of the image matches sample.bin]"
else
    echo "[the board's copy of the image differs from sample.bin]"
    status=1
fi
exit $status
