#!/usr/bin/env bash
# Installs what scripts/fuzz.sh needs on Debian 12 (as root, or through sudo): the build of
# the demo (the seed maker is part of the test kit), AFL++ with its clang, and clang's
# sanitizer runtime for the instrumented build with ASan and UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh demo
pkgs=(afl++ libclang-rt-14-dev)
missing=()
for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
    SUDO=
    [ "$(id -u)" -eq 0 ] || SUDO=sudo
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
