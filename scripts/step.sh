# Sourced by the light scripts (demo.sh, lab.sh): `step WHAT COMMAND...` runs a build step
# with its output in $log, on one line: "WHAT... done (1.2 s)"; on a failure it shows the
# end of the log and exits.
step() {
    local what=$1 t0=$EPOCHREALTIME
    shift
    printf '%s... ' "$what"
    if ! "$@" >>"$log" 2>&1; then
        echo "failed; the end of $log:"
        tail -n 30 "$log"
        exit 1
    fi
    awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "done (%.1f s)\n", b - a }'
}
