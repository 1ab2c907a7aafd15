#!/usr/bin/env bash
# Throughput of the ways docs/scaling.md gives, on this machine: one
# `watermark embed -r` over a tree, the tree split by its folders with GNU
# parallel, and the filter mode over the same pictures as objects of a store
# (a local folder; its put renames and syncs nothing, unlike an embed).
# The three run in turns, ROUNDS times, each with a new text; between runs the
# disk catches up, untimed. Prints each run's seconds and pictures a second.
# Usage: bench/scaling_throughput.sh path/to/watermark [WORK_DIR]
set -euo pipefail
watermark=$(realpath "$1")
tag_object=$(realpath "$(dirname "$0")/../examples/tag-object.sh")
work=$(mktemp -d "${2:-${TMPDIR:-/tmp}}/scaling.XXXXXX")
trap 'rm -rf "$work"' EXIT
folders=${FOLDERS:-4} per_folder=${PER_FOLDER:-50} rounds=${ROUNDS:-3} jobs=${JOBS:-$(nproc)}
export HOME=$work/home PATH=$work/bin:$PATH
mkdir -p "$HOME/.parallel" "$work/bin" && touch "$HOME/.parallel/will-cite"
ln -s "$watermark" "$work/bin/watermark"

# 1920 x 1080 pictures with noise, so that they are as large as photographs of
# that size (about 1.5 MB at quality 90), one per folder, copied.
for f in $(seq "$folders"); do
  mkdir -p "$work/tree/part$f"
  awk -v seed="$f" 'BEGIN { srand(seed); print "P3", 1920, 1080, 255
    for (y = 0; y < 1080; y++) for (x = 0; x < 1920; x++)
      print int(x / 8 + rand() * 60) % 256, int(y / 5 + rand() * 60) % 256, int(rand() * 256) }' |
    cjpeg -quality 90 -outfile "$work/tree/part$f/0.jpg"
  for i in $(seq 1 $((per_folder - 1))); do cp "$work/tree/part$f/0.jpg" "$work/tree/part$f/$i.jpg"; done
done
count=$((folders * per_folder))
echo "$count pictures of $(stat -c %s "$work/tree/part1/0.jpg") bytes in $folders folders; parallel -j $jobs"

export STORE=$work/tree
export OBJECT_GET='cat "$STORE/$1"'
export OBJECT_PUT='new=$(mktemp "$STORE/.put.XXXXXX") && cat >"$new" && mv "$new" "$STORE/$1"'

one_r() { watermark embed -q -r "$1" "$work/tree"; }
split_r() {
  find "$work/tree" -mindepth 1 -maxdepth 1 -type d -print0 |
    parallel -0 -q -j "$jobs" watermark embed -q -r "$1" {}
}
filter() {
  (cd "$STORE" && find . -name '*.jpg' -printf '%P\n') |
    parallel -q -j "$jobs" bash "$tag_object" "$1" {}
}

run=0
for round in $(seq "$rounds"); do
  for way in one_r split_r filter; do
    sync
    run=$((run + 1))
    start=$(date +%s.%N)
    "$way" "text $run"
    end=$(date +%s.%N)
    awk -v w="$way" -v r="$round" -v s="$start" -v e="$end" -v n="$count" -v l="$(cut -d' ' -f1 /proc/loadavg)" \
      'BEGIN { printf "%-8s round %d: %6.2f s, %6.1f pictures/s (load average %s)\n", w, r, e - s, n / (e - s), l }'
    tagged=$(watermark decode -r "$work/tree" | grep -c ": text $run\$" || true)
    [ "$tagged" -eq "$count" ] || { echo "only $tagged of $count pictures hold 'text $run'"; exit 1; }
  done
done
