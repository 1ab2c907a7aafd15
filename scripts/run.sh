#!/usr/bin/env bash
# Installs what building and running the programs need, builds them and starts
# the window. Without a display to show it on, builds the command alone and
# says how to go on, rather than building the window only to see Qt abort.
set -euo pipefail
cd "$(dirname "$0")/.."
# apt-get and dpkg say several hundred lines even when told to be quiet: they
# go to a log, shown only when the install fails. sudo asks for a password
# on the terminal itself.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
echo "scripts/run.sh: installing what is missing (apt-get, through sudo when not root)"
if ! bash scripts/install-deps.sh run >"$log" 2>&1; then
  cat "$log"
  echo "scripts/run.sh: installing the packages failed (above)" >&2
  exit 1
fi
# A build folder that scripts/test.sh configured keeps its tests and benchmarks.
if [ ! -f build/CMakeCache.txt ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWATERMARKING_GUI=ON \
    -DWATERMARKING_TESTS=OFF -DWATERMARKING_BENCH=OFF
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  cmake --build build -j"$(nproc)" --target watermark
  cat >&2 <<'TEXT'
scripts/run.sh: no display to show the window on (DISPLAY and WAYLAND_DISPLAY are unset).
build/watermark, built now, does the same work without a window (docs/command.md).
To see the window, run this from a desktop session, or start it on a
display of its own that nobody sees:
    sudo apt-get install xvfb
    xvfb-run -a bash scripts/run.sh
TEXT
  exit 1
fi
cmake --build build -j"$(nproc)" --target watermarking watermark
echo "scripts/run.sh: the window opens in $PWD; a double-click opens a folder" \
  "in its folder list (a single click only highlights it), as for examples/"
exec ./build/watermarking
