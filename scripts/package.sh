#!/usr/bin/env bash
# Installs what building the Debian package needs, builds the programs and
# makes build-package/watermarking_<version>_<arch>.deb, ready for apt-get
# install. The package has a build folder of its own, so that build/ stays as
# scripts/run.sh and scripts/test.sh configured it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh package
cmake -S . -B build-package -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWATERMARKING_GUI=ON \
  -DWATERMARKING_TESTS=OFF -DWATERMARKING_BENCH=OFF
cmake --build build-package -j"$(nproc)"
(cd build-package && cpack -G DEB)
