#!/usr/bin/env bash
# Builds the packages twice with scripts/package.sh, from two clones of the current commit in
# two folders of different names and depths, and requires byte-identical .deb files. On a
# difference it names the files inside the packages that differ and keeps both trees.
# Uncommitted changes are not part of the check. JOBS=N limits the parallel build jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
commit=$(git rev-parse HEAD)
work=$(mktemp -d "${TMPDIR:-/tmp}/ochre-reproducible.XXXXXX")
sides=("$work/one" "$work/second/checkout")
for side in "${sides[@]}"; do
    git clone -q --no-checkout . "$side"
    git -C "$side" checkout -q --detach "$commit"
    echo "check-reproducible: building in $side"
    bash "$side/scripts/package.sh" >"$side.log" 2>&1 ||
        { echo "check-reproducible: package.sh failed in $side (see $side.log)" >&2; exit 1; }
done

one=${sides[0]}/build/deb two=${sides[1]}/build/deb
names() { (cd "$1" && ls -- *.deb); }
if [[ $(names "$one") != "$(names "$two")" ]]; then
    echo "check-reproducible: different packages: $(names "$one" | xargs) / $(names "$two" | xargs)" >&2
    exit 1
fi
differ=0
for deb in $(names "$one"); do
    if cmp -s "$one/$deb" "$two/$deb"; then
        echo "identical: $deb ($(sha256sum <"$one/$deb" | cut -c1-16))"
        continue
    fi
    differ=1
    echo "DIFFERENT: $deb" >&2
    mkdir -p "$work/x1" "$work/x2"
    dpkg-deb -R "$one/$deb" "$work/x1/$deb"
    dpkg-deb -R "$two/$deb" "$work/x2/$deb"
    diff -rq "$work/x1/$deb" "$work/x2/$deb" >&2 || true
done
if ((differ)); then
    echo "check-reproducible: the builds differ; both are kept in $work" >&2
    exit 1
fi
echo "check-reproducible: $(names "$one" | wc -l) packages identical from two folders"
rm -rf "$work"
