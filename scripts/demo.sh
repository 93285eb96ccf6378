#!/usr/bin/env bash
# The main job without hardware: uploads a sample image to the virtual board through the
# virtual FT232R adapter, then (when run in a terminal) bridges this terminal to the board's
# console until CTRL+D. Extra arguments go to the loader, e.g. -b 921600. Exits with the
# loader's status, or 1 when the loader reports success but the board's copy differs.
#
# It installs and builds only what it needs (the loader, the virtual adapter and board) into
# build-demo/ (or $BUILD_DIR), one line per step; the compiler's output goes to a log there,
# shown when a step fails. Its files stay in build-demo/demo/ (demo-2/, ... while another
# run holds that one), so that the commands it shows work again when copied.
set -euo pipefail
here=$PWD
cd "$(dirname "$0")/.."
bash scripts/deps.sh demo
# shellcheck source=scripts/lib.sh
. scripts/lib.sh
light_build "the loader, the virtual adapter and board" build-demo demo-build.log \
    "loader vftdi vboard" -DLOADER_DRIVER=OFF -DLOADER_TOOLS=ON

# The first folder no other run holds; held until this run ends.
for ((n = 1; ; n++)); do
    work=$build/demo
    [ $n = 1 ] || work+=-$n
    mkdir -p "$work"
    exec {held}>"$work/.run.lock"
    flock -n "$held" && break
    exec {held}>&-
done
rm -f "$work/line" "$work/received.bin"
head -c 4096 /dev/urandom >"$work/sample.bin"

# A path as the caller can type it (relative to where the demo was started when below it),
# quoted for the shell.
shown() {
    printf '%q' "$(realpath -s --relative-base="$here" "$1")"
}

vboard=$build/tools/vboard/vboard
echo
echo "\$ $(shown "$vboard") --socket $(shown "$work/line") --store $(shown "$work/received.bin")" \
    ">$(shown "$work/board.log") &"
"$vboard" --socket "$work/line" --store "$work/received.bin" >"$work/board.log" {held}>&- &
board=$!
trap 'kill $board 2>/dev/null || true' EXIT
wait_for_socket "$work/line" 5 || { echo "[the virtual board did not start]"; exit 1; }

preload_env "$build/tools/vftdi/libvftdi.so"
env+=(VFTDI_SOCKET="$work/line")

tty_args=()
if [ -t 0 ] && [ -t 1 ]; then tty_args=(-t "$(tty)"); fi
args=(0x80000000 0x43 -b 115200 "${tty_args[@]}" "$@")
line="\$"
for e in "${env[@]}"; do
    case $e in
    VFTDI_SOCKET=*) line+=" VFTDI_SOCKET=$(shown "${e#*=}")" ;;
    *) line+=" ${e%%=*}=$(printf '%q' "${e#*=}")" ;;
    esac
done
line+=" $(shown "$build/loader/loader") libftdi $(shown "$work/sample.bin")"
for w in "${args[@]}"; do line+=" $(printf '%q' "$w")"; done
echo "$line"
status=0
env "${env[@]}" "$build/loader/loader" libftdi "$work/sample.bin" "${args[@]}" {held}>&- ||
    status=$?
# A loader that ended before it opened the adapter never came: the board stops waiting.
kill -USR1 $board 2>/dev/null || true
wait $board || true
echo "[loader exited with status $status]"
echo "[the virtual board reports]"
cat "$work/board.log"
if [ $status = 0 ]; then
    if cmp -s "$work/sample.bin" "$work/received.bin"; then
        echo "[the board's copy of the image matches sample.bin]"
    else
        echo "[the board's copy of the image differs from sample.bin]"
        status=1
    fi
fi
exit $status
