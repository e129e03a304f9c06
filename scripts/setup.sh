#!/usr/bin/env bash
# Installs the Debian 12 packages that the build needs (as root, or through sudo).
#
#   bash scripts/setup.sh demo     building and the demo: the host compiler, CMake, Ninja,
#                                  pkg-config and Unicorn (the target stand-in is configured
#                                  with the rest), GoogleTest (the sample maker is part of
#                                  the test kit)
#   bash scripts/setup.sh          all of that, and what the test suite needs: the MIPS cross
#                                  compilers, clang (the clang build), clang-format, git (the
#                                  format check lists the sources with it), mandoc
#                                  (manual-page lint) and, when the tree has the mount, FUSE 3
#   bash scripts/setup.sh package  what scripts/package.sh needs: the build without the
#                                  tests, dpkg-dev and file (for cpack), lintian, git (the
#                                  packages' time stamp is the last commit's); and
#                                  debootstrap for scripts/check-packages.sh
#   bash scripts/setup.sh fuzz     what scripts/fuzz.sh needs (scripts/setup-fuzz.sh): the
#                                  demo's build (the seed maker is part of the test kit),
#                                  AFL++ with its clang, and clang's sanitizer runtime
set -euo pipefail
cd "$(dirname "$0")/.."
what=${1:-test}
pkgs=(g++ cmake ninja-build pkg-config libunicorn-dev)
cross=(gcc-mips-linux-gnu g++-mips-linux-gnu)
case $what in
demo) pkgs+=(libgtest-dev) ;;
test)
    pkgs+=(libgtest-dev "${cross[@]}" clang clang-format git mandoc)
    [[ -d mount ]] && pkgs+=(libfuse3-dev fuse3)
    ;;
package)
    pkgs+=("${cross[@]}" dpkg-dev file lintian git debootstrap)
    [[ -d mount ]] && pkgs+=(libfuse3-dev)
    ;;
fuzz) pkgs+=(libgtest-dev afl++ libclang-rt-14-dev) ;;
*)
    echo "Usage: setup.sh [demo | test | package | fuzz]" >&2
    exit 2
    ;;
esac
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
