#!/usr/bin/env bash
# Sets up, builds and runs the suite: the whole of it plainly (GCC) and under ASan and UBSan,
# and a clang Release build with its own tests (all but the longest end-to-end groups, which
# the two GCC runs already cover).
# OCHRE_WERROR=ON makes compiler warnings errors (CI sets it); OCHRE_CTEST_ARGS adds ctest
# arguments to every run; OCHRE_VARIANTS picks variants (default "plain sanitize clang").
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
werror=${OCHRE_WERROR:-OFF}
for variant in ${OCHRE_VARIANTS:-plain sanitize clang}; do
    dir=build/$variant
    config=(-DOCHRE_WERROR="$werror")
    compilers=()
    subset=()
    case $variant in
    plain) ;;
    sanitize) config+=(-DOCHRE_SANITIZE=ON) ;;
    clang)
        compilers=(CC=clang CXX=clang++)
        config+=(-DCMAKE_BUILD_TYPE=Release)
        subset=(-E '^(Scenarios/Robustness|Limits)\.')
        ;;
    *) echo "test.sh: unknown variant $variant" >&2; exit 2 ;;
    esac
    env "${compilers[@]}" cmake -S . -B "$dir" -G Ninja "${config[@]}" >/dev/null
    cmake --build "$dir" -j "$jobs"
    echo "== tests ($variant)"
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
        ctest --test-dir "$dir" -j "$jobs" --output-on-failure "${subset[@]}" ${OCHRE_CTEST_ARGS:-}
done
