#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWATERMARKING_GUI=ON
cmake --build build -j"$(nproc)" --target watermarking
exec ./build/watermarking
