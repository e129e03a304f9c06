#!/usr/bin/env bash
# Times mkfs.ochre -d and ochrefs get -r on a tree of 100,000 files (100 directories of 1,000
# files of 0 to 4 KiB), against mke2fs -d of the same tree and debugfs rdump of that volume
# as anchors, with peak memory.
# Usage: bash scripts/bench-tools.sh [BUILD_DIR]   (default build/plain)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/plain}
mkfs=$build/tools/mkfs.ochre
ochrefs=$build/tools/ochrefs
for p in "$mkfs" "$ochrefs"; do
  [[ -x $p ]] || { echo "bench-tools: $p is not built" >&2; exit 1; }
done
command -v mke2fs >/dev/null || { echo "bench-tools: mke2fs (e2fsprogs) is needed" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/ochre-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

python3 - "$work/tree" <<'PY'
import os, random, sys
root = sys.argv[1]
random.seed(14)
for d in range(100):
    dp = os.path.join(root, "d%03d" % d)
    os.makedirs(dp)
    for f in range(1000):
        with open(os.path.join(dp, "f%04d" % f), "wb") as fh:
            fh.write(os.urandom(random.randint(0, 4096)))
PY
bytes=$(du -sb --apparent-size "$work/tree" | cut -f1)
echo "tree: 100 directories, 100000 files, $bytes bytes"

# Runs a command (under /usr/bin/time -v) three times; prints the best wall time and the peak
# memory of that run. Each command removes what its previous run made.
measure() {
  local label=$1 cmd=$2
  local best="" mem=""
  for _ in 1 2 3; do
    bash -c "$cmd" >/dev/null 2>"$work/time.err" </dev/null || { cat "$work/time.err" >&2; exit 1; }
    local t m
    t=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$work/time.err")
    m=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.err")
    t=$(awk -v t="$t" 'BEGIN { n = split(t, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s }')
    if [[ -z $best ]] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$t; mem=$m; fi
  done
  printf '%-24s %8.2f s %10d KiB peak\n' "$label" "$best" "$mem"
}

w=$work
measure "mkfs.ochre -d" "rm -f $w/o.img; exec /usr/bin/time -v $mkfs -q -d $w/tree $w/o.img"
measure "mke2fs -d (anchor)" \
  "rm -f $w/e.img; exec /usr/bin/time -v mke2fs -q -F -t ext4 -N 120000 -d $w/tree $w/e.img 1G"
measure "ochrefs get -r" "rm -rf $w/out; exec /usr/bin/time -v $ochrefs get -r $w/o.img / $w/out"
measure "debugfs rdump (anchor)" \
  "rm -rf $w/dump; mkdir $w/dump; exec /usr/bin/time -v debugfs -R 'rdump / $w/dump' $w/e.img"
diff -r "$w/tree" "$w/out" >/dev/null && echo "get -r gave the tree back unchanged"
