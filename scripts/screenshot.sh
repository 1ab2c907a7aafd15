#!/usr/bin/env bash
# Takes the README's screenshot: starts the program under Xvfb in a folder
# with one picture, selects it, and saves the window as docs/screenshot.png.
# Usage: scripts/screenshot.sh [path/to/watermarking]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh screenshot
program=$(realpath "${1:-build/watermarking}")

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT
mkdir "$work/photos"
# A sunset-like picture, written as a plain-text PPM and encoded by cjpeg.
awk 'BEGIN { w = 320; h = 240; print "P3", w, h, 255
  for (y = 0; y < h; y++) for (x = 0; x < w; x++) {
    sea = y > h * 0.6; sun = (x - 75)^2 + (y - 110)^2 < 900
    r = sun ? 255 : (sea ? 20 + y / 4 : 250 - y / 2); g = sun ? 220 : (sea ? 60 + x / 8 : 120 - y / 3)
    b = sun ? 120 : (sea ? 140 + y / 4 : 60 + y / 2); print int(r), int(g), int(b) } }' >"$work/sunset.ppm"
cjpeg -quality 90 -outfile "$work/photos/sunset.jpg" "$work/sunset.ppm"
cp "$work/photos/sunset.jpg" "$work/photos/harbour.jpg"

Xvfb -displayfd 3 -noreset -screen 0 800x600x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$work/display")"
(cd "$work/photos" && exec "$program") 2>/dev/null &
for _ in $(seq 100); do
  window=$(xdotool search --onlyvisible --name '^watermarking$' 2>/dev/null | head -1) && [ -n "$window" ] && break
  sleep 0.1
done
xdotool windowmove --sync "$window" 0 0
sleep 0.5
xdotool mousemove --window "$window" 200 62 click 1   # the second file: sunset.jpg
sleep 1
import -window root -crop 522x321+0+0 docs/screenshot.png
echo "wrote docs/screenshot.png"
