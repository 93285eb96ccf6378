# shellcheck shell=bash
# What the script tests share, sourced: a tmux server of their own at $sock (set it before
# the first call) and its pane, as a person sees it.

tm() { tmux -S "$sock" -f /dev/null "$@"; }

# The pane's screen, its history included, wrapped lines joined.
screen() { tm capture-pane -p -S - -J; }

# `wait_for TEXT SECONDS` waits until the screen shows TEXT; returns 1 when it did not.
wait_for() {
    for _ in $(seq $(($2 * 10))); do
        screen | grep -qF -- "$1" && return 0
        sleep 0.1
    done
    return 1
}

# `fail WHY...` says why, shows the screen and exits 1.
fail() {
    echo "FAIL: $*"
    tm capture-pane -p -S - 2>/dev/null || true
    exit 1
}
