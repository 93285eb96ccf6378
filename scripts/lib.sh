# shellcheck shell=bash
# What the scripts share; sourced (`. scripts/lib.sh`), never run. Each function's contract
# is beside it; they return a status and exit only where they say so.

# The per-machine cache of what takes minutes to make (QEMU with the sensor model, the
# guest's kernel): outside every checkout, shared by all of them on the machine.
# shellcheck disable=SC2034 # for the scripts that source this
vornal_cache=${XDG_CACHE_HOME:-$HOME/.cache}/vornal

# `as_root COMMAND...` runs COMMAND as root: through sudo unless this is root already.
as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# `apt_get ARGS...` runs apt-get as root, never asking, and waiting up to 15 minutes for
# another install's lock (a second build started alongside) instead of failing.
apt_get() {
    as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 "$@"
}

# `missing_packages PKG...` prints those of the Debian packages PKG that are not installed,
# one a line.
missing_packages() {
    local p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
    done
}

# `install_missing PKG...` installs those of PKG that are missing, after the line
# "installing: PKG..." on the standard output, with apt's own output where the caller's goes;
# does nothing when all are there. Returns apt-get's status.
install_missing() {
    local missing
    mapfile -t missing < <(missing_packages "$@")
    [ ${#missing[@]} -gt 0 ] || return 0
    echo "installing: ${missing[*]}"
    apt_get update -qq && apt_get install -y -qq --no-install-recommends "${missing[@]}"
}

# `wait_for_socket PATH SECONDS` waits up to SECONDS for a Unix socket at PATH (a server
# that binds it there is ready); returns 1 when none came.
wait_for_socket() {
    local i
    for ((i = 0; i < $2 * 20; i++)); do
        [ -S "$1" ] && return 0
        sleep 0.05
    done
    [ -S "$1" ]
}

# `preload_env LIB` sets the array env to the assignments that preload the shared library LIB
# (the virtual adapter). LD_PRELOAD parts its list at blanks, with no escape: a path holding
# one is named by its file name, found on LD_LIBRARY_PATH (which parts at colons only).
preload_env() {
    if [[ $1 == *' '* ]]; then
        env=(LD_LIBRARY_PATH="$(dirname "$1")" LD_PRELOAD="$(basename "$1")")
    else
        env=(LD_PRELOAD="$1")
    fi
}

# The light builds (demo.sh, lab.sh) install and build only what they need, a line a step.
#
# `attempt WHAT COMMAND...` prints "WHAT... " and runs COMMAND with its output added to $log;
# when it works it ends the line with "done (1.2 s)" and returns 0, else it returns
# COMMAND's status and leaves the line to the caller.
attempt() {
    local what=$1 t0=$EPOCHREALTIME status=0
    shift
    printf '%s... ' "$what"
    "$@" >>"$log" 2>&1 || status=$?
    [ $status -eq 0 ] || return $status
    awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "done (%.1f s)\n", b - a }'
}

# `step WHAT COMMAND...` is an attempt that must work: on a failure it shows the end of $log
# and exits.
step() {
    attempt "$@" && return 0
    echo "failed; the end of $log:"
    tail -n 30 "$log"
    exit 1
}

# `light_build WHAT DIR LOG "TARGETS" CMAKE_OPTION...` configures a build without the tests
# into $BUILD_DIR, else DIR, and builds only TARGETS, a step each; it sets build (the folder,
# absolute) and log (LOG there, the compiler's output). A run that finds another run building
# in the same folder says so and waits for it (a lock on the folder's .build.lock), so that two
# builds never write one tree at once.
light_build() {
    local what=$1 targets=$4 lock t
    build=${BUILD_DIR:-$2}
    mkdir -p "$build"
    build=$(realpath "$build")
    log=$build/$3
    shift 4
    exec {lock}>"$build/.build.lock"
    flock -n "$lock" || step "waiting for the build another run is making in $build" flock "$lock"
    : >"$log"
    step "configuring $what only" cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DLOADER_TESTS=OFF "$@"
    for t in $targets; do
        step "building $t" cmake --build "$build" -j "$(nproc)" --target "$t"
    done
    exec {lock}>&-
}
