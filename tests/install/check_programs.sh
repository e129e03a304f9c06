#!/usr/bin/env bash
# The command line that every installed program shares, as a user meets it: --help and
# --version on standard output with status 0; an error and a non-zero status when that
# output cannot be written; a wrong command line refused on standard error with the status
# its manual page gives. A program installed without a row in the table below fails.
#
#   check_programs.sh BUILD WORK VERSION
set -euo pipefail
build=$1 work=$2 version=$3

rm -rf "$work"
mkdir -p "$work"
root=$work/root
DESTDIR=$root cmake --install "$build" --prefix /usr >"$work/install.log"
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# Runs PROG ARGS... with standard output to OUT (a file name) and sets status, out, err.
runto() {
    local to=$1
    shift
    status=0
    "$@" >"$to" 2>"$work/err" </dev/null || status=$?
    out=$( [[ $to == /dev/full ]] || cat "$to")
    err=$(cat "$work/err")
}

# A wrong command line of each program, with the status and the exact standard error.
# ochreck and taintvol keep the usage lines they always had (a wrong command line is not
# exactly one argument); batonrun ignores its arguments, so an unknown option runs the test.
wrongline() {
    local name=$1 prog=$2
    case $name in
    ochreck) wrongargs=() want=4 wanterr="ochreck: Usage: ochreck device/diskfile" ;;
    taintvol) wrongargs=() want=1 wanterr="taintvol: Usage: $prog disk-image" ;;
    batonrun) wrongargs=(--bogus) want=0 wanterr="" ;;
    targetrun | mkfs.ochre)
        wrongargs=(--bogus) want=$([[ $name == targetrun ]] && echo 2 || echo 16)
        wanterr="$name: unknown option '--bogus'"$'\n'"Try '$name --help'."
        ;;
    fsck.ochre | ochre-undo)
        wrongargs=(--bogus) want=16
        wanterr="$name: unknown option '--bogus'"$'\n'"Try '$name --help'."
        ;;
    ochre-image | ochremount)
        wrongargs=(--bogus) want=2
        wanterr="$name: unknown option '--bogus'"$'\n'"Try '$name --help'."
        ;;
    ochrefs)
        wrongargs=(--bogus) want=2
        wanterr="ochrefs: unknown command '--bogus'"$'\n'"Try 'ochrefs --help'."
        ;;
    *) return 1 ;;
    esac
}

# The status a page gives for a wrong command line, if it gives one.
pagestatus() {
    mandoc -T ascii "$1" | sed 's/.\x08//g' |
        sed -n -E 's/^ {7}([0-9]+) +Wrong command line.*/\1/p' | head -n 1
}

shopt -s nullglob
programs=("$root"/usr/bin/* "$root"/usr/sbin/*)
((${#programs[@]} >= 8)) || fail "only ${#programs[@]} programs installed"
checked=()
for prog in "${programs[@]}"; do
    name=${prog##*/}
    checked+=("$name")
    if ! wrongline "$name" "$prog"; then
        fail "$name: no row in the table of wrong command lines"
        continue
    fi
    export USEM_HOSTPREFIX="check_programs.$$." # batonrun's names, apart from other runs

    runto "$work/out" "$prog" --help
    [[ $status == 0 && $err == "" && $out == "Usage: $name "* ]] ||
        fail "$name --help: status $status, stderr '$err', stdout '${out:0:60}'"
    runto "$work/out" "$prog" --version
    [[ $status == 0 && $err == "" && $out == "$name (ochre) $version" ]] ||
        fail "$name --version: status $status, stderr '$err', stdout '$out'"
    for option in --help --version; do
        runto /dev/full "$prog" "$option"
        [[ $status != 0 && $err == "$name: standard output: No space left on device" ]] ||
            fail "$name $option > /dev/full: status $status, stderr '$err'"
    done

    runto "$work/out" "$prog" "${wrongargs[@]}"
    [[ $status == "$want" && $err == "$wanterr" ]] ||
        fail "$name ${wrongargs[*]}: status $status (expected $want), stderr '$err'"
    if [[ $name == batonrun ]]; then
        [[ $out == *$'\nPassed.' ]] || fail "batonrun --bogus did not run the test: '$out'"
    else
        [[ $out == "" ]] || fail "$name ${wrongargs[*]}: stdout '$out'"
    fi
    page=$(printf '%s\n' "$root"/usr/share/man/man[18]/"$name".[18].gz | head -n 1)
    if [[ -f $page ]]; then
        given=$(pagestatus "$page")
        [[ -z $given || $given == "$want" ]] ||
            fail "$name: the page gives status $given for a wrong command line, the program $want"
    fi
done

# A command's own help and its wrong options, after the command.
ochrefs=$root/usr/bin/ochrefs
for help in -h --help; do
    runto "$work/out" "$ochrefs" info "$help"
    [[ $status == 0 && $out == "Usage: ochrefs info [--json]"* ]] ||
        fail "ochrefs info $help: status $status, stdout '$out', stderr '$err'"
done
runto /dev/full "$ochrefs" info -h
[[ $status == 1 && $err == "ochrefs: standard output: No space left on device" ]] ||
    fail "ochrefs info -h > /dev/full: status $status, stderr '$err'"
runto "$work/out" "$ochrefs" ls --bogus
[[ $status == 2 && $err == "ochrefs: ls: unknown option '--bogus'"$'\n'"Try 'ochrefs ls --help'." ]] ||
    fail "ochrefs ls --bogus: status $status, stderr '$err'"

if ((failures)); then
    echo "$failures failures"
    exit 1
fi
echo "checked: ${checked[*]}"
rm -rf "$work"
