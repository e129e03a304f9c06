#!/usr/bin/env bash
# Sets up, builds and runs the whole suite: once plainly, once under ASan and UBSan.
# JOBS=N limits the parallel build jobs and tests (default: the cores).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test
jobs=${JOBS:-$(nproc)}
for variant in plain sanitize; do
    dir=build/$variant
    flag=OFF; [ "$variant" = sanitize ] && flag=ON
    cmake -S . -B "$dir" -G Ninja -DOCHRE_SANITIZE=$flag >/dev/null
    cmake --build "$dir" -j "$jobs"
    echo "== tests ($variant)"
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
        ctest --test-dir "$dir" -j "$jobs" --output-on-failure ${OCHRE_CTEST_ARGS:-}
done
