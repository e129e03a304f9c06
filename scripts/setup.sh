#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian 12 machine (run as root).
set -euo pipefail
pkgs=(build-essential cmake ninja-build pkg-config git
      libgtest-dev libgmock-dev googletest libbenchmark-dev
      gcc-mips-linux-gnu g++-mips-linux-gnu binutils-mips-linux-gnu
      libunicorn-dev clang libclang-rt-14-dev valgrind e2fsprogs python3
      clang-format afl++ libfuse3-dev fuse3)
missing=()
for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
    SUDO=; [ "$(id -u)" -eq 0 ] || SUDO=sudo
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
