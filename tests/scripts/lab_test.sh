#!/usr/bin/env bash
# lab_test.sh SOURCE_DIR SCRATCH: runs scripts/lab.sh as a person does, in a terminal (a tmux
# pane), into SCRATCH/build-lab: one line per build step, then the board's console, where the
# command it prints for the sensor sets the temperature that `temp` then reads; CTRL+D ends the
# loader and the script with status 0. Then once more with -b 921600, which the board's line
# takes too. Skipped (77) without QEMU's sensor model.
set -euo pipefail
src=$1
scratch=$2
rm -rf "$scratch"
mkdir -p "$scratch"
# A tmux server of its own for each run (a server that is told to end takes a moment).
sock=$scratch/tmux.sock
tm() { tmux -S "$sock" -f /dev/null "$@"; }
trap 'for sock in "$scratch"/tmux*.sock; do tm kill-server 2>/dev/null || true; done' EXIT
fail() {
    echo "FAIL: $*"
    tm capture-pane -p -S - 2>/dev/null || true
    exit 1
}
[ "$(bash "$src/lab/qemu-malta.sh" --probe)" != none ] || { echo "no qemu-system-mipsel"; exit 77; }
case "$(bash "$src/lab/qemu-malta.sh" --probe)" in *" sensor") ;; *) echo "no sensor model"; exit 77 ;; esac

screen() { tm capture-pane -p -S - -J; }
# Waits up to $2 seconds until the screen shows the text $1.
wait_for() {
    for _ in $(seq $(($2 * 10))); do
        screen | grep -qF -- "$1" && return 0
        sleep 0.1
    done
    return 1
}
tm new-session -d -x 200 -y 50 "BUILD_DIR=$scratch/build-lab bash $src/scripts/lab.sh; echo \"lab.sh exited \$?\"; sleep 600"
wait_for "lab> " 240 || fail "no console"
out=$(screen)
echo "$out"

# Before the first command: the build steps, a line each (and an install line when needed).
head=$(sed '/^\[lab\] /,$d' <<<"$out" | grep -v '^$' | grep -v '^installing: ' || true)
steps=$(grep -c -E '^(configuring|building|QEMU) .*\.\.\. done \([0-9]+\.[0-9] s\)$' <<<"$head" || true)
[ "$steps" = 5 ] || fail "expected 5 step lines, got: $head"
[ "$(wc -l <<<"$head")" = 5 ] || fail "more than the steps before the board: $head"

# The sensor's command as shown, run as it stands.
cmd=$(grep '^\$ bash .*lab-temp\.sh ' <<<"$out" | sed 's/^\$ //') || fail "no sensor command"
got=$(bash -c "$cmd") || fail "the sensor command exited $?: $got"
[ "$got" = "sensor set to 23.5 C" ] || fail "the sensor command said: $got"
tm send-keys -l "temp"
tm send-keys Enter
wait_for "temp: 23.5000 C" 10 || fail "the board does not read 23.5 C"
bad=$(bash -c "${cmd% *} 200" 2>&1) && fail "200 C was taken: $bad"
grep -q "^lab-temp: QEMU refused: " <<<"$bad" || fail "no refusal: $bad"
tm send-keys C-d
wait_for "lab.sh exited 0" 20 || fail "CTRL+D did not end the lab with status 0"
tm kill-server
sock=$scratch/tmux-921600.sock

# Again at another rate, the build already there: the board's UART runs at the loader's -b,
# as QEMU holds its clock (COM1 is serial0 of the Malta's Super I/O).
tm new-session -d -x 200 -y 50 "BUILD_DIR=$scratch/build-lab bash $src/scripts/lab.sh -b 921600; echo \"lab.sh exited \$?\"; sleep 600"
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
grep -q "^\[lab\]   COM1 at 921600 baud is the socket " <<<"$out" || fail "the rate is not shown"
tm send-keys -l "echo"
tm send-keys Enter
wait_for "tmp275: [echo] i2c link OK" 10 || fail "the console does not answer at 921600 baud"
tm send-keys C-d
wait_for "lab.sh exited 0" 20 || fail "CTRL+D did not end the lab at 921600 baud with status 0"
echo "lab_test: ok"
