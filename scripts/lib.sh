# Sourced by the light scripts (demo.sh, lab.sh), which install and build only what they need.
#
# `step WHAT COMMAND...` runs a build step with its output in $log, on one line:
# "WHAT... done (1.2 s)"; on a failure it shows the end of the log and exits.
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

# `light_build WHAT DIR LOG "TARGETS" CMAKE_OPTION...` configures a build without the tests
# into $BUILD_DIR, else DIR, and builds only TARGETS, a step each; it sets build (the folder,
# absolute) and log (LOG there, the compiler's output).
light_build() {
    local what=$1 targets=$4
    build=${BUILD_DIR:-$2}
    mkdir -p "$build"
    build=$(realpath "$build")
    log=$build/$3
    : >"$log"
    shift 4
    step "configuring $what only" cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DLOADER_TESTS=OFF "$@"
    for t in $targets; do
        step "building $t" cmake --build "$build" -j "$(nproc)" --target "$t"
    done
}
