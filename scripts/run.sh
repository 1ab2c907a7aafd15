#!/usr/bin/env bash
# Installs what building and running the programs need, builds them and starts
# the window. Without a display to show it on, builds the command alone and
# says how to go on, rather than building the window only to see Qt abort.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh run
# A build folder that scripts/test.sh configured keeps its tests and benchmarks.
if [ ! -f build/CMakeCache.txt ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWATERMARKING_GUI=ON \
    -DWATERMARKING_TESTS=OFF -DWATERMARKING_BENCH=OFF
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  cmake --build build -j"$(nproc)" --target watermark
  echo "scripts/run.sh: no display to show the window on (DISPLAY and WAYLAND_DISPLAY are unset):" \
    "run it from a desktop session, or as 'xvfb-run -a bash scripts/run.sh' for a window nobody sees" \
    "(package xvfb), or use build/watermark, built now, for the same work without a window" \
    "(docs/command.md)" >&2
  exit 1
fi
cmake --build build -j"$(nproc)" --target watermarking watermark
exec ./build/watermarking
