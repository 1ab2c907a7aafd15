#!/usr/bin/env bash
# What a power cut may leave of each way a picture is written: the window's
# embed of one file (also in a crowded folder), a batch that syncs the file
# system, a batch that syncs each file, a remove, and the filter writing into
# a file the user then syncs. Each is explored with its syncs on ext4 with a
# journal, and all but the filter on ext4 without one, every state by the
# same rules: no state may be bad. The embed and the syncfs batch also run on
# the other file systems the kernel has (XFS, btrfs), and the embed once each
# way the file system can refuse a step (no unnamed file, no exchange).
# Then the runs that must be found bad: syncs made no-ops, a picture written
# over in place, a missing file, an extra name, a hidden name left after
# return, and one persistence point removed or moved at a time (the mutants
# below), each of which must show the faults named for it.
#   crash_tests.sh BUILD_DIR           everything
#   crash_tests.sh BUILD_DIR mutants   the mutants alone
#   crash_tests.sh BUILD_DIR mutant NAME...   those mutants alone
#   crash_tests.sh BUILD_DIR workload NAME [EXPLORER OPTIONS]   one workload
# Settings: CRASH_STATES (default 1000) the states per workload;
# CRASH_STATES_WITHOUT_SYNCS (default 300) those of each run that must find
# bad states; CRASH_STATES_OTHER_FS (default 200) those of each run on XFS or
# btrfs; CRASH_WITHOUT_SYNCS the workloads also run with syncs made no-ops
# (default "embed batch-syncfs"); CRASH_MUTANTS the mutants run (default:
# all; "none" for none); CRASH_OTHER_FS the other file systems (default "xfs
# btrfs"; "none" for none); CRASH_SEED the seed of the random subsets
# (default: a new one, printed); CRASH_JOBS the workers (default: the
# cores); CRASH_MUTANT_FS the file system of the mutants (default: ext4
# without a journal; or xfs, btrfs); CRASH_KEEP_BAD a folder for the image
# of every bad state;
# CRASH_FEATURES the features (mkfs.ext4 -O) of the file system of
# the journalled runs. Exit status 77: it cannot run here.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
what=${2:-all}
shift $(($# < 2 ? $# : 2))
states=${CRASH_STATES:-1000}
# The runs that must fail only have to show that the explorer can.
states_without_syncs=${CRASH_STATES_WITHOUT_SYNCS:-300}
states_other_fs=${CRASH_STATES_OTHER_FS:-200}
other_fs=${CRASH_OTHER_FS:-"xfs btrfs"}
watermark=$build/watermark
no_journal=^has_journal
hidden=.~tmppig.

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

make_trees() {
  mkdir -p "$work/one/photos"
  picture 1200 880 1 "$work/one/photos/big.jpg"
  picture 48 40 2 "$work/one/photos/other.jpg"
  echo "not a picture" >"$work/one/photos/notes.txt"
  # In a near-empty folder the folder's inode and the new file's share a
  # block of the inode table, so the folder's sync writes both and hides a
  # missing sync of the file; 20 files more put them apart.
  cp -r "$work/one" "$work/crowded"
  for ((i = 0; i < 20; ++i)); do
    picture 32 24 $((100 + i)) "$work/crowded/photos/small$i.jpg"
  done
  picture 1000 700 4 "$work/replacement.jpg"
  tree many 48 40 a:35 b:35
  tree few 320 240 a:5
  tree commented 160 120 a:12
  "$watermark" embed -r -q "(c) Ana Lima" "$work/commented/a"
  mkdir -p "$work/filter"
  picture 400 300 3 "$work/filter/in.jpg"
}

# workload NAME: sets tree and command (an array) for one of the workloads.
workload() {
  case "$1" in
    embed | embed-crowded)
      tree=one
      [ "$1" = embed-crowded ] && tree=crowded
      command=("$build/tests/embed_once" "{root}/photos/big.jpg" "(c) Ana Lima")
      ;;
    batch-syncfs)
      tree=many
      command=("$watermark" embed -r -q "(c) Ana Lima" "{root}/a" "{root}/b")
      ;;
    batch-fsync)
      tree=few
      command=("$watermark" embed -r -q "(c) Ana Lima" "{root}/a")
      ;;
    remove)
      tree=commented
      command=("$watermark" remove -r -q "{root}/a")
      ;;
    filter)
      tree=filter
      command=(sh -c 'cd "$1" && "$2" embed "(c) Ana Lima" - <in.jpg >out.jpg && sync' sh "{root}"
        "$watermark")
      ;;
    *)
      echo "crash states: no workload $1" >&2
      exit 2
      ;;
  esac
}

explore() {
  python3 "$here/crash_explore.py" --logger "$build/tests/write_log_fs" ${CRASH_SEED:+--seed "$CRASH_SEED"} \
    ${CRASH_JOBS:+--jobs "$CRASH_JOBS"} ${CRASH_KEEP_BAD:+--keep-bad "$CRASH_KEEP_BAD"} "$@"
}

status=0
failed() {
  echo "crash states: FAILED: $1" | tee -a "$work/failures"
  status=1
}

# run WORKLOAD WHERE [EXPLORER OPTIONS]: the workload with its syncs; no
# state may be bad. WHERE names the file system in the summary.
run() {
  local name=$1 where=$2 result=0
  shift 2
  workload "$name"
  explore --workload "$name${where:+, $where}" --tree "$work/$tree" --leftover "$hidden" "$@" \
    -- "${command[@]}" | tee "$work/output" || result=${PIPESTATUS[0]}
  [ "$result" -eq 77 ] && exit 77
  [ "$result" -eq 0 ] || failed "$name${where:+, $where}: bad states"
  shown "$work/output" >"$work/shown-$name-${where// /-}"
}

# shown OUTPUT: the faults an explorer's output reports, one a line, as
# "KIND, before the command returned" or "KIND, after the command returned".
shown() {
  sed -n 's/^  \([a-z ]*, [a-z]* the command returned\): .*/\1/p' "$1" | sort -u
}

# must_fail LABEL KINDS TREE [EXPLORER OPTIONS] -- COMMAND...: a writer the
# explorer has to catch, with a fault of one of KINDS (comma-separated, as
# --expect-bad takes them; empty: any).
must_fail() {
  local label=$1 kinds=$2 tree=$3 result=0
  shift 3
  explore --workload "$label (must fail)" --tree "$work/$tree" --states "$states_without_syncs" \
    --expect-bad="$kinds" "$@" || result=$?
  [ "$result" -eq 77 ] && exit 77
  [ "$result" -eq 0 ] || failed "nothing of ${kinds:-any kind} found wrong with $label"
}

# The mutants: one persistence point of the replace removed (skip) or moved
# after the renames (defer) by mutant_shim, as CRASH_MUTANT rules, each run
# on a file system without a journal, where nothing hides it, and each with
# the faults that must then show. A mutant that changes no call of today's
# command is reported as not applying, not as caught.
#   NAME | RULES | WORKLOAD | KINDS
mutant_table() {
  cat <<'EOF'
content-sync | skip:fsync:file:before-rename | embed-crowded | torn,missing
content-sync-each | skip:fsync:file:before-rename | batch-fsync | torn,missing
content-syncfs | skip:syncfs:before-rename | batch-syncfs | torn,missing
content-syncfs-second | skip:write-back,skip:syncfs:2 | batch-syncfs | torn,missing
content-sync-late | defer:fsync:file:before-rename | embed-crowded | torn,missing
content-syncfs-late | defer:syncfs:before-rename | batch-syncfs | torn,missing
exchange-sync | skip:fsync:folder:1 | embed-crowded | missing,still old,extra name
exchange-sync-each | skip:fsync:folder:1 | batch-fsync | missing,still old,extra name
exchange-sync-folders | skip:fsync:folder:1,skip:fsync:folder:2 | batch-syncfs | missing,still old,extra name
hidden-unlink | skip:unlink | embed-crowded | extra name
hidden-unlink-sync | skip:fsync:folder:2 | embed-crowded | extra name
hidden-unlink-sync-each | skip:fsync:folder:2 | batch-fsync | extra name
hidden-unlink-sync-folders | skip:fsync:folder:3,skip:fsync:folder:4 | batch-syncfs | extra name
remove-content-sync | skip:fsync:file:before-rename | remove | torn,missing
EOF
}

# mutant NAME: runs one mutant of the table.
mutant() {
  local line
  line=$(mutant_table | grep "^$1 |") || {
    echo "crash states: no mutant $1" >&2
    exit 2
  }
  local name rules name_workload kinds log result=0
  IFS='|' read -r name rules name_workload kinds <<<"$line"
  name=$(echo $name) rules=$(echo $rules) name_workload=$(echo $name_workload)
  kinds=$(echo "$kinds" | sed 's/^ *//; s/ *$//')
  # On ext4 without a journal, unless CRASH_MUTANT_FS names another.
  local where="no journal" on=(--features "$no_journal")
  if [ -n "${CRASH_MUTANT_FS:-}" ] && [ "$CRASH_MUTANT_FS" != ext4 ]; then
    where=$CRASH_MUTANT_FS on=(--fs "$CRASH_MUTANT_FS" --states "$states_other_fs")
  fi
  # The command without the mutant, where this run has not explored it yet.
  [ -f "$work/shown-$name_workload-${where// /-}" ] ||
    run "$name_workload" "$where" --states "$states_without_syncs" "${on[@]}"
  workload "$name_workload"
  log=$work/mutant-$name.log
  : >"$log"
  CRASH_MUTANT=$rules CRASH_MUTANT_LOG=$log explore \
    --workload "mutant $name ($rules), $name_workload, $where" --tree "$work/$tree" \
    --states "$states_without_syncs" "${on[@]}" --leftover "$hidden" \
    --preload "$build/tests/libmutant_shim.so" --expect-bad="$kinds" -- "${command[@]}" |
    tee "$work/output" || result=${PIPESTATUS[0]}
  [ "$result" -eq 77 ] && exit 77
  # A fault the command shows without the mutant too does not tell that the
  # point removed matters; only one it does not show does.
  local baseline=$work/shown-$name_workload-${where// /-} own
  own=$(shown "$work/output")
  [ -f "$baseline" ] && own=$(echo "$own" | grep -vxF -f "$baseline" || true)
  if [ "$(awk '{ n += $1 } END { print n + 0 }' "$log")" -eq 0 ]; then
    echo "crash states: mutant $name does not apply: $rules changed no call of $name_workload"
  elif [ "$result" -ne 0 ]; then
    failed "mutant $name ($rules) not caught by $name_workload: no state showed ${kinds}"
  elif [ -z "$own" ]; then
    failed "mutant $name ($rules) not told apart by $name_workload: it shows only what the command shows without it"
  else
    echo "crash states: mutant $name caught: $(echo "$own" | paste -sd ';' | sed 's/;/; /g')"
  fi
}

# Mutants that only some runs can catch, whatever the budget: the second
# syncfs matters when the first writes blocks after its flush, which depends
# on the timing of the write-back in the recorded run (caught in 26 and 18
# of 300 states in two runs here, in none of 300 in five others). They run
# when named, by CRASH_MUTANTS or `mutant NAME`, not by default.
timing_mutants="content-syncfs-second"

mutants() {
  local names=${CRASH_MUTANTS:-$(mutant_table | cut -d'|' -f1)}
  [ "$names" = none ] && return
  for name in $names; do
    if [ -z "${CRASH_MUTANTS:-}" ] && [[ " $timing_mutants " == *" $name "* ]]; then
      echo "crash states: mutant $name left to a run by hand: only some runs' timing can show it"
      continue
    fi
    mutant "$name"
  done
}

# Each real workload, with a journal and without; the filter's shell writes
# in place, which a file system without a journal may leave torn before its
# sync as it may with one (--loose).
real_workloads() {
  local features=${CRASH_FEATURES:+--features "$CRASH_FEATURES"}
  for name in embed embed-crowded batch-syncfs batch-fsync remove; do
    run "$name" "" --states "$states" $features
    run "$name" "no journal" --states "$states" --features "$no_journal"
  done
  run filter "" --states "$states" $features --loose out.jpg
  # A sync that lands between the naming of the new file and its rename
  # leaves the hidden name after a power cut, as a kill there does.
  workload embed
  explore --workload "embed, a sync after each hidden name is given" --tree "$work/$tree" \
    --states "$states_without_syncs" --leftover "$hidden" \
    --preload "$build/tests/libcommit_between_shim.so" -- "${command[@]}" ||
    failed "embed with a sync after each hidden name is given: bad states"
  # The ways a file system can refuse a step of the replace: no unnamed
  # files (the new file is named from the start), no exchange of two names.
  # Without the write-back each new file starts as it is written, the
  # first sync of the file system allocates their blocks itself, and
  # writes the inodes that point to them after its flush: the second sync
  # must cover them (content-syncfs-second shows what is lost without it).
  local log=$work/write-back.log result=0
  : >"$log"
  workload batch-syncfs
  CRASH_MUTANT=skip:write-back CRASH_MUTANT_LOG=$log explore \
    --workload "batch-syncfs, no write-back started, no journal" --tree "$work/$tree" \
    --states "$states_without_syncs" --features "$no_journal" --leftover "$hidden" \
    --preload "$build/tests/libmutant_shim.so" -- "${command[@]}" || result=$?
  [ "$result" -eq 0 ] || failed "batch-syncfs with no write-back started: bad states"
  for refusal in tmpfile exchange; do
    local log=$work/refuse-$refusal.log result=0
    : >"$log"
    workload embed-crowded
    CRASH_MUTANT=refuse:$refusal CRASH_MUTANT_LOG=$log explore \
      --workload "embed-crowded, $refusal refused, no journal" --tree "$work/$tree" \
      --states "$states_without_syncs" --features "$no_journal" --leftover "$hidden" \
      --preload "$build/tests/libmutant_shim.so" -- "${command[@]}" || result=$?
    [ "$result" -eq 0 ] || failed "embed-crowded with $refusal refused: bad states"
    [ "$(awk '{ n += $1 } END { print n + 0 }' "$log")" -gt 0 ] ||
      echo "crash states: the embed asks for no $refusal: the run above is the plain embed"
  done
  for kind in $other_fs; do
    [ "$kind" = none ] && continue
    if ! grep -qw "$kind" /proc/filesystems || ! command -v "mkfs.$kind" >/dev/null; then
      echo "crash states: no $kind here (kernel or mkfs.$kind): its runs are left out"
      continue
    fi
    run embed-crowded "$kind" --fs "$kind" --states "$states_other_fs"
    run batch-syncfs "$kind" --fs "$kind" --states "$states_other_fs"
  done
}

# Runs that must be found bad, to show that each check can fail.
must_fail_runs() {
  for name in ${CRASH_WITHOUT_SYNCS:-embed batch-syncfs}; do
    [ "$name" = none ] && continue
    workload "$name"
    must_fail "$name, syncs made no-ops" "" "$tree" --preload "$build/tests/libno_sync_shim.so" \
      -- "${command[@]}"
  done
  # A picture written over in place, synced only at the end, can be left torn.
  must_fail "written over in place" torn one -- \
    sh -c 'dd status=none conv=notrunc bs=64K if="$1" of="$2" && sync' sh "$work/replacement.jpg" \
    "{root}/photos/big.jpg"
  # A picture taken from its name and written again: missing in between.
  must_fail "removed, then written again" missing one -- \
    sh -c 'rm "$2" && sync && cat "$1" >"$2" && sync' sh "$work/replacement.jpg" "{root}/photos/big.jpg"
  # A copy beside the picture, removed before the end: an extra name.
  must_fail "a copy made and removed" "extra name" one -- \
    sh -c 'cp "$1" "$1.copy" && sync && rm "$1.copy" && sync' sh "{root}/photos/big.jpg"
  # A hidden name whose removal is not synced before return: allowed
  # before, caught after.
  must_fail "a hidden name removed without a sync" "extra name" one --leftover "$hidden" -- \
    sh -c 'cp "$1" "$2" && sync && rm "$2"' sh "{root}/photos/big.jpg" "{root}/photos/${hidden}left"
}

make_trees
case "$what" in
  all)
    real_workloads
    must_fail_runs
    mutants
    ;;
  mutants) mutants ;;
  mutant) for name in "$@"; do mutant "$name"; done ;;
  workload)
    name=$1
    shift
    run "$name" "by hand" "$@"
    ;;
  *)
    echo "usage: $0 BUILD_DIR [all | mutants | mutant NAME... | workload NAME [OPTIONS]]" >&2
    exit 2
    ;;
esac
if [ "$status" -ne 0 ]; then
  echo "crash states: what failed:"
  grep -h "^crash states: FAILED" "$work/failures"
fi
exit "$status"
