#!/usr/bin/env bash
# Builds the Debian packages: sets up, builds with Debian's hardening flags into build/deb
# (without the tests), makes one .deb per component with cpack and checks them with lintian,
# which ends the script with a failure on any error or warning. JOBS=N limits the parallel
# build jobs.
#
# The packages depend only on the sources: their time stamps are the last commit's
# (SOURCE_DATE_EPOCH, unless already set) and the build folder's path is mapped to "." in
# the host's and the target's debug information and file names, so that two checkouts in
# different folders give byte-identical packages (scripts/check-reproducible.sh checks it).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh package
jobs=${JOBS:-$(nproc)}
if [[ -z ${SOURCE_DATE_EPOCH:-} ]]; then
    SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
fi
export SOURCE_DATE_EPOCH
# Read, not exported: the target programs' own build must not see the host's flags.
# dpkg-buildflags maps the current folder (-ffile-prefix-map) in the host's flags; the
# target build is given the same mapping on its own.
flags() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
# /usr at configure time: GNUInstallDirs then puts libraries and their pkg-config files in
# the multiarch folder. Built with the installed (empty) run path, so that no build folder
# is written into a program linked against a library of the build.
cmake -S . -B build/deb -G Ninja -DCMAKE_BUILD_TYPE=None -DOCHRE_TESTS=OFF \
    -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_BUILD_WITH_INSTALL_RPATH=ON \
    -DCMAKE_C_FLAGS="$(flags CPPFLAGS) $(flags CFLAGS)" \
    -DCMAKE_CXX_FLAGS="$(flags CPPFLAGS) $(flags CXXFLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)" \
    -DCMAKE_SHARED_LINKER_FLAGS="$(flags LDFLAGS)" \
    -DCMAKE_MODULE_LINKER_FLAGS="$(flags LDFLAGS)" \
    -DOCHRE_TARGET_EXTRA_FLAGS="-ffile-prefix-map=$PWD=." >/dev/null
cmake --build build/deb -j "$jobs"
rm -f build/deb/*.deb
(cd build/deb && cpack -G DEB)
shopt -s nullglob
debs=(build/deb/*.deb)
((${#debs[@]})) || { echo "package.sh: cpack made no package" >&2; exit 1; }
lintian --pedantic -E -I --fail-on error,warning "${debs[@]}"
