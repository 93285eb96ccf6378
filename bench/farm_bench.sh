#!/usr/bin/env bash
# farm_bench.sh BUILD_DIR: the board farm's figures, on scripts/farm.sh's instance with this
# build's loader and rig. One upload of 64 KiB at 115200 baud to a virtual board, by the
# loader alone and as a LAVA job (its deploy, the job on the worker, and from the submission
# to the result), and how many jobs a minute the farm finishes with one board against four.
# It prints figures and asserts nothing (the machine is shared: a busy one makes them worse).
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "$1")
dir=$(mktemp -d /tmp/vornal-farm-bench.XXXXXX)
farm() { FARM_BUILD=$build bash "$src/scripts/farm.sh" "$@"; }
trap 'rm -f "$dir.log"; farm down "$dir" >/dev/null 2>&1 || true' EXIT
farm up "$dir" >"$dir.log" 2>&1 || { tail -n 20 "$dir.log"; exit 1; }
rm -f "$dir.log"
# shellcheck source=/dev/null
. "$dir/farm.env"
lava() { lavacli --uri "$FARM_URI" "$@"; }
token=${FARM_URI#http://admin:} api=${FARM_URI#*@}
token=${token%%@*} api=http://${api%/RPC2}/api/v0.2
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
mkdir -p "$dir/bench"

# `job KIND IMAGE` submits a job of farm/lava/jobs/KIND.yaml.in for IMAGE; prints its number.
job() {
    local file
    file=$(mktemp "$dir/bench/job-XXXXXX.yaml")
    farm job "$1" bench "$2" >"$file"
    lava jobs submit "$file"
}
# `finished IDS...` waits until every job of IDS has finished (15 minutes at the most), then
# prints for each "ID HEALTH SUBMIT START END DEVICE" (times in seconds of the epoch), as the
# server's REST API has them.
finished() {
    python3 - "$api" "$token" "$@" <<'PY'
import json, sys, time, urllib.request
from datetime import datetime
api, token = sys.argv[1], sys.argv[2]
want = {int(i) for i in sys.argv[3:]}
ts = lambda s: datetime.fromisoformat(s.replace("Z", "+00:00")).timestamp()
end = time.time() + 900
while True:
    req = urllib.request.Request(f"{api}/jobs/?state=Finished&limit=1000",
                                 headers={"Authorization": f"Token {token}"})
    jobs = [j for j in json.load(urllib.request.urlopen(req, timeout=30))["results"]
            if j["id"] in want]
    if len(jobs) == len(want):
        break
    if time.time() > end:
        sys.exit(f"jobs not finished in 15 minutes: {sorted(want - {j['id'] for j in jobs})}")
    time.sleep(0.1)
for j in sorted(jobs, key=lambda j: j["id"]):
    print(j["id"], j["health"], ts(j["submit_time"]), ts(j["start_time"]), ts(j["end_time"]),
          j["actual_device"])
PY
}

# One upload, the loader alone: the farm's own command line for vboard-01, with its board.
head -c 65536 /dev/urandom >"$dir/bench/64k.bin"
board=$dir/boards/bench sock1="VFTDI_SOCKET1=$board/line"
for _ in 1 2 3; do
    bash "$dir/bin/board.sh" on "$board" vboard "$build/tools/vboard/vboard" --baud 115200
    t0=$EPOCHREALTIME
    env LD_PRELOAD="$build/tools/vftdi/libvftdi.so" VFTDI_DEVICES=1 "$sock1" VORNAL_ADAPTER=1-1 \
        "$build/loader/loader" libftdi "$dir/bench/64k.bin" 0x80000000 0x43 -b 115200 >/dev/null
    awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { print b - a }'
done | median >"$dir/bench/bare"
bash "$dir/bin/board.sh" off "$board"

# The same upload as a job, three times in turn.
for _ in 1 2 3; do
    id=$(job vboard "$dir/bench/64k.bin")
    read -r _ health submit start end _ < <(finished "$id")
    [ "$health" = Complete ] || echo "job $id: $health"
    lava jobs logs --raw "$id" | python3 -c '
import sys, yaml
from datetime import datetime
t = {}
for line in sys.stdin:
    e = yaml.safe_load(line.lstrip("- "))
    if isinstance(e.get("msg"), str) and e["msg"].startswith(("start: 1.1 deploy-flasher", "end: 1.1 deploy-flasher")):
        t[e["msg"].split()[0]] = datetime.fromisoformat(e["dt"]).timestamp()
print(t["end:"] - t["start:"])' >>"$dir/bench/deploy"
    awk -v s="$submit" -v a="$start" -v b="$end" 'BEGIN { print b - a, b - s }' >>"$dir/bench/job"
done
bare=$(cat "$dir/bench/bare")
deploy=$(median <"$dir/bench/deploy")
run=$(cut -d' ' -f1 "$dir/bench/job" | median)
whole=$(cut -d' ' -f2 "$dir/bench/job" | median)
line=$(awk 'BEGIN { print 65536 * 10 / 115385 }')
# `row WHAT SECONDS [NOTE]`: a figure beside the loader alone's.
row() {
    awk -v what="$1" -v t="$2" -v bare="$bare" -v note="${3:-}" \
        'BEGIN { printf "  %-31s %6.2f s  (%.2f x%s)\n", what ":", t, t / bare, note }'
}
printf 'one upload of 64 KiB at 115200 baud (%.2f s of line time), medians of 3:\n' "$line"
printf '  %-31s %6.2f s\n' "the loader alone:" "$bare"
row "the job's deploy (flasher)" "$deploy" " the loader alone"
row "the job, start to end" "$run" "; with the connection, the test and the power-off"
row "the job, submission to result" "$whole"

# Throughput: 8 jobs of 8 KiB submitted at once, on one virtual board (the others in
# maintenance), then on all four boards (6 for the virtual boards, 2 for the lab board).
head -c 8192 /dev/urandom >"$dir/bench/8k.bin"
# shellcheck source=/dev/null
. "$build/lab/lab.env"
# `rate IDS...`: jobs a minute from the first submission to the last end, and where they ran.
rate() {
    finished "$@" | tee "$dir/bench/rate" | awk '
        { if ($2 != "Complete") bad++; s = (NR == 1 || $3 < s) ? $3 : s; e = ($5 > e) ? $5 : e }
        END { printf "%.1f jobs a minute (%d in %.1f s%s)", NR * 60 / (e - s), NR, e - s,
                     bad ? ", " bad " not complete" : "" }'
    printf '; on %s\n' "$(awk '{ print $6 }' "$dir/bench/rate" | sort | uniq -c |
        awk '{ printf "%s%s x%d", (NR > 1 ? ", " : ""), $2, $1 }')"
}
# What went wrong in a job that did not complete, after the figures' batch.
incomplete() {
    local id
    awk '$2 != "Complete" { print $1 }' "$dir/bench/rate" | while read -r id; do
        echo "job $id did not complete: $(lava jobs show --yaml "$id" | sed -n 's/^device: *//p')"
        lava jobs logs --no-follow "$id" | grep -iE 'error|>> ' | tail -n 8
    done
}
for b in vboard-02 vboard-03 malta-01; do lava devices update --health MAINTENANCE "$b"; done
ids=()
for _ in $(seq 8); do ids+=("$(job vboard "$dir/bench/8k.bin")"); done
one=$(rate "${ids[@]}")
incomplete
for b in vboard-02 vboard-03 malta-01; do lava devices update --health GOOD "$b"; done
# All four idle and good before the batch: the scheduler takes what is free at submission.
for _ in $(seq 100); do
    [ "$(lava devices list | grep -c 'Idle,Good')" -lt 3 ] || [ "$(lava devices list | grep -c Idle)" -lt 4 ] || break
    sleep 0.1
done
ids=()
for _ in $(seq 6); do ids+=("$(job vboard "$dir/bench/8k.bin")"); done
for _ in 1 2; do ids+=("$(job malta "$LAB_APP")"); done
four=$(rate "${ids[@]}")
incomplete
echo "jobs a minute, 8 jobs submitted at once (goal: 4 boards near 4 x 1 board):"
echo "  1 board:  $one"
echo "  4 boards: $four"
