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
# The preload by its absolute path; below a path with a blank, which LD_PRELOAD cannot carry,
# by its folder on LD_LIBRARY_PATH.
adapter=$scratch/build-demo/tools/vftdi
preload="LD_PRELOAD=$adapter/libvftdi.so"
[[ $adapter != *' '* ]] || preload="LD_LIBRARY_PATH=$(printf %q "$adapter") LD_PRELOAD=libvftdi.so"
[[ ${cmds[1]} == "$preload VFTDI_SOCKET="* ]] ||
    fail "the preload is not shown with its absolute path: ${cmds[1]}"
rm -f build-demo/demo/received.bin
bash -c "${cmds[0]}"
wait_for_socket build-demo/demo/line 5 || fail "the copied board command started no board"
again=$(bash -c "${cmds[1]}") || fail "the copied loader command exited $?: $again"
wait
grep -q '^uploading data\.\.\. done$' <<<"$again" || fail "no upload: $again"
cmp build-demo/demo/sample.bin build-demo/demo/received.bin || fail "the board's copy differs"

# A loader that ends at once ends the demo at once, with the loader's status: the board, never
# reached or already left, stops waiting (the timeout bounds the 60 s it used to wait).
usage="usage: $scratch/build-demo/loader/loader DEV \*\.bin 0xXXXXXXXX 0xXX \[-b baudrate\] \[-t tty\]"
refused="unable to set baudrate: -1 (Unsupported baudrate\..*"
while IFS='|' read -r args said board; do
    status=0
    # shellcheck disable=SC2086 # the words of the case
    got=$(BUILD_DIR=$scratch/build-demo timeout 30 bash "$src/scripts/demo.sh" $args </dev/null) ||
        status=$?
    [ $status = 255 ] || fail "demo.sh $args exited $status: $got"
    grep -qx -- "$said" <<<"$got" || fail "demo.sh $args: not the loader's text: $got"
    [ "$(tail -n 1 <<<"$got")" = "$board" ] || fail "demo.sh $args: not the board's end: $got"
    ! grep -q "the board's copy" <<<"$got" || fail "demo.sh $args compared a copy: $got"
done <<CASES
-b|$usage|board: nobody connected
-x|$usage|board: nobody connected
--help|$usage|board: nobody connected
-b 115|$refused|board: line closed
CASES
echo "demo_test: ok"
