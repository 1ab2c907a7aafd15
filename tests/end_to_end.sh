#!/usr/bin/env bash
# Drives the real program in a real X window (Xvfb): select a picture, embed a
# text through the input dialog, confirm the message, and check the file with
# rdjpgcom and djpeg. Usage: end_to_end.sh path/to/watermarking
set -euo pipefail

program=$(realpath "$1")
for tool in Xvfb xdotool cjpeg djpeg rdjpgcom; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done

work=$(mktemp -d)
xvfb_pid="" program_pid=""
cleanup() {
  [ -n "$program_pid" ] && kill "$program_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A 64 x 48 picture with a gradient, encoded by libjpeg-turbo's own encoder.
{
  printf 'P6\n64 48\n255\n'
  for ((y = 0; y < 48; y++)); do
    for ((x = 0; x < 64; x++)); do printf "\\$(printf %o $((x * 4)))\\$(printf %o $((y * 5)))\\200"; done
  done
} >"$work/in.ppm"
mkdir "$work/photos"
cjpeg -quality 90 -outfile "$work/photos/beach.jpg" "$work/in.ppm"
djpeg -ppm "$work/photos/beach.jpg" >"$work/before.ppm"

Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$work/display")"

(cd "$work/photos" && exec "$program") &
program_pid=$!

# Waits for a top-level window titled $1 besides those listed in $2.
wait_for_window() {
  for _ in $(seq 100); do
    for id in $(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null); do
      [[ " $2 " == *" $id "* ]] || { echo "$id"; return 0; }
    done
    sleep 0.1
  done
  echo "no window titled '$1' appeared" >&2
  return 1
}

main=$(wait_for_window watermarking "")
xdotool windowmove --sync "$main" 0 0
sleep 0.5
# The first entry of the file list, then the Embbed button (window coordinates).
xdotool mousemove --window "$main" 200 49 click 1
sleep 0.5
xdotool mousemove --window "$main" 357 284 click 1

dialog=$(wait_for_window "Input Data" "")
xdotool windowfocus --sync "$dialog"
xdotool key --clearmodifiers ctrl+a
xdotool type --delay 20 "hello from X"
xdotool key Return

message=$(wait_for_window watermarking "$main")
xdotool windowfocus --sync "$message"
xdotool key Return

comment=$(rdjpgcom -raw "$work/photos/beach.jpg")
if [ "$comment" != "hello from X" ]; then
  echo "FAIL: rdjpgcom prints '$comment'"
  exit 1
fi
djpeg -ppm "$work/photos/beach.jpg" | cmp -s - "$work/before.ppm" || {
  echo "FAIL: the pixels changed"
  exit 1
}
kill -0 "$program_pid" || { echo "FAIL: the program is gone"; exit 1; }
echo "PASS: embedded 'hello from X' through the real window"
