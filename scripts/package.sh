#!/usr/bin/env bash
# Builds the Debian package: sets up, builds with Debian's hardening flags into build/deb
# (without the tests), makes the .deb with cpack and checks it with lintian, which ends the
# script with a failure on any error. JOBS=N limits the parallel build jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh package
jobs=${JOBS:-$(nproc)}
# Read, not exported: the target programs' own build must not see the host's flags.
flags() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
cmake -S . -B build/deb -G Ninja -DCMAKE_BUILD_TYPE=None -DOCHRE_TESTS=OFF \
    -DCMAKE_C_FLAGS="$(flags CPPFLAGS) $(flags CFLAGS)" \
    -DCMAKE_CXX_FLAGS="$(flags CPPFLAGS) $(flags CXXFLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)" >/dev/null
cmake --build build/deb -j "$jobs"
rm -f build/deb/ochre_*.deb
(cd build/deb && cpack -G DEB)
lintian --info build/deb/ochre_*.deb
