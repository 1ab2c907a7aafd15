#!/usr/bin/env bash
# Makes examples/lighthouse.jpg, the picture to try the programs on: a
# lighthouse on a headland at dusk, drawn here as a plain-text PPM, encoded
# by libjpeg's cjpeg and given a comment by wrjpgcom (libjpeg-turbo-progs).
# The same libjpeg gives the same bytes each time.
set -euo pipefail
cd "$(dirname "$0")"
for tool in cjpeg wrjpgcom; do
  command -v "$tool" >/dev/null || { echo "$tool is needed (libjpeg-turbo-progs)" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

awk 'BEGIN { w = 160; h = 120; print "P3", w, h, 255
  for (y = 0; y < h; y++) for (x = 0; x < w; x++) {
    # Sky from violet to orange, the sea below the horizon, a headland on the
    # right with a striped tower and its lit lamp.
    r = 90 + y * 1.4; g = 60 + y * 0.9; b = 150 - y * 0.6
    if (y > 80) { r = 20 + (x % 16 < 8) * 6; g = 50 + y / 6; b = 110 + y / 4 }
    if (y > 70 + (x - 110)^2 / 120 && x > 95) { r = 60; g = 70; b = 40 }
    if (x >= 118 && x < 126 && y >= 36 && y <= 72) {
      stripe = int((y - 36) / 6) % 2; r = stripe ? 200 : 240; g = stripe ? 30 : 240; b = stripe ? 30 : 235 }
    if ((x - 122)^2 + (y - 32)^2 < 12) { r = 255; g = 240; b = 150 }
    print int(r), int(g), int(b) } }' >"$work/lighthouse.ppm"
cjpeg -quality 85 -optimize -outfile "$work/plain.jpg" "$work/lighthouse.ppm"
wrjpgcom -comment "Lighthouse at dusk, drawn by the watermarking project; free to use" \
  "$work/plain.jpg" >lighthouse.jpg
echo "wrote examples/lighthouse.jpg ($(stat -c %s lighthouse.jpg) bytes)"
