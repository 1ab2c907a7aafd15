#!/usr/bin/env bash
# Installs what building and running the program need, builds it and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh run
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWATERMARKING_GUI=ON \
  -DWATERMARKING_TESTS=OFF -DWATERMARKING_BENCH=OFF
cmake --build build -j"$(nproc)" --target watermarking
exec ./build/watermarking
