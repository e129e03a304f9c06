#!/usr/bin/env bash
# Sets up and builds the toolset, makes a small damaged sample volume (listing the damage
# planted in it), and checks it twice: the first run repairs it (status 1), the second finds
# it clean (status 0). JOBS=N limits the parallel build jobs (default: the cores).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh demo
jobs=${JOBS:-$(nproc)}
cmake -S . -B build/plain -G Ninja >/dev/null
cmake --build build/plain -j "$jobs" --target ochreck mksample
mkdir -p build/demo
image=build/demo/sample.img
build/plain/tests/kit/mksample "$image"
for run in first second; do
    echo "== $run run: ochreck $image"
    status=0
    build/plain/checker/ochreck "$image" || status=$?
    echo "== exit status $status"
done
