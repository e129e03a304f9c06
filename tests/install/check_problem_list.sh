#!/usr/bin/env bash
# The list of the checker's problems made from a problem table: every entry appears as its
# text with placeholders, in table order and under its subsection, an entry without a text
# is left out, an included device table's entries appear in its place (but one without a
# meaning), and the page still renders without warnings.
#   check_problem_list.sh PAGE DEF SCRIPT WORK
set -euo pipefail
page=$1 def=$2 script=$3 work=$4
mkdir -p "$work"
sed 's/@PROJECT_VERSION@/0/' "$page" >"$work/page.in"
cmake -DPAGE="$work/page.in" -DDEF="$def" -DOUT="$work/page" -P "$script"
lint=$(mandoc -Tlint -W warning "$work/page" 2>&1) || true
[[ -z $lint ]] || { echo "FAIL: $lint"; exit 1; }
# Plain text: the terminal output without its overstriking for bold and underline.
render() { mandoc -Tascii -Owidth=200 -man "$1" | sed 's/.\x08//g'; }
got=$(render "$work/page" | sed -n '/^ *Problems in the volume/,/^ *EXAMPLES/p')
expected='Problems in the volume
Volume name not null-terminated (fixed)
The 32-byte volume name has no NUL; its last byte becomes one.
Directory text: Incorrect `.'"'"' entry (fixed)
The entry names another inode; it is "corrected" -- really.
Summary and verdict
File N link count N should be N (NOT FIXED)
.the count does not fit
From the disk layer
text: block N: read failed: text
A read failed.
EXAMPLES'
got=$(sed 's/^[[:space:]]*//; /^$/d' <<<"$got")
if [[ $got != "$expected" ]]; then
    echo "FAIL: the list reads"
    echo "$got"
    exit 1
fi
echo "problem list made from the table"
