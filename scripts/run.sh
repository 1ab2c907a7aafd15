#!/usr/bin/env bash
# Installs what building and running the programs need, builds them and starts
# the window. Without a display to show it on, builds the command alone and
# says how to go on, rather than building the window only to see Qt abort.
set -euo pipefail
cd "$(dirname "$0")/.."
# scripts/install-deps.sh keeps apt-get's and dpkg's lines in a log of its
# own, shown only when the install fails. No temporary file here: the script
# ends in exec, which no exit trap outlives.
echo "scripts/run.sh: installing what is missing (apt-get, through sudo when not root)"
bash scripts/install-deps.sh run
# A build folder that scripts/test.sh configured keeps its tests and benchmarks.
if [ ! -f build/CMakeCache.txt ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWATERMARKING_GUI=ON \
    -DWATERMARKING_TESTS=OFF -DWATERMARKING_BENCH=OFF
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  cmake --build build -j"$(nproc)" --target watermark
  # A window started on a display of its own (xvfb-run) would hold the
  # terminal with nothing to see or close: the screenshot script shows the
  # window from here and ends by itself.
  cat >&2 <<'TEXT'
scripts/run.sh: no display to show the window on (DISPLAY and WAYLAND_DISPLAY
are unset). build/watermark, built now, does the same work from the command
line (build/watermark --help, docs/command.md), for example:
    build/watermark decode examples/lighthouse.jpg
To use the window, run this script again in a desktop session. To see it from
here, this saves a picture of it, taken on a display nobody sees, and ends:
    bash scripts/screenshot.sh build/watermarking /tmp/window.png
(A window started with xvfb-run is seen by nobody: Ctrl-C there ends it.)
TEXT
  exit 1
fi
cmake --build build -j"$(nproc)" --target watermarking watermark
echo "scripts/run.sh: the window opens in $PWD."
echo "A double-click opens a folder in its folder list (a single click only"
echo "highlights it): double-click examples to see a picture."
exec ./build/watermarking
