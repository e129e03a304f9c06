#!/usr/bin/env bash
# Benchmark of ochremount (not a test): cp -r of a 10,000-file tree onto and off the mount,
# against `ochrefs put -r` / `get -r` of the same tree and cp -r on a tmpfs, with the mount
# process's peak memory. Usage: mount-bench.sh OCHREMOUNT MKFS OCHREFS [FILES]
set -euo pipefail
mountprog=$1 mkfs=$2 ochrefs=$3 files=${4:-10000}
base=$(mktemp -d "${TMPDIR:-/tmp}/ochre-mountbench.XXXXXX")
shm=/dev/shm; [ -d "$shm" ] && [ -w "$shm" ] || shm=$base
ref=$(mktemp -d "$shm/ochre-mountbench-ref.XXXXXX")
mnt=$base/mnt
cleanup() {
    fusermount3 -u -z "$mnt" 2>/dev/null || true
    rm -rf "$base" "$ref"
}
trap cleanup EXIT
mkdir "$mnt"

# 20 directories of files from 0 to about 8 KiB (2 KiB on average), on the tmpfs.
python3 - "$ref/src" "$files" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
per = (n + 19) // 20
for i in range(n):
    d = os.path.join(root, "d%02d" % (i // per))
    os.makedirs(d, exist_ok=True)
    size = (i * 2654435761 % 8192) if i % 4 else 0
    with open(os.path.join(d, "f%05d" % i), "wb") as f:
        f.write(bytes((i + k) & 255 for k in range(size)))
PY
bytes=$(du -sb "$ref/src" | cut -f1)
echo "tree: $files files in 20 directories, $bytes bytes"

secs() { # runs "$@" and prints the wall time in seconds
    local t0 t1
    t0=$(date +%s.%N)
    "$@"
    t1=$(date +%s.%N)
    echo "$t1 - $t0" | bc
}
blocks=$((files * 8 + 20000))

printf '%-28s %10s %10s %s\n' "" "onto (s)" "off (s)" "peak memory"
# tmpfs
on=$(secs cp -r "$ref/src" "$ref/copy")
off=$(secs cp -r "$ref/copy" "$ref/back")
diff -r "$ref/src" "$ref/back" >/dev/null
printf '%-28s %10.2f %10.2f\n' "cp -r, tmpfs" "$on" "$off"
rm -rf "$ref/copy" "$ref/back"

# the mount
"$mkfs" -q -b "$blocks" "$base/vol.img"
"$mountprog" -f "$base/vol.img" "$mnt" &
pid=$!
for _ in $(seq 100); do
    [ "$(stat -c %d "$mnt")" != "$(stat -c %d "$base")" ] && break
    sleep 0.05
done
on=$(secs cp -r "$ref/src" "$mnt/t")
off=$(secs cp -r "$mnt/t" "$ref/back")
hwm=$(awk '/VmHWM/ {print $2 " " $3}' "/proc/$pid/status")
cpu=$(awk -v hz="$(getconf CLK_TCK)" '{printf "%.2f", ($14 + $15) / hz}' "/proc/$pid/stat")
fusermount3 -u "$mnt"
wait "$pid"
diff -r "$ref/src" "$ref/back" >/dev/null
printf '%-28s %10.2f %10.2f %s\n' "cp -r, ochremount" "$on" "$off" "$hwm (VmHWM), ${cpu} s CPU in ochremount"
rm -rf "$ref/back"

# the volume tool
rm -f "$base/vol.img"
"$mkfs" -q -b "$blocks" "$base/vol.img"
on=$(secs "$ochrefs" put "$base/vol.img" -r "$ref/src" /t)
off=$(secs "$ochrefs" get "$base/vol.img" -r /t "$ref/back")
diff -r "$ref/src" "$ref/back" >/dev/null
printf '%-28s %10.2f %10.2f\n' "ochrefs put -r / get -r" "$on" "$off"
