#!/usr/bin/env bash
# Benchmark of targetrun (not a test): instructions per second on three loops of 4 * 10^8
# instructions (bench/targetrun-loops.S), against qemu-mips, the user-mode emulator of
# Debian's qemu-user, which this comparison needs. Each figure is the best of 3 runs, the
# programs taking turns. Then the cost of --limit and --timeout. With a second targetrun
# (an earlier build), its figures, also with --limit and --timeout, are shown as well.
# Usage: targetrun-bench.sh TARGETRUN [EARLIER-TARGETRUN]
set -euo pipefail
targetrun=$1 earlier=${2:-}
cc=${MIPS_CC:-mips-linux-gnu-gcc}
qemu=$(command -v qemu-mips || true)
if [ -z "$qemu" ]; then
    echo "targetrun-bench: qemu-mips not found (Debian's qemu-user provides it); skipped"
    exit 0
fi
if ! command -v "$cc" >/dev/null; then
    echo "targetrun-bench: $cc not found; skipped"
    exit 0
fi
dir=$(mktemp -d "${TMPDIR:-/tmp}/ochre-targetrunbench.XXXXXX")
trap 'rm -rf "$dir"' EXIT
src=$(dirname "$0")/targetrun-loops.S
# The target kernel's _exit is 3, the host kernel's o32 exit 4001.
for loop in 1 2 3; do
    for abi in target:3 linux:4001; do
        "$cc" -march=mips1 -mfp32 -msoft-float -EB -mabi=32 -mno-abicalls -fno-pic -static -nostdlib \
            -Wl,--build-id=none -DLOOP=$loop -DEXIT=${abi#*:} "$src" -o "$dir/loop$loop-${abi%:*}"
    done
done
insns=400000000

secs() { # the wall time of "$@" in seconds; its status must be 0
    local t0 t1
    t0=$(date +%s.%N)
    "$@" >/dev/null
    t1=$(date +%s.%N)
    echo "$t1 - $t0" | bc -l
}
best() { # the smaller of two times
    echo "if ($1 < $2) $1 else $2" | bc -l
}
mips() { # millions of instructions per second for a time
    printf '%.0f' "$(echo "$insns / $1 / 1000000" | bc -l)"
}

names=("bne+addiu" "8 ALU" "6 ALU+lw+sw")
runners=(new limit timeout qemu)
[ -n "$earlier" ] && runners+=(earlier earlier-limit earlier-timeout)
declare -A t
for round in 1 2 3; do
    for loop in 1 2 3; do
        for who in "${runners[@]}"; do
            case $who in
            new) s=$(secs "$targetrun" "$dir/loop$loop-target") ;;
            limit) s=$(secs "$targetrun" --limit 100000000000 "$dir/loop$loop-target") ;;
            timeout) s=$(secs "$targetrun" --timeout 10000 "$dir/loop$loop-target") ;;
            earlier) s=$(secs "$earlier" "$dir/loop$loop-target") ;;
            earlier-limit) s=$(secs "$earlier" --limit 100000000000 "$dir/loop$loop-target") ;;
            earlier-timeout) s=$(secs "$earlier" --timeout 10000 "$dir/loop$loop-target") ;;
            qemu) s=$(secs "$qemu" "$dir/loop$loop-linux") ;;
            esac
            key=$who$loop
            t[$key]=$([ -n "${t[$key]:-}" ] && best "${t[$key]}" "$s" || echo "$s")
        done
    done
done

printf '%-12s %10s %10s %10s %10s %8s' loop targetrun --limit --timeout qemu-mips ratio
[ -n "$earlier" ] && printf ' %10s %10s %10s' earlier --limit --timeout
printf '\n'
for loop in 1 2 3; do
    printf '%-12s %10s %10s %10s %10s %8s' "${names[loop - 1]}" "$(mips "${t[new$loop]}")" \
        "$(mips "${t[limit$loop]}")" "$(mips "${t[timeout$loop]}")" "$(mips "${t[qemu$loop]}")" \
        "$(printf '%.2f' "$(echo "${t[qemu$loop]} / ${t[new$loop]}" | bc -l)")"
    [ -n "$earlier" ] && printf ' %10s %10s %10s' "$(mips "${t[earlier$loop]}")" \
        "$(mips "${t[earlier-limit$loop]}")" "$(mips "${t[earlier-timeout$loop]}")"
    printf '\n'
done
echo "(millions of instructions per second, best of 3; ratio: targetrun / qemu-mips)"
