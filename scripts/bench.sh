#!/usr/bin/env bash
# Builds everything and prints the benchmarks' figures, each with its goal (nothing asserted).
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
bash scripts/build.sh >/dev/null
dir=${BUILD_DIR:-build}
# The guest for the figures on the real Linux USB stack (vm_bench); skipped where it cannot run.
ctest --test-dir "$dir" -R '^vm_image$' >/dev/null || true
for b in "$dir"/bench/*_bench; do
    [ -x "$b" ] || continue
    echo "== $(basename "$b")"
    if [ "$(basename "$b")" = x_printf_bench ]; then
        "$b" "${tables[@]}"
    else
        "$b"
    fi
done
# The board farm: a whole LAVA instance on this build (root, as LAVA's workers run).
echo "== farm_bench"
bash bench/farm_bench.sh "$dir"
