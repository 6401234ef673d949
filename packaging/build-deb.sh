#!/usr/bin/env bash
# Builds the Debian package of the file manager from this tree:
# build/deb/velkora-fm_<version>_<arch>.deb. Run scripts/install-deps.sh first
# (or let this script run it).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/deb -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DVKM_BUILD_TESTS=OFF -DVKM_BUILD_BENCH=OFF
cmake --build build/deb -j"$(nproc)"
(cd build/deb && cpack -G DEB)
ls -1 build/deb/*.deb
