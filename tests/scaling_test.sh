#!/usr/bin/env bash
# The two ways docs/scaling.md gives to tag an archive larger than one
# machine, run with GNU parallel on this one: `watermark embed -r` over the
# archive split by its folders, and the filter mode over the objects of a
# store (here a local folder reached by cat and mv, standing in for any
# object-store client). Every picture must get the comment and keep its
# pixels; a stored object that is not a JPEG must fail and stay as it was.
# Usage: scaling_test.sh path/to/watermark
set -euo pipefail

watermark=$(realpath "$1")
tag_object=$(realpath "$(dirname "$0")/../examples/tag-object.sh")
for tool in parallel cjpeg djpeg rdjpgcom; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (scripts/install-deps.sh test installs it)"; exit 77; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# parallel keeps its state under HOME, which the unprivileged user may lack.
export HOME=$work/home
mkdir -p "$HOME/.parallel"
touch "$HOME/.parallel/will-cite"
# The command as a user has it, on the PATH.
mkdir "$work/bin"
ln -s "$watermark" "$work/bin/watermark"
export PATH=$work/bin:$PATH

text="(c) 2026 Ana Lima"

# A picture $2 x $3 with a pattern set by $4, encoded by cjpeg into $1.
make_picture() {
  awk -v w="$2" -v h="$3" -v k="$4" 'BEGIN { print "P3", w, h, 255
    for (y = 0; y < h; y++) for (x = 0; x < w; x++) print (x * k) % 256, (y * 3 + k) % 256, (x + y) % 256 }' |
    cjpeg -quality 85 -outfile "$1"
}

# A tree of pictures under $1, folders two deep, names with spaces and bytes
# that are not ASCII among them, a picture at the top, and a text file that
# the walk passes over.
make_tree() {
  local folder k=1
  for folder in 2021/spring "2021/summer trip" 2022/harbour 2022/harbour/night $'2023/caf\xc3\xa9' 2024; do
    mkdir -p "$1/$folder"
    for name in a.jpg "b c.JPG" d.jpeg; do
      make_picture "$1/$folder/$name" $((16 + k % 5 * 8)) $((16 + k % 3 * 8)) "$k"
      k=$((k + 1))
    done
  done
  make_picture "$1/top.jpg" 24 24 99
  echo "not a picture" >"$1/2022/notes.txt"
}

# Checks that every JPEG under $1 holds the comment and the pixels it had in $2.
check_tagged() {
  local picture failed=0
  while IFS= read -r -d '' picture; do
    [ "$(rdjpgcom -raw "$1/$picture")" = "$text" ] || { echo "FAIL: $picture holds '$(rdjpgcom -raw "$1/$picture")'"; failed=1; }
    djpeg -ppm "$1/$picture" | cmp -s - "$2/$picture.ppm" || { echo "FAIL: the pixels of $picture changed"; failed=1; }
  done < <(cd "$1" && find . \( -iname '*.jpg' -o -iname '*.jpeg' \) -print0)
  return "$failed"
}

# Keeps each picture's pixels under $2, by the same relative path.
keep_pixels() {
  local picture
  while IFS= read -r -d '' picture; do
    mkdir -p "$2/$(dirname "$picture")"
    djpeg -ppm "$1/$picture" >"$2/$picture.ppm"
  done < <(cd "$1" && find . \( -iname '*.jpg' -o -iname '*.jpeg' \) -print0)
}

echo "== -r over a shared file system, split by folders"
archive=$work/archive
make_tree "$archive"
keep_pixels "$archive" "$work/pixels-archive"
find "$archive" -mindepth 1 -maxdepth 1 \( -type d -o -type f \( -iname '*.jpg' -o -iname '*.jpeg' \) \) -print0 |
  parallel -0 -q --joblog "$work/archive.log" watermark embed -q -r "$text" {}
check_tagged "$archive" "$work/pixels-archive"
[ "$(cat "$archive/2022/notes.txt")" = "not a picture" ]

echo "== the filter mode over the objects of a store"
export STORE=$work/store
make_tree "$STORE"
rm "$STORE/2022/notes.txt"
keep_pixels "$STORE" "$work/pixels-store"
# An object named as a picture that is none: its job fails and it stays.
echo "not a picture" >"$STORE/2022/broken.jpg"
export OBJECT_GET='cat "$STORE/$1"'
# A store replaces an object whole, as a rename does.
export OBJECT_PUT='new=$(mktemp "$STORE/.put.XXXXXX") && cat >"$new" && mv "$new" "$STORE/$1"'
status=0
(cd "$STORE" && find . -type f ! -name '.put.*' -printf '%P\n') |
  parallel -q --joblog "$work/store.log" bash "$tag_object" "$text" {} 2>"$work/store.err" || status=$?
cat "$work/store.err"
[ "$status" -eq 1 ] || { echo "FAIL: parallel ended with $status, where one job (broken.jpg) fails"; exit 1; }
grep -q 'Not a JPEG file' "$work/store.err" || { echo "FAIL: the broken object's failure was not reported"; exit 1; }
[ "$(cat "$STORE/2022/broken.jpg")" = "not a picture" ] || { echo "FAIL: the broken object was replaced"; exit 1; }
rm "$STORE/2022/broken.jpg"
check_tagged "$STORE" "$work/pixels-store"
leftovers=$(find "$STORE" -name '.put.*')
[ -z "$leftovers" ] || { echo "FAIL: left in the store: $leftovers"; exit 1; }
echo "every picture tagged, its pixels kept"
