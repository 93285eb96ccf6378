#!/usr/bin/env bash
# instance_test.sh SOURCE_DIR BUILD_DIR: a whole LAVA instance of scripts/farm.sh on this
# build's loader and rig (two workers over HTTP, three virtual boards and the emulated lab
# board). Eight jobs submitted at once with lavacli, six for the virtual boards and two for
# the lab board, each with an image of its own: all complete with every result passed, each
# image only on the board its job ran on (each board's own copy or its own report of it), all
# four boards used; then `farm.sh down` leaves nothing running and no folder behind.
set -euo pipefail
src=$1
build=$(realpath "$2")
command -v lava-server >/dev/null || { echo "SKIP: no lava-server"; exit 77; }
[ "$(id -u)" -eq 0 ] || sudo -n true 2>/dev/null || { echo "SKIP: the workers need root (no sudo without a password)"; exit 77; }
[ "$(bash "$src/lab/qemu-malta.sh" --probe)" != none ] || { echo "SKIP: no qemu-system-mipsel"; exit 77; }
dir=$(mktemp -d /tmp/vornal-farm-test.XXXXXX)
farm() { FARM_BUILD=$build bash "$src/scripts/farm.sh" "$@"; }
trap '[ ! -d "$dir" ] || farm down "$dir" >/dev/null 2>&1 || true' EXIT
fail() {
    echo "FAIL: $*"
    exit 1
}
# What the farm knew of job $1 that did not finish: its state, its log's end, the workers'.
stuck() {
    lava jobs show --yaml "$1" | grep -E '^(state|health|device):' || true
    lava jobs logs --no-follow "$1" 2>&1 | tail -n 15 || true
    tail -n 5 "$dir"/workers/*/worker.log "$dir/server/scheduler.log" 2>/dev/null || true
}
sum32() { python3 -c 'import sys; print("%08x" % (sum(open(sys.argv[1], "rb").read()) & 0xffffffff))' "$1"; }

farm up "$dir"
# shellcheck source=/dev/null
. "$dir/farm.env"
# shellcheck source=/dev/null
. "$build/lab/lab.env"
lava() { lavacli --uri "$FARM_URI" "$@"; }
mkdir -p "$dir/test"

# Each job's image: random bytes for the virtual boards, the lab application with a tail of
# its own for the lab board (its banner shows the image's sum32).
jobs=(vboard vboard vboard vboard vboard vboard malta malta)
for i in "${!jobs[@]}"; do
    image=$dir/test/image-$i.bin
    if [ "${jobs[i]}" = vboard ]; then
        head -c 8192 /dev/urandom >"$image"
    else
        cat "$LAB_APP" - <<<"job $i of the farm test" >"$image"
    fi
    farm job "${jobs[i]}" "test-$i" "$image" >"$dir/test/job-$i.yaml"
done
for i in "${!jobs[@]}"; do lava jobs submit "$dir/test/job-$i.yaml" >"$dir/test/id-$i" & done
wait
# One deadline for all, well inside ctest's limit: a test killed by ctest cannot take the
# farm down.
deadline=$((SECONDS + 360))
for i in "${!jobs[@]}"; do
    id=$(cat "$dir/test/id-$i")
    left=$((deadline - SECONDS))
    [ "$left" -gt 0 ] || left=1
    timeout "$left" lavacli --uri "$FARM_URI" jobs wait --polling 1 "$id" >/dev/null || {
        stuck "$id"
        fail "job $id did not finish"
    }
done

declare -A used
for i in "${!jobs[@]}"; do
    id=$(cat "$dir/test/id-$i")
    show=$(lava jobs show --yaml "$id")
    health=$(sed -n 's/^health: *//p' <<<"$show")
    device=$(sed -n 's/^device: *//p' <<<"$show")
    results=$(lava results "$id")
    echo "job $id (${jobs[i]}): $health on $device, $(grep -c '\[pass\]' <<<"$results") results passed"
    [ "$health" = Complete ] || fail "job $id: $health: $(lava jobs logs --no-follow "$id" | tail -n 40)"
    ! grep -q '\[fail\]' <<<"$results" || fail "job $id: a result failed: $results"
    [[ $device == "${jobs[i]}"-* ]] || fail "job $id for a ${jobs[i]} ran on $device"
    used[$device]+=" $i"
done
[ ${#used[@]} -eq 4 ] || fail "not all four boards ran a job: ${!used[*]}"

for device in "${!used[@]}"; do
    read -ra mine <<<"${used[$device]}"
    if [[ $device == vboard-* ]]; then
        # The board's copies are exactly the images of its own jobs.
        copies=("$dir/boards/$device/received/"*.bin)
        [ ${#copies[@]} -eq ${#mine[@]} ] || fail "$device holds ${#copies[@]} images for ${#mine[@]} jobs"
        for i in "${!jobs[@]}"; do
            [ "${jobs[i]}" = vboard ] || continue
            found=
            for c in "${copies[@]}"; do cmp -s "$dir/test/image-$i.bin" "$c" && found=1; done
            if [[ " ${mine[*]} " == *" $i "* ]]; then
                [ -n "$found" ] || fail "$device ran job test-$i but does not hold its image"
            else
                [ -z "$found" ] || fail "$device holds the image of job test-$i, which ran elsewhere"
            fi
        done
    else
        # The lab board starts each image and tells its size and sum32 on the console.
        for i in "${mine[@]}"; do
            image=$dir/test/image-$i.bin
            banner="lab board: image of $(stat -c %s "$image") bytes at $LAB_APP_ADDR, sum32 0x$(sum32 "$image")"
            log=$(lava jobs logs --no-follow "$(cat "$dir/test/id-$i")")
            grep -qF "$banner" <<<"$log" || fail "job test-$i: the lab board did not show \"$banner\""
        done
    fi
done

# Down: nothing of the farm runs on, no folder is left.
ns=$(cat "$dir"/workers/*/ns)
farm down "$dir"
[ ! -e "$dir" ] || fail "$dir is still there"
left=$(pgrep -af -- "$dir" || true)
[ -z "$left" ] || fail "left running: $left"
for p in /proc/[0-9]*; do
    n=$(readlink "$p/ns/mnt" 2>/dev/null) || continue
    ! grep -qxF -- "$n" <<<"$ns" || fail "process ${p#/proc/} still runs in a worker's namespace"
done
echo "instance_test: ok"
