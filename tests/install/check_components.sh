#!/usr/bin/env bash
# Installs each package's component on its own, stripped as cpack installs it, and checks
# what each holds: the programs, pages and completion in tools, the runtime in target, the
# host library's files in libochre-dev, the documents in every one, no file in two; the
# static archives without debug information or compiler notes, and still usable: a target
# program built against the stripped runtime runs under the stripped targetrun.
#
#   check_components.sh BUILD WORK SOURCE_DIR CROSS_CC
set -uo pipefail
build=$1 work=$2 src=$3 cc=$4
rm -rf "$work"
mkdir -p "$work"
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

declare -A pkg=([tools]=ochre [target]=ochre-target [libochre0]=libochre0 [libochre-dev]=libochre-dev
    [python3-ochre]=python3-ochre)
declare -A expect=(
    [tools]="usr/bin/ochreck usr/bin/ochrefs usr/sbin/fsck.ochre usr/sbin/mkfs.ochre
        usr/share/man/man1/ochreck.1.gz usr/share/man/man1/ochrefs.1.gz
        usr/share/bash-completion/completions/ochrefs"
    [target]="usr/lib/ochre/mips/libochrert.a usr/lib/ochre/mips/runtime.ld
        usr/lib/ochre/mips/include/stdio.h usr/share/pkgconfig/ochre-target.pc"
    [libochre-dev]="usr/include/ochre/hostsupport.h usr/include/ochre/blockdev.h
        usr/include/ochre/ochre.h"
)
declare -A owner=()
for comp in "${!pkg[@]}"; do
    root=$work/$comp
    if ! DESTDIR=$root cmake --install "$build" --prefix /usr --component "$comp" --strip \
        >"$work/$comp.log" 2>&1; then
        fail "$comp: install failed: $(tail -n 3 "$work/$comp.log")"
        continue
    fi
    for f in ${expect[$comp]:-} usr/share/doc/${pkg[$comp]}/{copyright,changelog.gz,NEWS.gz}; do
        [[ -f $root/$f ]] || fail "$comp: no $f"
    done
    while IFS= read -r f; do
        [[ -z ${owner[$f]:-} ]] || fail "$f is in $comp and ${owner[$f]}"
        owner[$f]=$comp
    done < <(cd "$root" && find . ! -type d | sort)
done
# The library's files sit in the configured libdir, multiarch or not.
[[ -n $(find "$work/libochre0" -name 'libochre.so.0*' ! -type l) ]] || fail "libochre0: no libochre.so.0"
[[ -z $(find "$work/libochre0" -name 'libochre.so' -o -name '*.pc') ]] || fail "libochre0 holds development files"
[[ -L $(find "$work/libochre-dev" -name libochre.so | head -n 1) ]] || fail "libochre-dev: no libochre.so link"
[[ -n $(find "$work/libochre-dev" -path '*/pkgconfig/ochre.pc') ]] || fail "libochre-dev: no ochre.pc"
[[ -n $(find "$work/python3-ochre" -name ochre.py) ]] || fail "python3-ochre: no ochre.py"
[[ -z $(find "$work/tools" -name '*.a' -o -name '*.h') ]] || fail "tools holds libraries or headers"
[[ ! -d $work/libochre-dev/usr/bin && ! -d $work/target/usr/bin ]] || fail "programs outside tools"

hostlib=$(find "$work/libochre-dev" -name libhostsupport.a | head -n 1)
[[ -n $hostlib ]] || fail "libochre-dev: no libhostsupport.a"
for archive in $hostlib "$work/target/usr/lib/ochre/mips/libochrert.a"; do
    [[ -f $archive ]] || continue
    sections=$(readelf -SW "$archive" 2>&1)
    grep -Eq '\] \.(debug_|comment|note )' <<<"$sections" &&
        fail "${archive#"$work"/}: still has $(grep -Eo '\.(debug_[a-z]+|comment)' <<<"$sections" | sort -u | xargs)"
    symbols=$(readelf -sW "$archive" 2>&1)
    grep -Eq ' FUNC +GLOBAL +(DEFAULT|HIDDEN) +[0-9]+ ' <<<"$symbols" ||
        fail "${archive#"$work"/}: no functions left in its symbol tables"
done

# The stripped runtime still links a program, and the stripped targetrun runs it.
target=$work/target/usr
export PKG_CONFIG_LIBDIR=$target/share/pkgconfig
flags=$(pkg-config --define-variable=prefix="$target" --cflags --libs ochre-target) ||
    fail "pkg-config finds no ochre-target"
# shellcheck disable=SC2086 # the flags are words
if "$cc" $flags "$src/hello.c" -o "$work/hello"; then
    status=0
    out=$("$work/tools/usr/bin/targetrun" "$work/hello") || status=$?
    [[ $status == 33 && $out == $'installed runtime\n'"$work/hello 142857142857142857" ]] ||
        fail "hello: status $status, output '$out'"
else
    fail "the stripped runtime does not link a target program"
fi

if ((failures)); then
    echo "$failures failures"
    exit 1
fi
echo "components: ${!pkg[*]} hold their own files, stripped and usable"
rm -rf "$work"
