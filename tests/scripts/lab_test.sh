#!/usr/bin/env bash
# lab_test.sh SOURCE_DIR SCRATCH: runs scripts/lab.sh as a person does, from a copy of the
# checkout at a path with a space and from another working directory:
#   1. in a terminal (a tmux pane), on an image the person names: one line per build step,
#      then the board's console, where the receiver's line carries the image's cksum and the
#      command it prints for the sensor sets the temperature that `temp` then reads; CTRL+D
#      ends the loader and the script with status 0;
#   2. once more with -b 921600, which the board's line takes too;
#   3. twice at once outside a terminal (each run its own folder), then the QEMU and loader
#      commands one of them printed, run again as they stand;
#   4. on the ARM board (--arm), in a terminal, where its console answers `echo`.
# Skipped (77) without QEMU's sensor model.
set -euo pipefail
src=$1
scratch=$2
rm -rf "$scratch"
mkdir -p "$scratch"
# A tmux server of its own for each run (a server that is told to end takes a moment).
sock=$scratch/tmux.sock
# shellcheck source=tests/scripts/pane.sh
. "$src/tests/scripts/pane.sh"
# lab.sh keeps each run's folder: here in one of the test's (short, for the sockets' names),
# removed at its end.
TMPDIR=$(mktemp -d /tmp/vornal-lab-test.XXXXXX)
export TMPDIR
work= # the folder of the QEMU that step 3 starts again, which a failure must end too
trap 'for sock in "$scratch"/tmux*.sock; do tm kill-server 2>/dev/null || true; done
      [ -z "$work" ] || printf "%s\n" "{\"execute\":\"qmp_capabilities\"}" "{\"execute\":\"quit\"}" |
          socat -t 2 - "UNIX-CONNECT:$work/qmp" >/dev/null 2>&1 || true
      rm -rf "$TMPDIR"' EXIT
[ "$(bash "$src/lab/qemu-malta.sh" --probe)" != none ] || { echo "no qemu-system-mipsel"; exit 77; }
case "$(bash "$src/lab/qemu-malta.sh" --probe)" in *" sensor") ;; *) echo "no sensor model"; exit 77 ;; esac

# The checkout as committed and as it stands, at a path with a space.
co="$scratch/check out"
mkdir -p "$co"
git -C "$src" ls-files -z --cached --others --exclude-standard |
    (cd "$src" && xargs -0 tar -cf - --no-recursion) | tar -xf - -C "$co"
lab="$co/scripts/lab.sh"
cd "$scratch" # any folder but the checkout's

# Runs lab.sh with the given words in a new pane, its working directory this one.
start() {
    local cmd
    cmd=$(printf '%q ' bash "$lab" "$@")
    tm new-session -d -x 200 -y 50 -c "$scratch" "$cmd; echo \"lab.sh exited \$?\"; sleep 600"
}

# 1. The first run builds, a line a step; the second uploads an image the person names (the
# board's application under another name, at its address), from a folder of their own.
start
wait_for "lab> " 300 || fail "no console"
out=$(screen)
echo "$out"
# Before the first command: the build steps, a line each (and an install line when needed).
head=$(sed '/^\[lab\] /,$d' <<<"$out" | grep -v '^$' | grep -v '^installing: ' || true)
steps=$(grep -c -E '^(configuring|building|QEMU) .*\.\.\. done \([0-9]+\.[0-9] s\)$' <<<"$head" || true)
[ "$steps" = 5 ] || fail "expected 5 step lines, got: $head"
[ "$(wc -l <<<"$head")" = 5 ] || fail "more than the steps before the board: $head"
tm send-keys C-d
wait_for "lab.sh exited 0" 20 || fail "CTRL+D did not end the first run with status 0"
tm kill-server
sock=$scratch/tmux-image.sock
img="$scratch/my image.bin"
cp "$co/build-lab/lab/app.bin" "$img"
start --image "my image.bin" --address 0x80000000
wait_for "lab> " 60 || fail "no console on my image.bin"
out=$(screen)
read -r crc size _ < <(cksum "$img")
grep -qF "receiver: $size bytes at 0x80000000, cksum $crc; starting it" <<<"$out" ||
    fail "the receiver did not start my image.bin whole"
grep -qF "uploading my image.bin to 0x80000000" <<<"$out" || fail "the image is not named"

# The sensor's command as shown, run as it stands; the range the script itself checks.
cmd=$(grep '^\$ bash .*lab-temp\.sh ' <<<"$out" | sed 's/^\$ //') || fail "no sensor command"
got=$(bash -c "$cmd") || fail "the sensor command exited $?: $got"
[ "$got" = "sensor set to 23.5 C" ] || fail "the sensor command said: $got"
tm send-keys -l "temp"
tm send-keys Enter
wait_for "temp: 23.5000 C" 10 || fail "the board does not read 23.5 C"
for bad in 200 -128.5 128; do
    said=$(bash -c "${cmd% *} $bad" 2>&1) && fail "$bad C was taken: $said"
    grep -q "^lab-temp: $bad C is outside the sensor's -128 to 127.999 C$" <<<"$said" ||
        fail "no refusal of $bad: $said"
done
tm send-keys C-d
wait_for "lab.sh exited 0" 20 || fail "CTRL+D did not end the lab with status 0"
tm kill-server

# 2. Another rate, the build already there: the board's UART runs at the loader's -b, as QEMU
# holds its clock (COM1 is serial0 of the Malta's Super I/O).
sock=$scratch/tmux-921600.sock
start -b 921600
wait_for "lab> " 60 || fail "no console at 921600 baud"
out=$(screen)
echo "$out"
qmp=$(grep '^\$ bash .*lab-temp\.sh ' <<<"$out" | awk '{ print $(NF - 1) }') || fail "no QMP socket"
ask() { printf '%s\n' '{"execute":"qmp_capabilities"}' "$1" | socat -t 2 - "UNIX-CONNECT:$qmp" | tr -d "\r" | tail -n 1; }
superio=$(ask '{"execute":"qom-list","arguments":{"path":"/machine/unattached"}}' |
    grep -o '"device\[[0-9]*\]", "type": "child<fdc37m81x-superio>"' | cut -d'"' -f2) ||
    fail "no Super I/O in QEMU's object tree"
got=$(ask "{\"execute\":\"qom-get\",\"arguments\":{\"path\":\"/machine/unattached/$superio/serial0/serial\",\"property\":\"baudbase\"}}")
[ "$got" = '{"return": 921600}' ] || fail "the board's UART is not at 921600 baud: $got"
grep -q "^\[lab\]   its UART at 921600 baud is the socket " <<<"$out" || fail "the rate is not shown"
tm send-keys -l "echo"
tm send-keys Enter
wait_for "tmp275: [echo] i2c link OK" 10 || fail "the console does not answer at 921600 baud"
tm send-keys C-d
wait_for "lab.sh exited 0" 20 || fail "CTRL+D did not end the lab at 921600 baud with status 0"
tm kill-server

# 3. Two runs at once, outside a terminal: each its own folder, both upload.
bash "$lab" </dev/null >"$scratch/run1.out" 2>&1 &
r1=$!
bash "$lab" </dev/null >"$scratch/run2.out" 2>&1 &
r2=$!
wait $r1 || fail "the first of two runs at once failed: $(cat "$scratch/run1.out")"
wait $r2 || fail "the second of two runs at once failed: $(cat "$scratch/run2.out")"
for r in 1 2; do
    grep -q 'uploading data\.\.\. done' "$scratch/run$r.out" ||
        fail "run $r did not upload: $(cat "$scratch/run$r.out")"
done
folder() { grep -o "this run's files: [^)]*" "$1" | sed 's/^[^:]*: //'; }
[ "$(folder "$scratch/run1.out")" != "$(folder "$scratch/run2.out")" ] || fail "two runs shared a folder"
# Its commands again, as they stand: QEMU in the background, then the loader.
qemu_cmd=$(grep '^\$ bash .*qemu-malta\.sh ' "$scratch/run1.out" | sed 's/^\$ //')
loader_cmd=$(grep '^\$ LD_PRELOAD=' "$scratch/run1.out" | sed 's/^\$ //')
[ -n "$qemu_cmd" ] && [ -n "$loader_cmd" ] || fail "the commands are not shown: $(cat "$scratch/run1.out")"
work=$(folder "$scratch/run1.out")
[ ! -e "$work/line" ] || fail "QEMU left its socket behind"
bash -c "$qemu_cmd"
for _ in $(seq 100); do [ -S "$work/line" ] && break; sleep 0.1; done
again=$(bash -c "$loader_cmd" 2>&1) || fail "the loader command again: $again"
grep -q 'uploading data\.\.\. done' <<<"$again" || fail "the loader command did not upload: $again"
printf '%s\n' '{"execute":"qmp_capabilities"}' '{"execute":"quit"}' |
    socat -t 2 - "UNIX-CONNECT:$work/qmp" >/dev/null || true

# 4. The ARM board, where this machine has it.
if [ "$(bash "$src/lab/qemu-versatile.sh" --probe)" != none ] && command -v arm-none-eabi-gcc >/dev/null; then
    sock=$scratch/tmux-arm.sock
    start --arm
    wait_for "lab> " 120 || fail "no console on the ARM board"
    tm send-keys -l "echo"
    tm send-keys Enter
    wait_for "tmp275: [echo] i2c link OK" 10 || fail "the ARM board's console does not answer"
    tm send-keys C-d
    wait_for "lab.sh exited 0" 20 || fail "CTRL+D did not end the ARM lab with status 0"
    screen
fi
echo "lab_test: ok"
