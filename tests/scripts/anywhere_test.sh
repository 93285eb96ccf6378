#!/usr/bin/env bash
# anywhere_test.sh SOURCE_DIR SCRATCH: the scripts of a copy of the checkout (no .git, no
# builds, so light builds only) under a path with a blank, from another such folder: deps.sh,
# build.sh of the loader alone, analyze.sh on a planted fault, and two demos at once: one in a
# terminal (tmux) that waits for a build the test holds and keeps its folder, one beside it in
# another, its commands copied.
set -euo pipefail
src=$1
scratch=$2
rm -rf "$scratch"
copy="$scratch/a checkout"
cwd="$scratch/some where"
mkdir -p "$copy" "$cwd"
tar -C "$src" --exclude=./.git --exclude='./build*' -cf - . | tar -C "$copy" -xf -
# shellcheck source=scripts/lib.sh
. "$copy/scripts/lib.sh"
cd "$cwd"
sock=$scratch/tmux.sock
# shellcheck source=tests/scripts/pane.sh
. "$src/tests/scripts/pane.sh"
trap 'tm kill-server 2>/dev/null || true' EXIT

bash "$copy/scripts/deps.sh" demo || fail "deps.sh demo exited $?"

out=$(BUILD_DIR="$copy/build the loader" bash "$copy/scripts/build.sh" -DLOADER_TESTS=OFF \
    -DLOADER_DRIVER=OFF 2>&1) || fail "build.sh exited $?: $out"
version=$("$copy/build the loader/loader/loader" -v) || fail "the loader built does not run"
[[ $version =~ ^UNIX\ [A-Z][a-z]{2}\ [\ 123][0-9]\ [0-9]{4}$ ]] || fail "loader -v: $version"

# The analysis sees a fault planted in the copy, with its path relative to the checkout: one
# that only clang-tidy finds, whose lines name the file by its absolute path.
cp "$copy/loader/tio.cpp" "$scratch/tio.cpp"
printf '\n#include <string.h>\nint planted(const char *s)\n{\n    if (strcmp(s, "x"))\n        return 1;\n    return 0;\n}\n' >>"$copy/loader/tio.cpp"
status=0
out=$(bash "$copy/scripts/analyze.sh" 2>&1) || status=$?
[ $status = 1 ] || fail "analyze.sh exited $status: $out"
line=$(grep -n 'if (strcmp(s, "x"))' "$copy/loader/tio.cpp" | cut -d: -f1)
grep -q "^loader/tio\.cpp:$line:" <<<"$out" || fail "analyze.sh did not show the planted fault: $out"
mv "$scratch/tio.cpp" "$copy/loader/tio.cpp"
rm -rf "$copy/build-analyze"

# The first run finds the build folder taken (the lock a light build holds while it builds).
build=$copy/build-demo
mkdir -p "$build"
exec {lock}>"$build/.build.lock"
flock "$lock"
tm new-session -d -x 250 -y 50 "cd $(printf %q "$cwd") && bash $(printf %q "$copy/scripts/demo.sh");
    echo \"demo.sh exited \$?\"; sleep 600" {lock}>&- # the server must not hold the lock
wait_for "waiting for the build another run is making in $build... " 120 ||
    fail "the first run did not wait for the build"
sleep 1
! screen | grep -q '^configuring ' || fail "the first run built while the build was taken"
exec {lock}>&-
wait_for "[terminal mode] CTRL+D to quit" 120 || fail "the first run reached no terminal mode"

# The second run, while the first holds its folder.
out=$(bash "$copy/scripts/demo.sh" </dev/null) || fail "the second run exited $?: $out"
echo "$out"
grep -qx "\[the board's copy of the image matches sample.bin\]" <<<"$out" || fail "no match line"
mapfile -t cmds < <(grep '^\$ ' <<<"$out" | sed 's/^\$ //')
[ ${#cmds[@]} = 2 ] || fail "expected 2 commands, got ${#cmds[@]}"
q_work=$(printf %q "$build/demo-2")
[[ ${cmds[0]} == *" --socket $q_work/line "* ]] || fail "not the second folder: ${cmds[0]}"
rm -f "$build/demo-2/received.bin"
bash -c "${cmds[0]}"
wait_for_socket "$build/demo-2/line" 5 || fail "the copied board command started no board"
again=$(bash -c "${cmds[1]}") || fail "the copied loader command exited $?: $again"
wait
grep -q '^uploading data\.\.\. done$' <<<"$again" || fail "no upload: $again"
cmp "$build/demo-2/sample.bin" "$build/demo-2/received.bin" || fail "the board's copy differs"

tm send-keys C-d
wait_for "demo.sh exited 0" 20 || fail "CTRL+D did not end the first run with status 0"
first=$(screen)
echo "$first"
grep -qx "\[the board's copy of the image matches sample.bin\]" <<<"$first" ||
    fail "the first run's copy does not match"
grep -qF -- "--socket $(printf %q "$build/demo/line") " <<<"$first" ||
    fail "the first run did not keep the first folder"
echo "anywhere_test: ok"
