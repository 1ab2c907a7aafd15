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
# The drive box names the disk by its label, or else by its device: on a
# virtual machine "vda", which a user's machine never shows. The window is
# started in a mount namespace of its own in which the disk of examples/ has
# a label, as an installer gives one: /dev there is a folder of links to the
# real one, and disk/by-label/Debian. Where no namespace can be made (or the
# disk is no device), the window starts as it is.
device=$(findmnt -n -o SOURCE --target examples 2>/dev/null || true)
namespace=(unshare --mount --propagation private)
[ "$(id -u)" -eq 0 ] || namespace=(unshare --map-root-user --mount --propagation private)
if [[ $device == /dev/* ]] && [ -b "$device" ] && "${namespace[@]}" true 2>/dev/null; then
  mkdir "$work/dev"
  labelled=("${namespace[@]}" sh -c '
    real=$1 device=$2
    shift 2
    mount --rbind /dev "$real" && mount -t tmpfs -o mode=755 tmpfs /dev || exit 1
    for entry in "$real"/* "$real"/.[!.]*; do
      if [ -e "$entry" ] || [ -L "$entry" ]; then ln -s "$entry" /dev/; fi
    done
    mkdir -p /dev/disk/by-label && ln -s "$device" /dev/disk/by-label/Debian && exec "$@"' _ \
    "$work/dev" "$device")
else
  labelled=()
fi
(cd examples && exec "${labelled[@]}" "$program") 2>/dev/null &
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
