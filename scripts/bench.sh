#!/usr/bin/env bash
# Builds everything and prints the benchmarks' figures (ratios and goals; nothing asserted).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh >/dev/null
dir=${BUILD_DIR:-build}
# The guest for the figures on the real Linux USB stack (vm_bench); skipped where it cannot run.
ctest --test-dir "$dir" -R '^vm_image$' >/dev/null || true
for b in "$dir"/bench/*_bench; do
    [ -x "$b" ] || continue
    echo "== $(basename "$b")"
    "$b"
done
