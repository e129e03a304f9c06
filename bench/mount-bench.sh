#!/usr/bin/env bash
# Benchmark of ochremount (not a test): cp -r of a 10,000-file tree onto and off the mount,
# against `ochrefs put -r` / `get -r` of the same tree and cp -r on a tmpfs, with the mount
# process's peak memory. Then, as root, against fuse2fs and the kernel's ext2 driver on a loop
# device, on the same trees (2,000 small files; 300 files of 70 KB): cp -r onto and off each
# (off with a cold and a warm cache) and find -ls, ROUNDS rounds (default 5) taking the three
# in turn, medians. fuse2fs is installed for this if missing.
# Usage: mount-bench.sh OCHREMOUNT MKFS OCHREFS [FILES]    (ROUNDS=N in the environment)
set -euo pipefail
mountprog=$1 mkfs=$2 ochrefs=$3 files=${4:-10000} rounds=${ROUNDS:-5}
base=$(mktemp -d "${TMPDIR:-/tmp}/ochre-mountbench.XXXXXX")
shm=/dev/shm; [ -d "$shm" ] && [ -w "$shm" ] || shm=$base
ref=$(mktemp -d "$shm/ochre-mountbench-ref.XXXXXX")
mnt=$base/mnt
cleanup() {
    fusermount3 -u -z "$mnt" 2>/dev/null || true
    umount -l "$mnt" 2>/dev/null || true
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

# ---- against fuse2fs and the kernel's ext2 driver
if [ "$(id -u)" != 0 ]; then
    echo "fuse2fs and kernel ext2: skipped (a loop mount needs root)"
    exit 0
fi
if ! command -v fuse2fs >/dev/null || ! command -v mkfs.ext2 >/dev/null; then
    apt-get install -y fuse2fs e2fsprogs >/dev/null
fi
rm -rf "$ref/copy" "$ref/back" "$base/vol.img"

# 2,000 files of 0 to 8 KiB in 10 directories; 300 files of 70,000 bytes in 3.
python3 - "$ref/small" "$ref/big" <<'PY'
import os, sys
small, big = sys.argv[1], sys.argv[2]
for i in range(2000):
    d = os.path.join(small, "d%02d" % (i // 200))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%04d" % i), "wb") as f:
        f.write(bytes((i + k) & 255 for k in range(i * 2654435761 % 8192)))
for i in range(300):
    d = os.path.join(big, "d%d" % (i // 100))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%03d" % i), "wb") as f:
        f.write(bytes((i * 7 + k) & 255 for k in range(70000)))
PY

pid=
fs_mount() { # $1: ochre, fuse2fs or ext2; the image is $base/$1.img
    case $1 in
    ochre) "$mountprog" -f "$base/ochre.img" "$mnt" & pid=$! ;;
    fuse2fs) fuse2fs -f "$base/fuse2fs.img" "$mnt" >/dev/null 2>&1 & pid=$! ;;
    ext2) mount -t ext2 -o loop "$base/ext2.img" "$mnt"; pid= ;;
    esac
    for _ in $(seq 200); do
        [ "$(stat -c %d "$mnt")" != "$(stat -c %d "$base")" ] && return 0
        sleep 0.05
    done
    echo "$1 did not mount" >&2
    exit 1
}
fs_unmount() {
    if [ -n "$pid" ]; then
        fusermount3 -u "$mnt"
        wait "$pid"
    else
        umount "$mnt"
    fi
}
fs_make() {
    rm -f "$base/$1.img"
    if [ "$1" = ochre ]; then
        "$mkfs" -q -b 200000 "$base/ochre.img"
    else
        truncate -s 200M "$base/$1.img"
        mkfs.ext2 -q -F "$base/$1.img"
    fi
}

rows="onto-small onto-big off-small-cold off-big-cold off-small-warm off-big-warm find-cold find-warm"
systems="ochre fuse2fs ext2"
results=$base/results
: >"$results"
run() { # system row command...: times the command, appends "system row seconds"
    local sys=$1 row=$2
    shift 2
    echo "$sys $row $(secs "$@")" >>"$results"
}
for round in $(seq "$rounds"); do
    # A different system first in each round, so that none always runs on the same load.
    set -- $systems
    for _ in $(seq $(((round - 1) % 3))); do set -- "${@:2}" "$1"; done
    for sys in "$@"; do
        fs_make "$sys"
        fs_mount "$sys"
        run "$sys" onto-small cp -r "$ref/small" "$mnt/small"
        run "$sys" onto-big cp -r "$ref/big" "$mnt/big"
        fs_unmount
        fs_mount "$sys"
        run "$sys" find-cold sh -c "find '$mnt' -ls >/dev/null"
        fs_unmount
        fs_mount "$sys"
        run "$sys" off-small-cold cp -r "$mnt/small" "$ref/out-small"
        run "$sys" off-big-cold cp -r "$mnt/big" "$ref/out-big"
        diff -r "$ref/small" "$ref/out-small" >/dev/null
        diff -r "$ref/big" "$ref/out-big" >/dev/null
        rm -rf "$ref/out-small" "$ref/out-big"
        run "$sys" off-small-warm cp -r "$mnt/small" "$ref/out-small"
        run "$sys" off-big-warm cp -r "$mnt/big" "$ref/out-big"
        run "$sys" find-warm sh -c "find '$mnt' -ls >/dev/null"
        rm -rf "$ref/out-small" "$ref/out-big"
        fs_unmount
        rm -f "$base/$sys.img"
    done
done
echo
echo "against fuse2fs and the kernel's ext2 (loop device): medians of $rounds rounds, seconds"
python3 - "$results" $rows <<'PY'
import statistics, sys
times = {}
for line in open(sys.argv[1]):
    s, r, t = line.split()
    times.setdefault((s, r), []).append(float(t))
med = lambda s, r: statistics.median(times[(s, r)])
print("%-16s %9s %9s %9s %12s %10s" % ("", "ochre", "fuse2fs", "ext2", "/ fuse2fs", "/ ext2"))
for r in sys.argv[2:]:
    o, f, e = med("ochre", r), med("fuse2fs", r), med("ext2", r)
    print("%-16s %9.3f %9.3f %9.3f %11.2fx %9.2fx" % (r, o, f, e, o / f, o / e))
PY
