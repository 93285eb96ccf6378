#!/usr/bin/env bash
# Builds everything and prints the benchmarks' figures, each with its goal (nothing asserted):
# first the machine they run on, after each benchmark the time it took and the load then, and
# at the end the time of the whole run, so that a figure is quoted with its machine.
# --tables shows Google Benchmark's own tables of the x_printf engine before its ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
tables=()
for a in "$@"; do
    case $a in
    --tables) tables=(--tables) ;;
    *)
        echo "usage: bash scripts/bench.sh [--tables]" >&2
        exit 2
        ;;
    esac
done
start=$SECONDS
# "9 m 45 s" since $1 (a count of $SECONDS).
took() {
    local s=$((SECONDS - $1))
    printf '%d m %02d s' $((s / 60)) $((s % 60))
}
load() { cut -d' ' -f1 /proc/loadavg; }

model=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
echo "== the machine: $(nproc) cores, ${model:-an unnamed CPU}, load $(load)," \
    "$(date -u '+%Y-%m-%d %H:%M UTC')"
t=$SECONDS
bash scripts/build.sh >/dev/null
dir=${BUILD_DIR:-build}
# The guest for the figures on the real Linux USB stack (vm_bench); skipped where it cannot run.
ctest --test-dir "$dir" -R '^vm_image$' >/dev/null || true
echo "== the build and the guest: $(took $t), load $(load)"
# The driver object's size, as its build reports it.
obj=$dir/drivers/tmp275/tmp275.o
if [ -f "$obj" ] && command -v mipsel-linux-gnu-size >/dev/null; then
    echo "== tmp275_driver"
    cmake -DSIZE="$(command -v mipsel-linux-gnu-size)" -DOBJ="$obj" \
        -P drivers/tmp275/text_size.cmake 2>&1
fi
for b in "$dir"/bench/*_bench; do
    [ -x "$b" ] || continue
    name=$(basename "$b")
    echo "== $name"
    t=$SECONDS
    if [ "$name" = x_printf_bench ]; then
        "$b" "${tables[@]}"
    else
        "$b"
    fi
    echo "== $name: $(took $t), load $(load)"
done
# The board farm: a whole LAVA instance on this build (root, as LAVA's workers run).
t=$SECONDS
echo "== farm_bench"
bash bench/farm_bench.sh "$dir"
echo "== farm_bench: $(took $t), load $(load)"
echo "== bench.sh: $(took $start) on $(nproc) cores, load $(load)"
