#!/usr/bin/env bash
# Takes the README's screenshot: starts the program under Xvfb in the
# repository's examples/ folder, selects lighthouse.jpg, and saves the window
# as docs/screenshot.png, or as PICTURE (a path from the repository's root).
# The folder list shows the folders above examples/ as they are where the
# repository lies. It ends by itself: the window goes with its display.
# Usage: scripts/screenshot.sh [path/to/watermarking [PICTURE]]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh screenshot
program=${1:-build/watermarking}
picture=${2:-docs/screenshot.png}

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT

# Without a display, scripts/run.sh configures build/ but builds the command
# alone: the window is built here.
if [ "$program" = build/watermarking ] && [ -f build/CMakeCache.txt ]; then
  cmake --build build -j"$(nproc)" --target watermarking >"$work/build.log" 2>&1 ||
    { cat "$work/build.log"; exit 1; }
fi
program=$(realpath "$program")

Xvfb -displayfd 3 -noreset -screen 0 800x600x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$work/display")"
(cd examples && exec "$program") 2>/dev/null &
for _ in $(seq 100); do
  window=$(xdotool search --onlyvisible --name '^watermarking$' 2>/dev/null | head -1) && [ -n "$window" ] && break
  sleep 0.1
done
xdotool windowmove --sync "$window" 0 0
sleep 0.5
xdotool mousemove --window "$window" 200 49 click 1   # the first file: lighthouse.jpg
sleep 1
import -window root -crop 522x321+0+0 "$picture"
echo "wrote $picture"
