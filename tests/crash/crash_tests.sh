#!/usr/bin/env bash
# What a power cut may leave of each way a picture is written: the window's
# embed of one file, a batch that syncs the file system, a batch that syncs
# each file, a remove, and the filter writing into a file the user then syncs.
# Each is explored with its syncs, where no state may be bad, and a few with
# their syncs made no-ops, where the explorer has to find bad states, as it
# has for a picture written over in place. Also: the embed with a sync landing
# between the naming of its new file and its rename, and both batches on a
# file system without a journal, after they returned.
#   crash_tests.sh BUILD_DIR
# CRASH_STATES (default 1000) sets the states per workload,
# CRASH_STATES_WITHOUT_SYNCS (default 300) those of the runs that must find
# bad states, CRASH_WITHOUT_SYNCS the workloads also run with syncs made
# no-ops (default "embed batch-syncfs"), CRASH_SEED the
# seed of the random subsets (default: a new one, printed), CRASH_JOBS the
# workers (default: the cores), CRASH_FEATURES the file system's features
# (mkfs.ext4 -O, e.g. ^has_journal). Exit status 77: it cannot run here.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
states=${CRASH_STATES:-1000}
# The runs without syncs only have to show that the explorer can fail.
states_without_syncs=${CRASH_STATES_WITHOUT_SYNCS:-300}
watermark=$build/watermark

skip() {
  echo "crash states: skipped: $1"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "not root (losetup and mount need it)"
[ -x "$build/tests/write_log_fs" ] || skip "write_log_fs was not built (no libfuse3-dev)"
command -v cjpeg >/dev/null || skip "no cjpeg to make the pictures"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# picture WIDTH HEIGHT SEED OUT: noise, which compresses badly, so that a
# picture's size is set by its width and height.
picture() {
  python3 -c '
import random, sys
width, height, seed = map(int, sys.argv[1:4])
sys.stdout.buffer.write(b"P6 %d %d 255\n" % (width, height))
sys.stdout.buffer.write(random.Random(seed).randbytes(width * height * 3))
' "$1" "$2" "$3" | cjpeg -quality 90 >"$4"
}

# tree NAME WIDTH HEIGHT FOLDER:COUNT...: pictures in each folder, with a file
# that is no picture beside them, and one more folder the command is not given.
tree() {
  local root=$work/$1 width=$2 height=$3 seed=0
  shift 3
  for folder_count in "$@" untouched:2; do
    local folder=${folder_count%:*} count=${folder_count#*:}
    mkdir -p "$root/$folder"
    echo "not a picture" >"$root/$folder/notes.txt"
    for ((i = 0; i < count; ++i)); do
      picture "$width" "$height" $((seed++)) "$root/$folder/p$i.jpg"
    done
  done
}

explore() {
  python3 "$here/crash_explore.py" --logger "$build/tests/write_log_fs" ${CRASH_SEED:+--seed "$CRASH_SEED"} \
    ${CRASH_JOBS:+--jobs "$CRASH_JOBS"} ${CRASH_FEATURES:+--features "$CRASH_FEATURES"} "$@"
}

status=0
# run WORKLOAD TREE [EXPLORER OPTIONS] -- COMMAND...: with syncs, then, for a
# workload named in without_syncs, with syncs made no-ops.
run() {
  local workload=$1 tree=$2 result=0
  shift 2
  explore --workload "$workload" --tree "$work/$tree" --states "$states" "$@" || result=$?
  [ "$result" -eq 77 ] && exit 77
  [ "$result" -eq 0 ] || status=1
  case " ${without_syncs:-} " in
    *" $workload "*)
      result=0
      explore --workload "$workload, syncs made no-ops" --tree "$work/$tree" \
        --states "$states_without_syncs" --preload "$build/tests/libno_sync_shim.so" --expect-bad "$@" ||
        result=$?
      if [ "$result" -ne 0 ]; then
        echo "crash states: the explorer found nothing wrong with the syncs of $workload made no-ops"
        status=1
      fi
      ;;
  esac
}
without_syncs=${CRASH_WITHOUT_SYNCS:-"embed batch-syncfs"}

# must_fail WORKLOAD TREE [EXPLORER OPTIONS] -- COMMAND...: a writer the
# explorer has to catch.
must_fail() {
  local workload=$1 tree=$2
  shift 2
  if ! explore --workload "$workload" --tree "$work/$tree" --states "$states_without_syncs" \
      --expect-bad "$@"; then
    echo "crash states: the explorer found nothing wrong with $workload"
    status=1
  fi
}

mkdir -p "$work/one/photos"
picture 1200 880 1 "$work/one/photos/big.jpg"
picture 48 40 2 "$work/one/photos/other.jpg"
echo "not a picture" >"$work/one/photos/notes.txt"
run embed one -- "$build/tests/embed_once" "{root}/photos/big.jpg" "(c) Ana Lima"
# A sync that lands between the naming of the new file and its rename leaves
# the hidden name after a power cut, as a kill there does: allowed only as a
# whole copy of the new picture, beside a picture that is old or new.
explore --workload "embed, a sync between naming and rename" --tree "$work/one" \
  --states "$states_without_syncs" --leftover .~tmppig. --preload "$build/tests/libcommit_between_shim.so" \
  -- "$build/tests/embed_once" "{root}/photos/big.jpg" "(c) Ana Lima" || status=1
# A picture written over in place, synced only at the end, can be left torn.
picture 1000 700 4 "$work/replacement.jpg"
must_fail "written over in place" one -- \
  sh -c 'dd status=none conv=notrunc bs=64K if="$1" of="$2" && sync' sh "$work/replacement.jpg" \
  "{root}/photos/big.jpg"

tree many 48 40 a:35 b:35
run batch-syncfs many -- "$watermark" embed -r -q "(c) Ana Lima" "{root}/a" "{root}/b"

tree few 320 240 a:5
run batch-fsync few -- "$watermark" embed -r -q "(c) Ana Lima" "{root}/a"

# Without a journal, no rename is whole across a power cut, so only the
# states after the command returned are checked there: every picture new. A
# folder's sync alone would leave names whose new files e2fsck then drops.
without_journal() {
  local workload=$1 tree=$2
  shift 2
  explore --workload "$workload, no journal" --tree "$work/$tree" --states "$states" \
    --features ^has_journal --after-return "$@" || status=1
}
without_journal batch-syncfs many -- "$watermark" embed -r -q "(c) Ana Lima" "{root}/a" "{root}/b"
without_journal batch-fsync few -- "$watermark" embed -r -q "(c) Ana Lima" "{root}/a"

tree commented 160 120 a:12
"$watermark" embed -r -q "(c) Ana Lima" "$work/commented/a"
run remove commented -- "$watermark" remove -r -q "{root}/a"

mkdir -p "$work/filter"
picture 400 300 3 "$work/filter/in.jpg"
run filter filter --loose out.jpg -- \
  sh -c 'cd "$1" && "$2" embed "(c) Ana Lima" - <in.jpg >out.jpg && sync' sh "{root}" "$watermark"

exit "$status"
