#!/usr/bin/env bash
# Static analysis of loader/, drivers/, receiver/ and tools/: cppcheck, then clang-tidy's
# analyzer and bug-prone checks, each file with its own flags from a compile database (the
# receiver as its host test compiles it). Exits 0 when no finding is left after the
# suppressions below, 1 otherwise (each finding printed with its source line). -v also lists
# what was suppressed and why.
#
#   scripts/analyze.sh [-v]      BUILD_DIR: tree for the compile database (build-analyze)
#                                ANALYZE_JOBS: parallel clang-tidy runs (nproc)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dir=${BUILD_DIR:-build-analyze}
jobs=${ANALYZE_JOBS:-$(nproc)}
verbose=0
[ "${1:-}" = -v ] && verbose=1
# The folders analysed: the product code and the fixtures' C++ (tests aside).
ours='loader|drivers|receiver|tools'

# FILE (glob) | CHECK | the flagged source line (extended regex) | why it is no fault
# Fields are parted by " | "; a regex may hold a "|" without blanks around it.
suppressions=$(cat <<'EOF'
* | cstyleCast | . | the product code is written in C style; its casts are deliberate
* | usleepCalled | usleep | the polling loops are defined with usleep's 10 ms pauses
loader/tio.cpp | invalidFunctionArg | isatty\(fd\) | after a failed open every check still runs to print its own message; isatty(-1) just fails
loader/x_printf.cpp | uninitvar | t\[0\] == '-' | the renderer called among x_pad's arguments fills t before x_pad runs
loader/x_printf.cpp | bugprone-not-null-terminated-result | memcpy\(txt, .*"inf", 3\) | a counted text (n = 3): no NUL is needed
loader/person.cpp | bugprone-incorrect-roundings | \(size - sent\) / rate \+ 0\.5 | the time left is never negative, so adding 0.5 rounds it
* | clang-analyzer-valist.Uninitialized | vsnprintf|va_arg | each flagged use follows its function's own va_start, which clang 14 loses in C++
receiver/receiver.c | performance-no-int-to-ptr | \(uintptr_t\)addr | the image is stored at the address the request names, a number from the line
tools/vftdi/usb1.cpp | bugprone-sizeof-expression | calloc\(kMaxDevs \+ 1, sizeof \*l\) | an array of pointers: the size of a pointer is meant
tools/vboard/monitor.cpp | strtokCalled | strtok | vboard has one thread
tools/vboard/monitor.cpp | bugprone-not-null-terminated-result | memcpy\(b \+ n, "\\r\\n", 2\) | a counted line, written with its length
EOF
)

cmake -S . -B "$dir" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
db=$dir/compile_commands.json
mapfile -t files < <(grep -o '"file": "[^"]*"' "$db" | sed 's/^"file": "//; s/"$//' |
                     sed "s|^$root/||" | grep -E "^($ours)/" | sort -u)
echo "analyze: ${#files[@]} files; $(cppcheck --version); $(clang-tidy-14 --version | grep -o 'LLVM version [0-9.]*')"

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
template='{file}:{line}:{column}: {severity}: {message} [{id}]'
common=(--project="$db" --library=posix -q -j "$jobs" --template="$template")
# The product code at the style level too; the fixtures' C++ for faults only.
cppcheck "${common[@]}" --file-filter='loader/*' --file-filter='drivers/*' --file-filter='receiver/*' \
    --enable=warning,style,performance,portability 2>"$out/cppcheck" >/dev/null || true
cppcheck "${common[@]}" --file-filter='tools/*' \
    --enable=warning,performance,portability 2>>"$out/cppcheck" >/dev/null || true

# Narrowing and widening arithmetic is the C style of the code, and -Wall -Wextra see the
# conversions that matter; the order of like parameters is the API's.
checks='-*,clang-analyzer-*,bugprone-*,-bugprone-easily-swappable-parameters,'
checks+='-bugprone-narrowing-conversions,-bugprone-implicit-widening-of-multiplication-result,'
checks+='-bugprone-reserved-identifier,performance-*,portability-*'
export root db checks out ours
printf '%s\n' "${files[@]}" | xargs -P "$jobs" -I{} bash -c '
    f={}; log=$out/tidy.${f//\//_}
    clang-tidy-14 --quiet -p "$(dirname "$db")" -checks="$checks" \
        -header-filter="^$root/($ours)/" "$root/$f" >"$log" 2>&1 ||
        echo "$f: clang-tidy failed (status $?)" >>"$log"'

# One finding a line, relative to the root (before the match: the root may hold a blank),
# once even when several files include it.
findings=$(cat "$out/cppcheck" "$out"/tidy.* | sed "s|^$root/||" |
           grep -E '^[^ ]+:[0-9]+:[0-9]+: (error|warning|style|performance|portability): |: clang-tidy failed' |
           grep -E "^($ours)/" | sort -u || true)

declare -A used
left=0
while IFS= read -r f; do
    [ -n "$f" ] || continue
    file=${f%%:*}
    rest=${f#*:}
    line=${rest%%:*}
    check=${f##*[}
    check=${check%]}
    src=$(sed -n "${line}p" "$file" 2>/dev/null || true)
    why=""
    n=0
    while IFS= read -r s; do
        n=$((n + 1))
        glob=${s%% | *}
        s=${s#* | }
        chk=${s%% | *}
        s=${s#* | }
        re=${s%% | *}
        reason=${s#* | }
        # shellcheck disable=SC2053 # the glob is meant
        if [[ $file == $glob && $check == "$chk" ]] && grep -Eq -- "$re" <<<"$src"; then
            why=$reason
            used[$n]=1
            break
        fi
    done <<<"$suppressions"
    if [ -n "$why" ]; then
        [ $verbose = 0 ] || printf 'suppressed: %s\n    %s\n    (%s)\n' "$f" "$src" "$why"
    else
        printf '%s\n    %s\n' "$f" "$src"
        left=$((left + 1))
    fi
done <<<"$findings"

n=0
while IFS= read -r s; do
    n=$((n + 1))
    [ -n "${used[$n]:-}" ] || echo "note: suppression no longer needed: $s"
done <<<"$suppressions"

if [ $left -gt 0 ]; then
    echo "analyze: $left finding(s)"
    exit 1
fi
echo "analyze: clean"
