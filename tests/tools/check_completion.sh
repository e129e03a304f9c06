#!/usr/bin/env bash
# The bash completion of ochrefs, loaded as bash-completion loads it and called as bash calls
# it: commands and options as the program's help lists them, the image, paths on a volume
# and host paths.
#
#   check_completion.sh COMPLETION OCHREFS MKFS WORK
set -uo pipefail
completion=$1 ochrefs=$2 mkfs=$3 work=$4
rm -rf "$work"
mkdir -p "$work/host"
cd "$work" || exit 1
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

"$mkfs" -q -b 200 vol.img || exit 1
echo note >note.txt
"$ochrefs" mkdir vol.img /docs /docs/sub /data || exit 1
"$ochrefs" put vol.img note.txt "/docs/a file" || exit 1
: >host/report.txt

# shellcheck source=/dev/null
source "$completion"
registered=$(complete -p ochrefs 2>&1)
[[ $registered == "complete -F _ochrefs ochrefs" ]] || fail "complete -p ochrefs: $registered"

# Completes the last word of the line (words split by blanks; '_' stands for a blank inside
# a word, in the line and in the expected candidates) and compares the candidates, sorted
# and joined by blanks, with the expected ones.
check() {
    local expected=${1//_/ } line=$2 words=() i
    read -ra words <<<"$line"
    [[ $line == *" " ]] && words+=("")
    for i in "${!words[@]}"; do
        words[i]=${words[i]//_/ }
    done
    COMP_WORDS=("$ochrefs" "${words[@]}")
    COMP_CWORD=${#words[@]}
    COMP_LINE="ochrefs $line"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    _ochrefs 2>"$work/stderr"
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ')
    got=${got% }
    got=${got# }
    [[ $got == "$expected" ]] || fail "'ochrefs $line': '$got', expected '$expected'"
    [[ ! -s $work/stderr ]] || fail "'ochrefs $line' wrote: $(cat "$work/stderr")"
}

# Every command the help lists, and only those.
commands=$("$ochrefs" --help | sed -n 's/^  \([a-z][a-z0-9-]*\) .*/\1/p' | sort | tr '\n' ' ')
commands=${commands% }
for c in info ls stat cat get put mkdir rm mv ln label orphans rescue; do
    [[ " $commands " == *" $c "* ]] || fail "ochrefs --help does not list $c"
done
check "$commands" " "
check "mkdir mv" "m"
check "mkdir" "--force mk"

cases=(
    # expected | line
    "--force --help --version|--"
    "--help --json -R -l|ls -"
    "--help -r|put -"
    "--help|mv --"
    "--json|stat --j"
    "vol.img|ls vo"
    "vol.img|--force rm -r vo"
    "/data/ /docs/|ls vol.img "
    "/data/ /docs/|ls vol.img /"
    "/docs/|ls -l vol.img /do"
    "/docs/a_file /docs/sub/|cat vol.img /docs/"
    "/docs/a_file|stat --json vol.img /docs/a"
    "/docs/sub/|--force rm vol.img /docs/s"
    "/docs/sub/|rm vol.img --force /docs/s"
    "|ls vol.img /nothere/"
    "|ls missing.img /"
    "/docs/a_file|get vol.img /docs/a"
    "host/report.txt|get vol.img /docs/a_file host/r"
    "host/report.txt|put vol.img host/r"
    "/docs/|put vol.img note.txt /do"
    "host/report.txt|rescue vol.img host/r"
    "|info vol.img "
)
for c in "${cases[@]}"; do
    check "${c%%|*}" "${c#*|}"
done
if ((failures)); then
    echo "$failures failures"
    exit 1
fi
echo "completion: commands, options, images, volume and host paths check out"
rm -rf "$work"
