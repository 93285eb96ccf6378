#!/usr/bin/env bash
# demo_test.sh SOURCE_DIR SCRATCH: runs scripts/demo.sh as a first-time user does (no
# terminal), into SCRATCH/build-demo, from SCRATCH. It must show one line per build step and
# nothing of the compiler, end with the board's copy matching, and the two commands it shows
# must work again when copied.
set -euo pipefail
src=$1
scratch=$2
# shellcheck source=scripts/lib.sh
. "$src/scripts/lib.sh"
rm -rf "$scratch"
mkdir -p "$scratch"
cd "$scratch"
fail() {
    echo "FAIL: $*"
    exit 1
}

out=$(BUILD_DIR=$scratch/build-demo bash "$src/scripts/demo.sh" </dev/null) || fail "demo exited $?: $out"
echo "$out"

# Before the first command: the build steps, a line each (and an install line when needed).
head=$(sed '/^\$ /,$d' <<<"$out" | grep -v '^$' | grep -v '^installing: ' || true)
steps=$(grep -c -E '^(configuring|building) .*\.\.\. done \([0-9]+\.[0-9] s\)$' <<<"$head" || true)
[ "$steps" = 4 ] || fail "expected 4 step lines, got: $head"
[ "$(wc -l <<<"$head")" = 4 ] || fail "more than the steps before the commands: $head"
grep -qx "\[the board's copy of the image matches sample.bin\]" <<<"$out" || fail "no match line"

# The two commands as shown, run again as they stand.
mapfile -t cmds < <(grep '^\$ ' <<<"$out" | sed 's/^\$ //')
[ ${#cmds[@]} = 2 ] || fail "expected 2 commands, got ${#cmds[@]}"
grep -q '^build-demo/tools/vboard/vboard --socket build-demo/demo/line ' <<<"${cmds[0]}" ||
    fail "the board's command is not relative to where the demo ran: ${cmds[0]}"
grep -q "^LD_PRELOAD=$scratch/build-demo/tools/vftdi/libvftdi.so VFTDI_SOCKET=" <<<"${cmds[1]}" ||
    fail "the preload is not shown with its absolute path: ${cmds[1]}"
rm -f build-demo/demo/received.bin
bash -c "${cmds[0]}"
wait_for_socket build-demo/demo/line 5 || fail "the copied board command started no board"
again=$(bash -c "${cmds[1]}") || fail "the copied loader command exited $?: $again"
wait
grep -q '^uploading data\.\.\. done$' <<<"$again" || fail "no upload: $again"
cmp build-demo/demo/sample.bin build-demo/demo/received.bin || fail "the board's copy differs"
echo "demo_test: ok"
