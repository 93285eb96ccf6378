#!/bin/sh
# Builds the x_vsprintf fuzz target with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs it for a bounded time from the seed corpus.
# Usage: x_vsprintf_fuzz.sh CLANGXX SOURCE_DIR WORK_DIR   (X_FUZZ_SECONDS, default 25)
set -eu
cxx=$1 src=$2 work=$3
mkdir -p "$work/corpus"
"$cxx" -std=c++17 -g -O1 -Wall -Wextra -Werror \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    -I "$src/loader" "$src/fuzz/x_vsprintf_fuzz.cpp" "$src/loader/x_printf.cpp" \
    -o "$work/x_vsprintf_fuzz"
# New inputs go to the work corpus; the seeds in the tree are only read.
exec "$work/x_vsprintf_fuzz" -max_total_time="${X_FUZZ_SECONDS:-25}" -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" \
    "$src/fuzz/x_vsprintf_corpus"
