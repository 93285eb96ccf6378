#!/usr/bin/env bash
# enter_test.sh SOURCE_DIR LOADER ADAPTER SCRATCH: what Enter sends to the board in the
# terminal mode, typed in a real terminal (a tmux pane) as the documents tell it: LF as the
# terminal's icrnl makes it; CR for the run framed by `stty -icrnl` and `stty icrnl`, after
# which the terminal translates again. The board is socat on the adapter's line: it answers
# the request and keeps every byte that follows the image.
set -euo pipefail
src=$1
loader=$2
adapter=$3
scratch=$4
rm -rf "$scratch"
mkdir -p "$scratch"
# shellcheck source=scripts/lib.sh
. "$src/scripts/lib.sh"
sock=$scratch/tmux.sock
# shellcheck source=tests/scripts/pane.sh
. "$src/tests/scripts/pane.sh"
board=
trap 'tm kill-server 2>/dev/null || true; [ -z "$board" ] || kill $board 2>/dev/null || true' EXIT
image=$scratch/image.bin
printf '0123456789abcdef' >"$image"
preload_env "$adapter"
run="$(printf '%q ' "${env[@]}")VFTDI_SOCKET=$(printf %q "$scratch/line")"
run+=" $(printf %q "$loader") libftdi $(printf %q "$image") 0x80000000 0x43 -b 115200 -t \$(tty)"

# The board: the request (16 bytes, read one at a time so that none of the image is taken),
# the answer, the 16 bytes of the image, then every typed byte into a file.
cat >"$scratch/board.sh" <<'BOARD'
dd bs=1 count=16 2>/dev/null >/dev/null
printf 'ACK\0'
dd bs=1 count=16 2>/dev/null >/dev/null
exec cat >typed
BOARD

# before | after | what the board gets for "x" and Enter
while IFS='|' read -r before after want; do
    rm -f "$scratch/typed" "$scratch/line" "$scratch/settings"
    (cd "$scratch" && exec socat UNIX-LISTEN:line SYSTEM:"sh board.sh") &
    board=$!
    wait_for_socket "$scratch/line" 5 || fail "socat did not listen"
    tm new-session -d -x 120 -y 30 "$before$run; $after stty -a >$(printf %q "$scratch/settings");
        echo 'run ended'; sleep 600"
    wait_for "[terminal mode] CTRL+D to quit" 20 || fail "no terminal mode ($before)"
    tm send-keys -l x
    tm send-keys Enter
    for _ in $(seq 100); do
        [ "$(wc -c <"$scratch/typed" 2>/dev/null || echo 0)" -ge 2 ] && break
        sleep 0.1
    done
    tm send-keys C-d
    wait_for "run ended" 20 || fail "CTRL+D did not end the run ($before)"
    got=$(od -An -c "$scratch/typed" | tr -s ' ')
    [ "$got" = " $want" ] || fail "${before:-by default} Enter sent:$got, not $want"
    grep -qw -- -icrnl "$scratch/settings" && fail "the terminal no longer translates CR after the run"
    grep -qw icrnl "$scratch/settings" || fail "no icrnl in: $(cat "$scratch/settings")"
    wait $board || true
    board=
    tm kill-server
done <<'CASES'
||x \n
stty -icrnl; |stty icrnl;|x \r
CASES
echo "enter_test: ok"
