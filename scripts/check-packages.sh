#!/usr/bin/env bash
# Installs the packages that scripts/package.sh made (build/deb/*.deb) with apt in a fresh
# Debian 12 root made by debootstrap, their recommendations included, and uses them there as
# a user would: a new volume made, changed, listed and checked; fusermount3 present; the
# completion of ochrefs loaded; a target program built with the runtime's pkg-config line and
# run under targetrun; and, where the packages exist, a C program built with the library's
# pkg-config line and the Python module. Then it removes them all again. As root; needs the
# network (the mirror of this host's apt sources, or MIRROR=URL). KEEP=1 keeps the root.
set -euo pipefail
cd "$(dirname "$0")/.."
shopt -s nullglob
debs=(build/deb/*.deb)
((${#debs[@]})) || { echo "check-packages: no build/deb/*.deb: run scripts/package.sh" >&2; exit 1; }
command -v debootstrap >/dev/null || bash scripts/setup.sh package

if [[ -z ${MIRROR:-} ]]; then
    # The first Debian archive (a URL ending in /debian) of the one-line or deb822 sources.
    sources=()
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
        [[ -f $f ]] && sources+=("$f")
    done
    MIRROR=$( ( ((${#sources[@]})) && cat "${sources[@]}") |
        sed -n -E 's#^(URIs:[[:space:]]*|deb[[:space:]]+(\[[^]]*\][[:space:]]+)?)([a-z]+://[^[:space:]]*/debian)/?([[:space:]].*)?$#\3#p' |
        head -n 1) || true
fi
[[ -n $MIRROR ]] || { echo "check-packages: no Debian mirror in the apt sources; set MIRROR" >&2; exit 1; }

root=$(mktemp -d "${TMPDIR:-/tmp}/ochre-bookworm.XXXXXX")
cleanup() {
    umount "$root/proc" 2>/dev/null || true
    if [[ ${KEEP:-0} == 1 ]]; then
        echo "check-packages: the root is kept in $root"
    else
        rm -rf "$root"
    fi
}
trap cleanup EXIT
echo "check-packages: debootstrap bookworm from $MIRROR into $root"
debootstrap --variant=minbase bookworm "$root" "$MIRROR" >"$root.log" 2>&1 ||
    { echo "check-packages: debootstrap failed (see $root.log)" >&2; tail -n 5 "$root.log" >&2; exit 1; }
rm -f "$root.log"
cp /etc/resolv.conf "$root/etc/resolv.conf"
# apt's download user cannot reach the lists of a root made this way; the root is thrown away.
echo 'APT::Sandbox::User "root";' >"$root/etc/apt/apt.conf.d/99ochre-check"
mount -t proc proc "$root/proc"
mkdir -p "$root/debs"
cp "${debs[@]}" tests/install/hello.c "$root/debs/"
names=()
for deb in "${debs[@]}"; do
    names+=("$(dpkg-deb -f "$deb" Package)")
done
echo "check-packages: installing ${names[*]}"

# The checks run inside the root, as one shell script.
cat >"$root/debs/check.sh" <<'EOF'
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
have() { [[ " $PACKAGES " == *" $1 "* ]]; }
extra=()
# The library's files, not only the host support library that libochre-dev also holds.
library=0
have libochre0 && have libochre-dev && library=1
((library)) && extra+=(gcc libc6-dev)
apt-get install -y -qq "${extra[@]}" /debs/*.deb >/tmp/apt.log 2>&1 || { cat /tmp/apt.log; exit 1; }
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
cd /tmp

if have ochre; then
    mkfs.ochre -q -L checkvol -b 4000 vol.img || fail "mkfs.ochre: status $?"
    echo "hello from the package" >hello.txt
    ochrefs mkdir vol.img /docs || fail "ochrefs mkdir: status $?"
    ochrefs put vol.img hello.txt /docs/ || fail "ochrefs put: status $?"
    out=$(ochrefs ls vol.img /docs) || fail "ochrefs ls: status $?"
    [[ $out == hello.txt ]] || fail "ochrefs ls: '$out'"
    [[ $(ochrefs cat vol.img /docs/hello.txt) == "hello from the package" ]] || fail "ochrefs cat"
    status=0
    ochreck vol.img >ochreck.out 2>&1 || status=$?
    ((status == 0)) || fail "ochreck on a fresh volume: status $status: $(cat ochreck.out)"
    status=0
    fsck.ochre -n vol.img >fsck.out 2>&1 || status=$?
    ((status == 0)) || fail "fsck.ochre -n: status $status: $(cat fsck.out)"
    for p in ochreck ochremount taintvol batonrun targetrun ochrefs fsck.ochre mkfs.ochre ochre-undo; do
        command -v "$p" >/dev/null || fail "$p is not installed"
        [[ -n $(find /usr/share/man -name "$p.[18].gz") ]] || fail "$p has no manual page"
    done
    command -v fusermount3 >/dev/null || fail "fusermount3 is missing (fuse3 is recommended)"
    registered=$(bash -c 'source /usr/share/bash-completion/completions/ochrefs && complete -p ochrefs') ||
        fail "the completion of ochrefs does not load"
    [[ $registered == "complete -F _ochrefs ochrefs" ]] || fail "completion: $registered"
    zcat /usr/share/doc/ochre/NEWS.gz | grep -q mkfs.ochre || fail "NEWS.gz names no mkfs.ochre"
fi

if have ochre-target; then
    for p in pkg-config mips-linux-gnu-gcc; do
        command -v "$p" >/dev/null || fail "$p is missing (ochre-target recommends it)"
    done
    flags=$(pkg-config --cflags --libs ochre-target) || fail "pkg-config finds no ochre-target"
    # shellcheck disable=SC2086 # the flags are words, as in the README's $(...)
    if mips-linux-gnu-gcc $flags /debs/hello.c -o hello; then
        if have ochre; then
            status=0
            out=$(targetrun ./hello) || status=$?
            expected=$'installed runtime\n'"./hello 142857142857142857"
            [[ $status == 33 && $out == "$expected" ]] || fail "hello: status $status, '$out'"
        fi
    else
        fail "the runtime's pkg-config line builds no target program"
    fi
fi

if ((library)); then
    cat >use.c <<'C'
#include <ochre/ochre.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

static int names;
static int count(void *ctx, const char *name, uint32_t ino) {
    (void)ctx; (void)ino;
    if (strcmp(name, "note") == 0) names++;
    return 0;
}

int main(void) {
    ochre_vol *vol;
    uint32_t ino;
    char buf[16];
    size_t got;
    int status;
    if (ochre_format("lib.img", 2000, "lib", &vol) != 0) return 10;
    if (ochre_create(vol, OCHRE_ROOT, "note", &ino) != 0) return 11;
    if (ochre_write(vol, ino, 0, "library", 7) != 0) return 12;
    if (ochre_read(vol, ino, 0, buf, sizeof buf, &got) != 0 || got != 7) return 13;
    if (memcmp(buf, "library", 7) != 0) return 14;
    if (ochre_readdir(vol, OCHRE_ROOT, count, NULL) != 0 || names != 1) return 15;
    if (ochre_close(vol) != 0) return 16;
    if (ochre_check("lib.img", OCHRE_CHECK_DRYRUN, &status) != 0 || status != 0) return 17;
    puts("library works");
    return 0;
}
C
    flags=$(pkg-config --cflags --libs ochre) || fail "pkg-config finds no ochre"
    # shellcheck disable=SC2086
    if gcc -std=c99 -Wall -Werror use.c $flags -o use; then
        out=$(./use) || fail "the library program: status $?"
        [[ $out == "library works" ]] || fail "the library program: '$out'"
    else
        fail "the library's pkg-config line builds no program"
    fi
fi

if have python3-ochre; then
    mkfs.ochre -q -b 2000 py.img || fail "mkfs.ochre for python: status $?"
    out=$(python3 -c 'import ochre, sys; print(ochre.check(sys.argv[1], dry_run=True))' py.img) ||
        fail "python3: import ochre and check: status $?"
    [[ $out == 0 ]] || fail "ochre.check: '$out'"
fi

# Every package removes cleanly, its files with it.
apt-get purge -y -qq $PACKAGES >/tmp/purge.log 2>&1 || { cat /tmp/purge.log; fail "apt-get purge"; }
for p in $PACKAGES; do
    installed "$p" && fail "$p is still installed"
done
[[ ! -e /usr/bin/ochrefs && ! -e /usr/share/pkgconfig/ochre-target.pc ]] || fail "files left behind"
if ((failures)); then
    echo "$failures failures"
    exit 1
fi
echo "in Debian 12: $PACKAGES install, work and go again"
EOF
chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    PACKAGES="${names[*]}" bash /debs/check.sh
