#!/usr/bin/env bash
# A board farm on this machine: a LAVA instance stood up from nothing and taken down again.
# PostgreSQL (a cluster of its own in a scratch folder), lava-server's API, publisher and
# scheduler, and two lava-workers connected over HTTP as two hosts would be, each in a mount
# namespace of its own and with two boards: worker-1 has the virtual boards vboard-01 and
# vboard-02, worker-2 the virtual board vboard-03 and the emulated lab board malta-01 (QEMU's
# MIPS Malta). The loader reaches each board through the virtual adapter, as LAVA runs it
# with farm/lava/ (device types, dictionaries, jobs, the console helper).
#
#   farm.sh            stands it up, runs an example job on each board with lavacli, shows
#                      their results, and takes it all down
#   farm.sh up [DIR]   stands it up in DIR (by default a new folder in /tmp) and leaves it
#                      running; it prints the lavacli command that reaches it
#   farm.sh down DIR   ends every process it started and removes DIR
#   farm.sh device DIR NAME vboard|malta [VBOARD_OPTIONS [ADAPTER_ENV]]
#                      prints the device configuration of a rig board with its files in
#                      DIR, for LAVA's dispatcher alone (lava-run --device)
#   farm.sh job vboard|malta NAME IMAGE
#                      prints the example job for the file IMAGE
#
# One line a step, saying what it installs and starts; the programs' output goes to
# DIR/farm.log. It runs as root, as lava-worker does (through sudo otherwise). Nothing listens
# on a fixed port: PostgreSQL and the publisher's events on sockets in DIR, the API and the
# publisher's HTTP on free ports of 127.0.0.1. FARM_BUILD names a build that already has the
# loader, vftdi, vboard and the lab firmware (the tests' build); else the script builds them
# into build-farm/ (or $BUILD_DIR).
set -euo pipefail
here=$PWD # the caller's relative paths are read from here
cd "$(dirname "$0")/.."
src=$PWD
# shellcheck source=scripts/lib.sh
. scripts/lib.sh
say() { echo "[farm] $*"; }

case "${1:-run}" in
up | down | run)
    if [ "$(id -u)" -ne 0 ]; then
        say "LAVA's workers run as root (their own mount namespaces): again through sudo"
        exec sudo --preserve-env=FARM_BUILD,BUILD_DIR bash "$0" "$@"
    fi
    ;;
esac

# The farm's boards: NAME WORKER KIND PORT. Each worker's host has an adapter a board, on
# ports 1-1 and 1-2 of its USB bus, and its loaders choose theirs by the port path (a form
# that opens no other adapter, and stays when bus and device numbers change at a replug).
boards=("vboard-01 worker-1 vboard 1-1" "vboard-02 worker-1 vboard 1-2"
    "vboard-03 worker-2 vboard 1-1" "malta-01 worker-2 malta 1-2")
workers=(worker-1 worker-2)
baud=115200

# `free_port` prints a TCP port of 127.0.0.1 that nothing listens on now.
free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# `as_lava COMMAND...` runs COMMAND as lavaserver, LAVA's own user: its daemons drop root
# for it, and PostgreSQL refuses root. The cluster is that user's too, so that its socket's
# folder can be its own (mode 700). setpriv execs the program: a daemon's pid is setsid's.
as_lava=(setpriv --reuid=lavaserver --regid=lavaserver --init-groups --)
as_lava() { "${as_lava[@]}" "$@"; }

# `lava COMMAND...`: the client, on this farm.
lava() { lavacli --uri "$uri" "$@"; }

# `track NAME PID`: remembered for `down`.
track() { echo "$2" >"$dir/pids/$1.pid"; }

# `wait_http URL SECONDS`: true once URL answers.
wait_http() {
    local i
    for ((i = 0; i < $2 * 10; i++)); do
        curl -fsS -o /dev/null "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

# lava-server's settings, all in the farm's folder (nothing of /etc/lava-server is written).
server_env() {
    local s=$dir/server
    export SECRET_KEY LAVA_YAML_SETTINGS_DATABASES LAVA_SETTINGS_MEDIA_ROOT=$s/media \
        LAVA_SETTINGS_DJANGO_LOGFILE=$s/django.log LAVA_SETTINGS_DEVICES_PATH=$s/devices \
        LAVA_YAML_SETTINGS_DEVICE_TYPES_PATHS="[\"$s/device-types\", \"/usr/share/lava-server/device-types\"]" \
        LAVA_SETTINGS_HEALTH_CHECKS_PATH=$s/health-checks LAVA_SETTINGS_EVENT_NOTIFICATION=true \
        LAVA_SETTINGS_INTERNAL_EVENT_SOCKET=ipc://$s/events.in LAVA_SETTINGS_EVENT_SOCKET=ipc://$s/events
    SECRET_KEY=$(head -c 32 /dev/urandom | base64)
    LAVA_YAML_SETTINGS_DATABASES="{default: {ENGINE: django.db.backends.postgresql, NAME: lava, USER: lava, HOST: \"$dir/pg\", PORT: ''}}"
}

pg_up() {
    local bin
    bin=$(find /usr/lib/postgresql -maxdepth 2 -name bin -type d | sort -V | tail -n 1)
    mkdir -p "$dir/pg"
    chown lavaserver: "$dir/pg"
    chmod 700 "$dir/pg"
    as_lava "$bin/initdb" -D "$dir/pg/data" -A trust -U postgres -E UTF8 --locale=C.UTF-8
    # A socket in its own folder (mode 700) and no TCP port: only root and lavaserver reach it.
    as_lava "$bin/pg_ctl" -D "$dir/pg/data" -l "$dir/pg/server.log" -w \
        -o "-k '$dir/pg' -c listen_addresses=''" start
    echo "$bin" >"$dir/pg/bin"
    as_lava "$bin/psql" -h "$dir/pg" -U postgres -c "CREATE ROLE lava LOGIN" \
        -c "CREATE DATABASE lava OWNER lava"
}

api_up() {
    for _ in 1 2 3; do
        port=$(free_port)
        setsid "${as_lava[@]}" gunicorn3 lava_server.wsgi --bind "127.0.0.1:$port" --workers 2 \
            --worker-class eventlet --log-file "$dir/server/gunicorn.log" </dev/null >>"$log" 2>&1 &
        track api $!
        wait_http "http://127.0.0.1:$port/api/v0.2/system/version/" 30 && return 0
        stop_pid api # the port was taken meanwhile: another one
    done
    return 1
}

# `worker_up NAME`: a lava-worker whose dispatcher has its own /var/lib/lava/dispatcher/tmp
# (the folder of a job's files, named by the job's number), as on a host of its own. Its
# token in a file of its own (mode 600), not on a command line that every user may read.
worker_up() {
    local w=$dir/workers/$1
    mkdir -p "$w/dispatcher"
    (umask 077 && lava workers show --yaml "$1" | sed -n 's/^token: *//p' >"$w/token")
    # shellcheck disable=SC2016 # the inner shell expands its own arguments
    setsid unshare --mount --propagation private bash -c \
        'mount --bind "$1" /var/lib/lava/dispatcher/tmp && shift && exec lava-worker "$@"' _ \
        "$w/dispatcher" --name "$1" --url "http://127.0.0.1:$port/" --token-file "$w/token" \
        --worker-dir "$w" --log-file "$w/worker.log" --level INFO --ping-interval 1 \
        --job-log-interval 1 </dev/null >>"$log" 2>&1 &
    track "worker-$1" $!
}

workers_online() {
    local i w state
    for ((i = 0; i < 600; i++)); do
        state=ok
        for w in "${workers[@]}"; do
            lava workers show --yaml "$w" | grep -q '^state: Online' || state=
        done
        [ -z "$state" ] || return 0
        sleep 0.1
    done
    return 1
}

# `fill FILE.in KEY=VALUE...` prints FILE.in with each @KEY@ replaced by VALUE.
fill() {
    local file=$1 kv script=()
    shift
    for kv in "$@"; do script+=(-e "s|@${kv%%=*}@|${kv#*=}|g"); done
    sed "${script[@]}" "$file"
}

# `host_adapters WORKER` prints the virtual adapter's settings for the adapters of WORKER's
# host: one a board, its line leading to the board's socket.
host_adapters() {
    local b name worker n=0 out=
    for b in "${boards[@]}"; do
        read -r name worker _ <<<"$b"
        [ "$worker" = "$1" ] || continue
        n=$((n + 1))
        out+=" VFTDI_SOCKET$n=$dir/boards/$name/line"
    done
    echo "VFTDI_DEVICES=$n$out"
}

# `board_dict NAME KIND PORT HOST_ADAPTERS [VBOARD_OPTIONS [ADAPTER_ENV]]` prints the device
# dictionary of the rig's board NAME: farm/lava/devices/KIND.jinja2.in with this farm's
# paths, the adapter on USB port PORT among the host's, the virtual board's options (a
# scenario) and more of the virtual adapter's settings (an unplug).
board_dict() {
    fill "farm/lava/devices/$2.jinja2.in" SESSION="$dir/sessions/$1" BAUD=$baud \
        ADAPTER="$3" HOST_ADAPTERS="$4" \
        LOADER="$build/loader/loader" CONSOLE="$dir/bin/vornal-console" \
        VFTDI="$build/tools/vftdi/libvftdi.so" BOARD="$dir/boards/$1" ADAPTER_ENV="${6:-}" \
        BOARD_SH="$dir/bin/board.sh" VBOARD="$build/tools/vboard/vboard" BOARD_OPTIONS="${5:-}" \
        QEMU_MALTA="$src/lab/qemu-malta.sh" LAB_ENV="$build/lab/lab.env" ADDRESS="$LAB_APP_ADDR"
}

register() {
    local t b name worker kind port
    cp farm/lava/device-types/vornal-loader.jinja2 "$dir/server/device-types/"
    for t in vornal-vboard vornal-malta; do
        lava device-types add "$t"
        lava device-types template set "$t" "farm/lava/device-types/$t.jinja2"
    done
    for w in "${workers[@]}"; do lava workers add "$w"; done
    for b in "${boards[@]}"; do
        read -r name worker kind port <<<"$b"
        lava devices add --type "vornal-$kind" --worker "$worker" "$name"
        board_dict "$name" "$kind" "$port" "$(host_adapters "$worker")" >"$dir/devices/$name.jinja2"
        lava devices dict set "$name" "$dir/devices/$name.jinja2"
    done
}

# `stop_pid NAME`: ends the process of pids/NAME.pid: SIGTERM (gunicorn: SIGINT, its quick
# end), up to 10 s, then SIGKILL.
stop_pid() {
    local pid sig=TERM
    pid=$(cat "$dir/pids/$1.pid" 2>/dev/null) || return 0
    rm -f "$dir/pids/$1.pid"
    [ "$1" != api ] || sig=INT
    kill -"$sig" "$pid" 2>/dev/null || return 0
    for _ in $(seq 200); do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.05
    done
    kill -KILL "$pid" 2>/dev/null || true
}

# `stop_namespace NS`: ends what still runs in a worker's mount namespace (a job's lava-run
# and what it started): the processes there whose command line names the farm's folder (a
# namespace's number may be another's once it is gone).
stop_namespace() {
    local p pids=()
    for p in /proc/[0-9]*; do
        [ "$(readlink "$p/ns/mnt" 2>/dev/null)" = "$1" ] || continue
        tr '\0' ' ' <"$p/cmdline" 2>/dev/null | grep -qF -- "$dir/" && pids+=("${p#/proc/}")
    done
    [ ${#pids[@]} -eq 0 ] || kill -KILL "${pids[@]}" 2>/dev/null || true
}

down() {
    local w ns s b
    [ -f "$dir/farm.env" ] || { echo "farm.sh down: $dir is not a farm's folder" >&2; return 1; }
    for w in "${workers[@]}"; do
        ns=$(cat "$dir/workers/$w/ns" 2>/dev/null || true)
        stop_pid "worker-$w"
        [ -z "$ns" ] || stop_namespace "$ns"
    done
    for s in "$dir"/sessions/*/; do [ ! -d "$s" ] || bash farm/lava/vornal-console stop "${s%/}"; done
    for b in "$dir"/boards/*/; do [ ! -d "$b" ] || bash farm/board.sh off "${b%/}"; done
    stop_pid scheduler
    stop_pid api
    stop_pid publisher
    if [ -f "$dir/pg/bin" ]; then
        as_lava "$(cat "$dir/pg/bin")/pg_ctl" -D "$dir/pg/data" -m fast -w stop >/dev/null || true
    fi
    rm -rf "$dir"
}

# The loader, the virtual adapter and board and the lab firmware: FARM_BUILD's, or built.
find_build() {
    if [ -n "${FARM_BUILD:-}" ]; then
        build=$(realpath "$FARM_BUILD")
    else
        light_build "the loader, the virtual adapter and board, the lab board's firmware" \
            build-farm farm-build.log "loader vftdi vboard lab_firmware" -DLOADER_TOOLS=ON \
            -DLOADER_DRIVER=ON
    fi
    # shellcheck source=/dev/null
    . "$build/lab/lab.env"
    # The lab board's QEMU: the project's own build where the lab made it, else Debian's.
    [ "$(bash lab/qemu-malta.sh --probe)" != none ] || install_missing qemu-system-mips
}

# The farm's folder, and the helpers in it as a lab installs them: copied, on a path
# without blanks (LAVA splits its commands at blanks).
layout() {
    mkdir -p "$dir"/{pids,server/media,server/devices,server/device-types,server/health-checks} \
        "$dir"/{workers,boards,sessions,devices,bin,jobs}
    chmod 755 "$dir"
    cp farm/lava/vornal-console farm/board.sh "$dir/bin/"
    [ -f "$dir/farm.env" ] || echo "FARM_DIR=$dir" >"$dir/farm.env"
    chmod 600 "$dir/farm.env"
    [ -z "${SUDO_UID:-}" ] || chown "$SUDO_UID" "$dir/farm.env" # the caller's, through sudo
}

up() {
    bash scripts/deps.sh farm
    find_build
    layout
    chown -R lavaserver: "$dir/server"
    log=$dir/farm.log
    : >"$log"
    server_env

    local ver
    ver=$(basename "$(dirname "$(find /usr/lib/postgresql -maxdepth 2 -name bin -type d | sort -V | tail -n 1)")")
    step "starting PostgreSQL $ver: a cluster of its own in $dir/pg, as lavaserver, on a socket there only" pg_up
    step "making LAVA's database (lava-server manage migrate)" as_lava lava-server manage migrate --noinput
    local http
    http=$(free_port)
    setsid "${as_lava[@]}" lava-server manage lava-publisher --level INFO \
        --log-file "$dir/server/publisher.log" --host 127.0.0.1 --port "$http" </dev/null >>"$log" 2>&1 &
    track publisher $!
    say "started lava-publisher: events on $dir/server/events, HTTP on 127.0.0.1:$http"
    step "starting lava-server's API (gunicorn, 2 processes) on a free port of 127.0.0.1" api_up
    setsid "${as_lava[@]}" lava-server manage lava-scheduler --level INFO \
        --log-file "$dir/server/scheduler.log" --event-url "ipc://$dir/server/events" \
        </dev/null >>"$log" 2>&1 &
    track scheduler $!
    say "started lava-scheduler; the API is http://127.0.0.1:$port/"
    # A random password that nobody uses: lavacli has the token.
    step "adding the user admin and a token for lavacli" as_lava lava-server manage users add admin \
        --superuser --staff
    uri="http://admin:$(as_lava lava-server manage tokens add --user admin)@127.0.0.1:$port/RPC2"
    echo "FARM_URI=$uri" >>"$dir/farm.env"
    step "registering with lavacli: device types vornal-vboard and vornal-malta, ${workers[*]}, the boards ${boards[*]%% *}" \
        register
    local w
    for w in "${workers[@]}"; do
        step "starting lava-worker $w (over HTTP, a mount namespace of its own)" worker_up "$w"
    done
    step "waiting for the workers to come online" workers_online
    for w in "${workers[@]}"; do
        readlink "/proc/$(cat "$dir/pids/worker-$w.pid")/ns/mnt" >"$dir/workers/$w/ns"
    done
}

# `job KIND NAME IMAGE` prints the job of farm/lava/jobs/KIND.yaml.in named NAME for the
# file IMAGE, whose sum32 (the virtual board's monitor shows it) the job expects.
job() {
    local sum
    sum=$(python3 -c 'import sys; print("%08x" % (sum(open(sys.argv[1], "rb").read()) & 0xffffffff))' "$3")
    fill "farm/lava/jobs/$1.yaml.in" NAME="$2" IMAGE_URL="file://$(realpath "$3")" SUM32="$sum"
}

# `submit KIND NAME IMAGE`: that job, submitted; prints its number.
submit() {
    job "$@" >"$dir/jobs/$2.yaml"
    lava jobs submit "$dir/jobs/$2.yaml"
}

case "${1:-run}" in
job)
    [ $# -eq 4 ] || { echo "usage: farm.sh job vboard|malta NAME IMAGE" >&2; exit 2; }
    job "$2" "$3" "$(cd "$here" && realpath -- "$4")"
    ;;
device)
    [ $# -ge 4 ] || { echo "usage: farm.sh device DIR NAME vboard|malta [VBOARD_OPTIONS [ADAPTER_ENV]]" >&2; exit 2; }
    dir=$(cd "$here" && realpath -m -- "$2")
    find_build >&2
    layout
    # A host of its own with one adapter.
    board_dict "$3" "$4" 1-1 "VFTDI_DEVICES=1 VFTDI_SOCKET1=$dir/boards/$3/line" "${5:-}" "${6:-}" \
        >"$dir/devices/$3.jinja2"
    # As lava-server renders it: its template folders, a sandbox, blocks trimmed.
    python3 - "$dir/devices" "$src/farm/lava/device-types" "$3.jinja2" <<'EOF'
import sys
from jinja2 import FileSystemLoader
from jinja2.sandbox import SandboxedEnvironment
paths = sys.argv[1:3] + ["/usr/share/lava-server/device-types"]
env = SandboxedEnvironment(loader=FileSystemLoader(paths), autoescape=False, trim_blocks=True)
print(env.get_template(sys.argv[3]).render())
EOF
    ;;
up)
    dir=$(realpath -m "${2:-$(mktemp -d /tmp/vornal-farm.XXXXXX)}")
    trap 'status=$?; [ $status -eq 0 ] || { say "failed: taking it down"; down || true; }' EXIT
    up
    say "up in $dir; lavacli reaches it with the admin's token in $dir/farm.env:"
    echo "\$ . $dir/farm.env; lavacli --uri \"\$FARM_URI\" devices list"
    echo "\$ bash $src/scripts/farm.sh down $dir"
    ;;
down)
    [ $# -eq 2 ] || { echo "usage: farm.sh down DIR" >&2; exit 2; }
    dir=$(realpath "$2")
    down
    say "down: $2 removed"
    ;;
run)
    dir=$(mktemp -d /tmp/vornal-farm.XXXXXX)
    trap 'say "taking it down"; down && say "down: $dir removed"' EXIT
    up
    head -c 65536 /dev/urandom >"$dir/jobs/image.bin"
    jobs=()
    for b in "${boards[@]}"; do
        read -r name _ kind _ <<<"$b"
        image=$dir/jobs/image.bin
        [ "$kind" = vboard ] || image=$LAB_APP
        id=$(submit "$kind" "$name" "$image")
        jobs+=("$id")
        say "submitted job $id: farm/lava/jobs/$kind.yaml.in for a $kind, the image $(basename "$image")"
    done
    status=0
    for id in "${jobs[@]}"; do
        lava jobs wait --polling 1 "$id" >/dev/null
        health=$(lava jobs show --yaml "$id" | sed -n 's/^health: *//p')
        device=$(lava jobs show --yaml "$id" | sed -n 's/^device: *//p')
        say "job $id on $device: $health; $(lava results "$id" | grep -c '\[pass\]') results passed"
        [ "$health" = Complete ] || status=1
    done
    exit $status
    ;;
*)
    echo "usage: farm.sh [up [DIR] | down DIR | device DIR NAME KIND [VBOARD_OPTIONS [ADAPTER_ENV]] | job KIND NAME IMAGE]" >&2
    exit 2
    ;;
esac
