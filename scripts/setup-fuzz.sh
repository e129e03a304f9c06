#!/usr/bin/env bash
# Installs what scripts/fuzz.sh needs on Debian 12 (as root, or through sudo): the build of
# the demo (the seed maker is part of the test kit), AFL++ with its clang, and clang's
# sanitizer runtime for the instrumented build with ASan and UBSan.
set -euo pipefail
exec bash "$(dirname "$0")/setup.sh" fuzz
