#!/usr/bin/env bash
# link_test.sh SOURCE_DIR SCRATCH: links the receiver for Cortex-M0 (thumb) and ARM926 with
# -nostdlib -ffreestanding and the least board (link_board.c): a division or a library call
# would be an undefined symbol. Prints each core's code size and the deepest stack, from GCC's
# call graph with frame sizes (-fcallgraph-info=su). Skipped (77) without arm-none-eabi-gcc.
set -euo pipefail
src=$1 scratch=$2
command -v arm-none-eabi-gcc >/dev/null || { echo "no arm-none-eabi-gcc (Debian package gcc-arm-none-eabi)"; exit 77; }
rm -rf "$scratch" && mkdir -p "$scratch" && cd "$scratch"

# The deepest path's bytes over the call graph files given: each node's static frame, the
# board's functions included; a node without a figure counts 0.
deepest() {
    awk '
    function name(s) { sub(/^.*:/, "", s); return s } # "FILE:fn" for the file-local ones
    /^node:/ {
        match($0, /title: "[^"]*"/); t = name(substr($0, RSTART + 8, RLENGTH - 9))
        n = 0; if (match($0, /[0-9]+ bytes/)) n = substr($0, RSTART, RLENGTH) + 0
        if (n > frame[t]) frame[t] = n
    }
    /^edge:/ {
        match($0, /sourcename: "[^"]*"/); a = name(substr($0, RSTART + 13, RLENGTH - 14))
        match($0, /targetname: "[^"]*"/); calls[a] = calls[a] " " name(substr($0, RSTART + 13, RLENGTH - 14))
    }
    function depth(f,    k, n, i, d, best) {
        if (f in memo) return memo[f]
        memo[f] = 0 # the receiver does not recurse: a cycle would count once
        n = split(calls[f], k, " ")
        for (i = 1; i <= n; i++) { d = depth(k[i]); if (d > best) best = d }
        return memo[f] = frame[f] + best
    }
    END { print depth("receiver_run") }' "$@"
}

for core in "cortex-m0 -mthumb" "arm926ej-s -marm"; do
    name=${core%% *}
    # shellcheck disable=SC2086 # the core's flags
    arm-none-eabi-gcc -mcpu=$core -std=c99 -Os -Wall -Wextra -Werror -ffreestanding -nostdlib \
        -fcallgraph-info=su -I"$src/receiver" "$src/receiver/receiver.c" \
        "$src/tests/receiver/link_board.c" -Wl,--entry=receiver_run -Wl,--fatal-warnings \
        -o "$name.elf"
    undefined=$(arm-none-eabi-nm -u "$name.elf")
    [ -z "$undefined" ] || { echo "FAIL: $name needs $undefined"; exit 1; }
    text=$(arm-none-eabi-size -A "$name.elf" | awk '$1 == ".text" { print $2 }')
    depth=$(deepest "$name".elf-*.ci)
    echo "[ figure ] receiver on $name, -Os: $text bytes of code, stack $depth bytes deep"
done
echo "link_test: ok"
