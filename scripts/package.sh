#!/usr/bin/env bash
# Installs what building the Debian package needs, builds the programs and
# makes build/watermarking_<version>_<arch>.deb, ready for apt-get install.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh package
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWATERMARKING_GUI=ON \
  -DWATERMARKING_TESTS=OFF -DWATERMARKING_BENCH=OFF
cmake --build build -j"$(nproc)"
(cd build && cpack -G DEB)
