#!/usr/bin/env bash
# Installs the build into a scratch DESTDIR and checks what a user of the installed toolset
# meets: every program has a manual page in the section of its folder (bin/: 1, sbin/: 8)
# that renders without warnings, with the version filled in and its options and commands as
# tags, and every page a program; a program whose page offers --version prints the
# project's version; the headers are where the README says; and the README's pkg-config
# line builds a target program that runs under the installed targetrun.
#
# "Without warnings": mandoc -T lint -W warning prints nothing, so no WARNING, ERROR or
# UNSUPP message; STYLE messages are suggestions and pass.
#
#   check_install.sh BUILD WORK VERSION SOURCE_DIR CROSS_CC
set -euo pipefail
build=$1 work=$2 version=$3 src=$4 cc=$5
command -v mandoc >/dev/null || { echo "FAIL: mandoc is missing (scripts/setup.sh installs it)"; exit 1; }

rm -rf "$work"
mkdir -p "$work"
root=$work/root
DESTDIR=$root cmake --install "$build" --prefix /usr >"$work/install.log"
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

shopt -s nullglob
programs=("$root"/usr/bin/* "$root"/usr/sbin/*)
pages=("$root"/usr/share/man/man[1-8]/*)
((${#programs[@]} >= 4)) || fail "only ${#programs[@]} programs installed"

# The lines of one section of a page as mandoc renders it, without the overstrikes of bold.
rendered() {
    mandoc -T ascii -O width=120 "$1" | sed 's/.\x08//g' | awk -v want="$2" '
        /^[A-Z][A-Z ]*$/ { on = ($0 == want); next }
        on'
}
# A tag of .TP stands at the section's indent, its text further in (or after it, when the
# tag is short): a synopsis that runs over into the text has lost the rest of its tag.
tagged() {
    grep -qE -- "^ {7}(-.*[ ,])?$2([ ,=]|$)" <<<"$1"
}
# The same for a whole tag, given as plain text.
wholetag() {
    awk -v t="       $2" 'index($0, t) == 1 && (length($0) == length(t) ||
        substr($0, length(t) + 1, 1) == " ") { found = 1 } END { exit !found }' <<<"$1"
}

names=()
for prog in "${programs[@]}"; do
    name=${prog##*/}
    names+=("$name")
    mansect=$([[ $prog == */sbin/* ]] && echo 8 || echo 1)
    page=$(printf '%s\n' "${pages[@]}" | grep -E "/$name\.[1-8](\.gz)?$" | head -n 1 || true)
    if [[ -z $page ]]; then
        fail "$name: no manual page"
        continue
    fi
    [[ $page == */man$mansect/$name.$mansect.gz ]] ||
        fail "$name: installed in ${prog%/*}, its page is ${page#"$root"} (section $mansect expected)"
    lint=$(mandoc -Tlint -W warning "$page" 2>&1) || fail "$name: mandoc -Tlint: $lint"
    [[ -z $lint ]] || fail "$name: mandoc -Tlint: $lint"
    text=$(zcat -f "$page")
    grep -q "^\.TH [^ ]* $mansect [^ ]* \"ochre ${version//./\\.}\" " <<<"$text" ||
        fail "$name: .TH does not give section $mansect and version $version: $(grep '^\.TH' <<<"$text")"
    ! grep -q '@[A-Z_]*@' <<<"$text" || fail "$name: a placeholder is left: $(grep -m1 '@[A-Z_]*@' <<<"$text")"
    # Every long option the program's help names is a tag of OPTIONS; every command it
    # lists, whole, a tag of COMMANDS.
    if help=$("$prog" --help 2>/dev/null); then
        options=$(rendered "$page" OPTIONS)
        for opt in $(grep -oE -- '(^|[ ,[])--[a-z][a-z-]*' <<<"$help" | tr -d ' ,[' | sort -u); do
            tagged "$options" "$opt" || fail "$name: $opt is not a tag of OPTIONS"
        done
        commands=$(rendered "$page" COMMANDS | tr "[:upper:]" "[:lower:]")
        while IFS= read -r usage; do
            wholetag "$commands" "${usage,,}" ||
                fail "$name: '$usage' is not a tag of COMMANDS"
        done < <(sed -n -E 's/^  ([a-z][^ ].*[^ ]) {2,}[^ ].*/\1/p' <<<"$help")
    fi
    for section in NAME SYNOPSIS OPTIONS "EXIT STATUS" EXAMPLES; do
        grep -q "^\.SH \"\?$section\"\?\$" <<<"$text" || fail "$name: page has no $section section"
    done
    if grep -q '\\-\\-version' <<<"$text"; then
        status=0
        out=$("$prog" --version 2>&1) || status=$?
        first=${out%%$'\n'*}
        if ((status != 0)) || ! grep -Eq "(^|[ (])${version//./\\.}($|[ )])" <<<"$first"; then
            fail "$name --version: status $status, '$first' (expected version $version)"
        fi
    fi
done
for page in "${pages[@]}"; do
    base=${page##*/}
    [[ $base == *.gz ]] || fail "$base: not compressed (a package would carry it so)"
    name=${base%.gz}
    name=${name%.[1-8]}
    printf '%s\n' "${names[@]}" | grep -qxF "$name" || fail "$base: no installed program $name"
done

for h in hostsupport.h blockdev.h stdfds.h; do
    [[ -f $root/usr/include/ochre/$h ]] || fail "include/ochre/$h not installed"
done
[[ ! -e $root/usr/include/hostsupport.h ]] || fail "hostsupport.h installed at the top of include/"

# The README's line, with pkg-config pointed at the scratch tree instead of /usr.
export PKG_CONFIG_LIBDIR=$root/usr/share/pkgconfig
flags=$(pkg-config --define-variable=prefix="$root/usr" --cflags --libs ochre-target) \
    || fail "pkg-config finds no ochre-target"
[[ $flags == *"$root/usr/lib/ochre/mips"* ]] || fail "pkg-config flags: $flags"
# shellcheck disable=SC2086 # the flags are words, as in the README's $(...)
if "$cc" $flags "$src/hello.c" -o "$work/hello"; then
    status=0
    out=$("$root/usr/bin/targetrun" "$work/hello") || status=$?
    expected=$'installed runtime\n'"$work/hello 142857142857142857"
    [[ $status == 33 && $out == "$expected" ]] || fail "hello: status $status, output '$out'"
else
    fail "the pkg-config line does not build a target program"
fi
# shellcheck disable=SC2086
if "$cc" $flags -fno-exceptions -fno-rtti "$src/initialiser.cpp" -o "$work/initialiser" \
    2>"$work/initialiser.err"; then
    fail "a program with an initialiser linked"
elif ! grep -q "target executables run no initialisers" "$work/initialiser.err"; then
    fail "initialiser: $(cat "$work/initialiser.err")"
fi

if ((failures)); then
    echo "$failures failures"
    exit 1
fi
echo "installed: ${names[*]}; pages, versions, headers and the target build check out"
rm -rf "$work"
