#!/usr/bin/env bash
# libochre as a user meets it after installing the packages' components into a scratch
# DESTDIR: each component holds its own files; the header compiles as C99 and C++11 with
# warnings as errors; the library exports only ochre_* and is found by its soname; a C99
# program built with `pkg-config --cflags --libs ochre` runs its cases (libtest.c); with
# "python", the installed module runs its own (test_ochre.py).
#
#   check_lib.sh c|python BUILD WORK SOURCE_DIR CC CXX [EXTRA_CFLAGS]
set -euo pipefail
mode=$1 build=$2 work=$3 src=$4 cc=$5 cxx=$6 extra=${7:-}
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

rm -rf "$work"
mkdir -p "$work"
# One DESTDIR per component, as the packages split them, and one with all three.
for comp in libochre0 libochre-dev python3-ochre; do
    DESTDIR=$work/$comp cmake --install "$build" --prefix /usr --component "$comp" >/dev/null
    DESTDIR=$work/root cmake --install "$build" --prefix /usr --component "$comp" >/dev/null
done
root=$work/root
# Each package's own documents aside (the packaging test covers those).
listed() { (cd "$work/$1" && find . ! -type d ! -path './usr/share/doc/*' | sed 's|^\./||' | sort | tr '\n' ' '); }
so=$(cd "$root" && find . -name 'libochre.so.0' | sed 's|^\./||')
libdir=${so%/libochre.so.0}
[[ -n $so && -L $root/$so ]] || fail "no libochre.so.0 link installed: '$so'"
real=$(readlink "$root/$so")
pydir=usr/lib/python3/dist-packages
holds() {
    local comp=$1 want
    shift
    want=$(printf '%s\n' "$@" | sort | tr '\n' ' ')
    [[ $(listed "$comp") == "$want" ]] || fail "$comp holds: $(listed "$comp"), not $want"
}
holds libochre0 "$libdir/libochre.so.0" "$libdir/$real"
holds libochre-dev "$libdir/libochre.so" "$libdir/pkgconfig/ochre.pc" usr/include/ochre/ochre.h \
    "$libdir/libhostsupport.a" usr/include/ochre/{blockdev,hostsupport,stdfds}.h
holds python3-ochre "$pydir/ochre.py"
[[ $(readlink "$root/$libdir/libochre.so") == libochre.so.0 ]] || fail "libochre.so does not name libochre.so.0"
soname=$(readelf -d "$root/$so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[[ $soname == libochre.so.0 ]] || fail "SONAME '$soname'"
# Defined dynamic symbols, the loader's version entries aside.
others=$(nm -D --defined-only "$root/$so" | awk '$2 != "A" && $3 !~ /^ochre_/ { print $3 }')
[[ -z $others ]] || fail "exported besides ochre_*: $(echo $others)"
nm -D --defined-only "$root/$so" | grep -q ' T ochre_check$' || fail "ochre_check not exported"

export PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_LIBDIR=$root/$libdir/pkgconfig
flags=$(pkg-config --cflags --libs ochre) || fail "pkg-config finds no ochre"
[[ $flags == *"-I$root/usr/include"* && $flags == *"-L$root/$libdir"* && $flags == *-lochre* ]] ||
    fail "pkg-config flags: $flags"
# Compiling alone takes only the compiler's half: clang refuses unused linker input.
cflags=$(pkg-config --cflags ochre)
export LD_LIBRARY_PATH=$root/$libdir

if [[ $mode == c ]]; then
    # shellcheck disable=SC2086 # the flags are words, as in the README's $(...)
    echo '#include <ochre/ochre.h>' | "$cc" -std=c99 -pedantic -Wall -Wextra -Werror $cflags \
        -fsyntax-only -x c - || fail "the header does not compile as C99"
    # shellcheck disable=SC2086
    echo '#include <ochre/ochre.h>' | "$cxx" -std=c++11 -pedantic -Wall -Wextra -Werror $cflags \
        -fsyntax-only -x c++ - || fail "the header does not compile as C++11"
    # shellcheck disable=SC2086
    if "$cc" -std=c99 -pedantic -Wall -Wextra -Werror $extra "$src/libtest.c" $flags \
        -o "$work/libtest"; then
        needed=$(readelf -d "$work/libtest" | grep -c 'NEEDED.*\[libochre\.so\.0\]' || true)
        ((needed == 1)) || fail "libtest does not load libochre.so.0 by its soname"
        mkdir "$work/run"
        "$work/libtest" "$work/run" || fail "libtest: status $?"
    else
        fail "libtest.c does not build with the pkg-config line"
    fi
else
    # The module as installed, loading the library by its soname.
    env -u OCHRE_LIBRARY PYTHONPATH="$root/$pydir" python3 "$src/test_ochre.py" ||
        fail "test_ochre.py: status $?"
fi

if ((failures)); then
    echo "$failures failures"
    exit 1
fi
echo "libochre ($mode): components, exports and the installed build check out"
rm -rf "$work"
