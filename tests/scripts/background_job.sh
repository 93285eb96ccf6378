#!/usr/bin/env bash
# background_job.sh PROGRAM ARGS...: runs PROGRAM as a background job of this non-interactive
# shell, where it starts with SIGINT and SIGQUIT ignored (checked on a probe job first, so
# that the test cannot pass without the condition it is for), and exits with its status.
set -u
# The probe reads its own mask once it runs: the shell sets it between the fork and the exec.
ignored=$(awk '$1 == "SigIgn:" { print $2 }' /proc/self/status & wait $!)
# SIGINT is bit 1 and SIGQUIT bit 2 of the mask.
if (((16#$ignored & 6) != 6)); then
    echo "FAIL: a background job here does not start with SIGINT and SIGQUIT ignored ($ignored)"
    exit 1
fi
"$@" &
wait $!
