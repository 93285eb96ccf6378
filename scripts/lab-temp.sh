#!/usr/bin/env bash
# Sets the lab board's TMP105 sensor to a temperature in degrees Celsius through QEMU's QMP
# socket, which scripts/lab.sh prints while the board runs; with socat, which the lab
# installs. The sensor takes -128 to 127.999 C; the board's `temp` then reads it.
#   bash scripts/lab-temp.sh QMP_SOCKET CELSIUS       e.g. /tmp/tmp.Ab12/qmp 23.5
set -euo pipefail
[ $# = 2 ] || { echo "usage: $0 QMP_SOCKET CELSIUS (e.g. 23.5 or -10)" >&2; exit 2; }
# QOM takes millidegrees; the model refuses 128000 and above but takes anything below -128000.
milli=$(awk -v c="$2" 'BEGIN { if (c !~ /^-?[0-9]+(\.[0-9]+)?$/) exit 1; printf "%.0f", c * 1000 }') ||
    { echo "lab-temp: '$2' is not a number of degrees Celsius" >&2; exit 2; }
if [ "$milli" -lt -128000 ] || [ "$milli" -gt 127999 ]; then
    echo "lab-temp: $2 C is outside the sensor's -128 to 127.999 C" >&2
    exit 2
fi
set_temp='{"execute":"qom-set","arguments":{"path":"/machine/peripheral/tmp0",'
set_temp+="\"property\":\"temperature\",\"value\":$milli}}"
reply=$(printf '%s\n' '{"execute":"qmp_capabilities"}' "$set_temp" |
    socat -t 2 - "UNIX-CONNECT:$1" 2>/dev/null) || { echo "lab-temp: no QMP at $1" >&2; exit 1; }
# The greeting, then one answer per command: both must be returns.
if [ "$(grep -c '"return"' <<<"$reply")" != 2 ]; then
    echo "lab-temp: QEMU refused: $(grep -o '"desc": *"[^"]*"' <<<"$reply" || echo "$reply")" >&2
    exit 1
fi
echo "sensor set to $2 C"
