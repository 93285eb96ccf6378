#!/usr/bin/env bash
# lava_run_test.sh SOURCE_DIR BUILD_DIR: LAVA's dispatcher alone (lava-run, as a worker starts
# it: an environment of PATH alone) runs the example job of farm/lava/ on a virtual board of
# the farm's rig, for a board that takes the image, a silent one, a refusing one, an unplug
# in the middle of the image, no adapter at all and one on another USB port than the
# dictionary names. Each ends with the job's expected result,
# a failed upload as a job error (never an infrastructure error) whose log holds the loader's
# text and the console helper's line with the loader's status; the log has no progress line,
# the board holds what it received, and nothing of the run is left running.
set -euo pipefail
src=$1
build=$(realpath "$2")
command -v lava-run >/dev/null || { echo "SKIP: no lava-run (Debian: lava-dispatcher)"; exit 77; }
# Sockets live in the scratch folder: a short path in /tmp (a socket's path has 107 bytes).
scratch=$(mktemp -d /tmp/vornal-lava-run.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
log=
fail() {
    echo "FAIL: $*"
    # What the dispatcher and the loader said, for a failure seen once.
    [ -z "$log" ] || { echo "-- the end of the job's log:"; grep -v '^results' "$log" | tail -n 25; }
    exit 1
}

head -c 20480 /dev/urandom >"$scratch/image.bin"
bash "$src/scripts/farm.sh" job vboard lava-run "$scratch/image.bin" >"$scratch/job.yaml"
# A prefix of its own for the dispatcher's folder of the job, /var/lib/lava/dispatcher/tmp/PREFIXID.
echo "prefix: $(basename "$scratch")-" >"$scratch/dispatcher.yaml"

# name | the virtual board's options | the virtual adapter's settings | the job's result |
# the loader's last text | the loader's status | the board's report line
cases=(
    "takes|||pass|uploading data... done|0|received 0x00005000 bytes"
    "silent|--scenario silent||fail|timeout|1|"
    "refuses|--scenario refuse||fail|invalid response|1|"
    "unplug|VFTDI_UNPLUG_AFTER_BYTES=8000||fail|uploading data... failed (|1|incomplete 0x"
    "no-adapter||VFTDI_DEVICES=0|fail|unable to open ftdi device: -3 (device not found)|255|"
    "another-port||VFTDI_PORT1=1-4|fail|unable to open ftdi device: -3 (device not found)|255|"
)
id=0
for c in "${cases[@]}"; do
    IFS='|' read -r name options adapter result text status report <<<"$c"
    # The unplug is the adapter's setting, the rest the board's.
    [[ $options != VFTDI_* ]] || { adapter=$options; options=; }
    id=$((id + 1))
    FARM_BUILD=$build bash "$src/scripts/farm.sh" device "$scratch" "vboard-$id" vboard \
        "$options" "$adapter" >"$scratch/device-$id.yaml" || fail "$name: no device configuration"
    env -i PATH=/usr/local/bin:/usr/local/sbin:/bin:/usr/bin:/usr/sbin:/sbin LC_ALL=C.UTF-8 \
        lava-run --job-id "$id" --output-dir "$scratch/out-$id" --device "$scratch/device-$id.yaml" \
        --dispatcher "$scratch/dispatcher.yaml" "$scratch/job.yaml" >"$scratch/log-$id.yaml" 2>&1 || true
    # The log as text: "LEVEL MESSAGE" a line, the results as their YAML.
    python3 - "$scratch/log-$id.yaml" >"$scratch/log-$id.txt" <<'PY'
import sys, yaml
for line in open(sys.argv[1], encoding="utf-8"):
    try:
        entry = yaml.safe_load(line.lstrip("- "))
        print(entry["lvl"], entry["msg"])
    except Exception:
        print("raw", line.rstrip())
PY
    log=$scratch/log-$id.txt
    job=$(grep "^results {'case': 'job'" "$log") || fail "$name: no job result: $(tail -n 5 "$log")"
    echo "$name: $job"
    grep -qF "'result': '$result'" <<<"$job" || fail "$name: the job did not $result: $job"
    if [ "$result" = fail ]; then
        grep -qF "'error_type': 'Job'" <<<"$job" || fail "$name: not a job error: $job"
        grep -qF "debug >> $text" "$log" || fail "$name: no \"$text\" in the log"
        grep -qF "debug >> vornal-console: no console: the loader exited with status $status after \"$text" "$log" ||
            fail "$name: the helper's line does not name status $status and \"$text\""
        ! grep -q "connect-device" "$log" || fail "$name: the job went on to the connection"
    else
        grep -qF "debug >> $text" "$log" || fail "$name: no \"$text\" in the log"
        for r in sum32 dump; do
            grep -F "{'case': '$r', 'definition': '0_monitor'" "$log" | grep -qF "'result': 'pass'" ||
                fail "$name: the console's $r did not pass"
        done
        cmp "$scratch/image.bin" "$scratch/boards/vboard-$id/received/1.bin" || fail "$name: the board's copy differs"
    fi
    ! grep -E '^debug >> .*[0-9]+%' "$log" || fail "$name: a progress line in the job's log"
    if [ -n "$report" ]; then
        grep -qF "board: $report" "$scratch/boards/vboard-$id/board.log" || fail "$name: the board did not report $report"
    else
        ! grep -q '^board: \(received\|incomplete\)' "$scratch/boards/vboard-$id/board.log" 2>/dev/null ||
            fail "$name: the board received an image"
    fi
    # Every program of the run has ended: the loader, the pseudo-terminal's relay, the board;
    # and the dispatcher removed its folder of the job.
    left=$(pgrep -af -- "$scratch/" || true)
    [ -z "$left" ] || fail "$name: left running: $left"
    [ ! -e "/var/lib/lava/dispatcher/tmp/$(basename "$scratch")-$id" ] || fail "$name: the job's folder is left"
done
echo "lava_run_test: ok"
