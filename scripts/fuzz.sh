#!/usr/bin/env bash
# Fuzzes the checker with AFL++ and triages what it finds.
#
#   bash scripts/fuzz.sh [SECONDS]        (default 300)
#   bash scripts/fuzz.sh --report         (triage and figures of the campaign kept so far)
#
# Builds two instrumented checkers (build/afl with ASan and UBSan, build/afl-plain without,
# which runs several times faster), writes the seed volumes (tests/fuzz/mkseeds plus every
# kept input of tests/fuzz/kept), and runs parallel fuzzers for SECONDS: the main one and
# every second one on the sanitized checker, the others on the plain one; they share their
# findings. Then every crash and hang is run again outside the fuzzer and described, and
# the figures are printed: executions, time, crashes and hangs. Exit status 1 when a crash
# reproduces or a hang does not end within a minute.
#
# Environment:
#   FUZZ_JOBS=N     fuzzers in parallel (default: the cores less one, at most 16)
#   FUZZ_OUT=DIR    campaign folder (default build/fuzz); the queue is in DIR/sync
#   FUZZ_RESUME=1   go on with the campaign kept in DIR instead of starting afresh
#   JOBS=N          parallel jobs of the builds (default: the cores)
#
# A long campaign, resumed as often as wanted (each run adds SECONDS):
#   FUZZ_JOBS=14 bash scripts/fuzz.sh 28800
#   FUZZ_JOBS=14 FUZZ_RESUME=1 bash scripts/fuzz.sh 28800
# For a crash it prints: reproduce it with the command shown, minimise it with
#   afl-tmin -m none -t 2000 -i CRASH -o tests/fuzz/kept/NAME -- build/afl/checker/ochreck @@
# fix the checker, and keep the minimised input: the suite's fuzz_replay_test replays every
# file of tests/fuzz/kept. A reduced corpus worth keeping comes from
#   afl-cmin -m none -t 100 -i DIR/sync/main/queue -o NEWDIR -- build/afl-plain/checker/ochreck @@
# (the tight limit leaves out the huge sparse directories, which take seconds).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-300}
report_only=0
if [[ $seconds == --report ]]; then
    report_only=1
elif ! [[ $seconds =~ ^[0-9]+$ ]] || ((seconds == 0)) || (($# > 1)); then
    echo "Usage: fuzz.sh [SECONDS | --report]" >&2
    exit 4
fi
jobs=${FUZZ_JOBS:-$(($(nproc) > 1 ? $(nproc) - 1 : 1))}
((jobs > 16)) && jobs=16
out=${FUZZ_OUT:-$root/build/fuzz}

bash scripts/setup-fuzz.sh
for tool in afl-fuzz afl-clang-fast afl-clang-fast++; do
    command -v $tool >/dev/null || { echo "fuzz.sh: $tool is missing (scripts/setup-fuzz.sh installs afl++)" >&2; exit 1; }
done
build_jobs=${JOBS:-$(nproc)}

# The instrumented builds use AFL's clang, which does not know the GCC-only warning options
# of the top-level build; telling it to ignore unknown ones keeps -Werror for the rest.
build_afl() { # dir, sanitize
    CC=afl-clang-fast CXX=afl-clang-fast++ cmake -S . -B "$1" -G Ninja -DOCHRE_SANITIZE="$2" \
        -DOCHRE_TESTS=OFF -DCMAKE_C_FLAGS=-Wno-unknown-warning-option \
        -DCMAKE_CXX_FLAGS=-Wno-unknown-warning-option >/dev/null
    AFL_QUIET=1 cmake --build "$1" -j "$build_jobs" --target ochreck >/dev/null
}
echo "== building the instrumented checkers and the seed builder"
build_afl build/afl ON
build_afl build/afl-plain OFF
cmake -S . -B build/plain -G Ninja >/dev/null
cmake --build build/plain -j "$build_jobs" --target fuzz_mkseeds ochreck >/dev/null
asan_bin=$root/build/afl/checker/ochreck
fast_bin=$root/build/afl-plain/checker/ochreck
plain_bin=$root/build/plain/checker/ochreck

mkdir -p "$out"
sync=$out/sync
# Each fuzzer writes every input afresh into its own file (-f), which the checker then gets
# as its argument; the file lives in memory, since the checker flushes the image at exit.
shm=/dev/shm
[[ -d $shm && -w $shm ]] || shm=$out
work=$(mktemp -d "$shm/ochre-fuzz.XXXXXX")
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

if ((report_only)); then
    [[ -d $sync/main ]] || { echo "fuzz.sh: no campaign in $sync" >&2; exit 1; }
    jobs=$(find "$sync" -mindepth 2 -maxdepth 2 -name fuzzer_stats | wc -l)
elif [[ ${FUZZ_RESUME:-0} == 1 && -d $sync/main/queue ]]; then
    input=-
    echo "== resuming the campaign in $sync"
else
    rm -rf "$sync" "$out/seeds"
    build/plain/tests/fuzz/fuzz_mkseeds "$out/seeds" >/dev/null
    n=0
    while IFS= read -r -d '' f; do
        cp "$f" "$out/seeds/kept-$n" && n=$((n + 1))
    done < <([[ -d tests/fuzz/kept ]] && find tests/fuzz/kept -type f ! -name '*.md' ! -name '.*' -print0)
    input=$out/seeds
    echo "== $(ls "$out/seeds" | wc -l) seeds ($n of them kept inputs)"
fi

((report_only)) || echo "== fuzzing with $jobs fuzzers for $seconds s"
for ((i = 0; i < jobs && !report_only; i++)); do
    if ((i == 0)); then name=main; role=-M; else name=f$i; role=-S; fi
    # A run past the limit counts as a hang; most are huge sparse directories, whose millions
    # of warnings take seconds, so a tight limit keeps them from eating the campaign.
    bin=$asan_bin limit=120
    ((i % 2 == 1)) && bin=$fast_bin limit=60
    from=$input
    # A fuzzer added to a resumed campaign starts from the seeds.
    [[ $input == - && ! -d $sync/$name/queue ]] && from=$out/seeds
    AFL_NO_UI=1 AFL_SKIP_CPUFREQ=1 AFL_NO_AFFINITY=1 AFL_SKIP_CRASHES=1 \
        timeout $((seconds + 600)) afl-fuzz $role "$name" -i "$from" -o "$sync" -m none \
        -t "$limit+" -V "$seconds" -x tests/fuzz/ochre.dict -f "$work/$name.img" \
        -- "$bin" "$work/$name.img" >"$out/$name.log" 2>&1 &
    pids+=($!)
done
status=0
for p in "${pids[@]}"; do wait "$p" || status=$?; done
pids=()
((status == 0)) || echo "fuzz.sh: a fuzzer ended with status $status (see $out/*.log)" >&2

sumstat() { # field: summed over the fuzzers
    awk -v k="$1" '$1 == k { s += $3 } END { print s + 0 }' "$sync"/*/fuzzer_stats
}
execs=$(sumstat execs_done)
maxtime=$(awk '$1 == "run_time" && $3 > m { m = $3 } END { print m + 0 }' "$sync"/*/fuzzer_stats)
cputime=$(sumstat run_time)
mapfile -t crashes < <(find "$sync" -path '*/crashes/id:*' -type f | sort)
mapfile -t hangs < <(find "$sync" -path '*/hangs/id:*' -type f | sort)

# Triage outside the fuzzer, in parallel, each run on a private copy. One line per input;
# a line starting "BAD" is a fault of the checker.
triage_one() { # kind (crash or hang), file
    local img err rc start took what frame
    img=$(mktemp "$work/t.XXXXXX")
    err=$img.err
    cp "$2" "$img"
    start=$EPOCHREALTIME
    set +e
    if [[ $1 == crash ]]; then
        ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:symbolize=1 UBSAN_OPTIONS=print_stacktrace=1 \
            timeout 60 "$asan_bin" "$img" >/dev/null 2>"$err"
    else
        timeout 60 "$plain_bin" "$img" >/dev/null 2>"$err"
    fi
    rc=$?
    set -e
    took=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
    # Whole lines only: names from the volume appear inside the checker's own lines.
    what=$(grep -a -m1 -E '^ochreck: internal error:|^==[0-9]+==ERROR|^[^ ]+: runtime error:' "$err" || true)
    if ((rc == 124)); then
        echo "BAD hang: still running after 60 s: $2"
    elif ((rc > 3)) || [[ -n $what ]]; then
        frame=$(grep -a -m1 -E '^ +#[0-9]+ .* in .*(checker|hostsupport)/' "$err" | sed 's/.* in //' || true)
        echo "BAD status $rc: ${what:-no report}${frame:+ [$frame]}: $2"
    else
        # What a slow run spent its time on: its most frequent line.
        what=$(sort "$err" | uniq -c | sort -rn | head -n 1 | sed 's/^ *//')
        echo "ok $1 in $took s, status $rc, $(wc -l <"$err") lines, most often ($what): $(basename "$2")"
    fi
    rm -f "$img" "$err"
}
export -f triage_one
export work asan_bin plain_bin
bad=0
for kind in crash hang; do
    if [[ $kind == crash ]]; then list=("${crashes[@]}"); else list=("${hangs[@]}"); fi
    ((${#list[@]})) || continue
    echo "== $kind inputs, run again outside the fuzzer (up to 60 s each)"
    printf '%s\0' "${list[@]}" | xargs -0 -n 1 -P "$jobs" bash -c 'triage_one "$0" "$1"' "$kind" \
        | sort | tee "$out/triage-$kind.txt" | sed 's/^/  /'
    grep -q '^BAD' "$out/triage-$kind.txt" && bad=1
done

# The checker repairs its input file in place; the queue must hold the inputs as generated.
# Queue entries that a fresh run still repairs show that no repair reached the queue.
sampled=0 repaired=0
tmpimg=$work/queue.img
while IFS= read -r f; do
    cp "$f" "$tmpimg"
    set +e
    timeout 60 "$plain_bin" "$tmpimg" >/dev/null 2>&1
    rc=$?
    set -e
    sampled=$((sampled + 1))
    ((rc == 1)) && repaired=$((repaired + 1))
done < <(find "$sync"/*/queue -maxdepth 1 -name 'id:*' ! -name '*orig:*' -type f | sort | head -n 200)
stability=$(awk '$1 == "stability" { print $3 }' "$sync/main/fuzzer_stats")
echo "== queue: $repaired of $sampled inputs still get repairs; stability $stability"

echo "fuzz: $execs executions in $maxtime s ($jobs fuzzers, $cputime fuzzer-seconds);" \
    "${#crashes[@]} crashes, ${#hangs[@]} hangs saved"
exit $bad
