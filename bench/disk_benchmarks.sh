#!/usr/bin/env bash
# The embed where photos live: bench_comment and bench_batch run in a folder on
# this machine's disk, then in an exFAT image on a loop device mounted through
# FUSE (exfat-fuse), as this kernel reaches a camera card or a stick, each
# program's benchmarks and its peers in one run. As root: losetup and mount.
#   bench/disk_benchmarks.sh BUILD_DIR [RESULTS_DIR]
# BUILD_DIR holds bench/bench_comment and bench/bench_batch (whose watermark
# is the one built beside them). Settings, from the environment:
#   BENCH_DISK_DIR      the folder on this machine's disk, where the exFAT
#                       image lies too (default /var/tmp)
#   BENCH_IMAGE_SIZE    the exFAT image's size (default 4G; sparse)
#   BENCH_COMMENT_ARGS  bench_comment's arguments (default below)
#   BENCH_BATCH_ARGS    bench_batch's arguments (default below)
# Each program is told its folder by WATERMARK_BENCH_DIR, and by TMPDIR too,
# for a build from before that variable. The results go to RESULTS_DIR
# (default: a new folder under /tmp), a JSON file and a log per disk and
# program, and the medians are shown side by side at the end.
set -euo pipefail
build=$(cd "$1" && pwd)
results=${2:-$(mktemp -d /tmp/disk-benchmarks.XXXXXX)}
mkdir -p "$results"
disk_dir=${BENCH_DISK_DIR:-/var/tmp}
comment_args=${BENCH_COMMENT_ARGS:-"--benchmark_filter=WriteComment|PlainCopy/|DurableReplace|Jhead \
--benchmark_min_time=1 --benchmark_repetitions=3 --benchmark_report_aggregates_only=true"}
batch_args=${BENCH_BATCH_ARGS:-"--benchmark_filter=BM_Embed200/(watermark|watermark_walk|jhead|durable_copy)/|BM_EmbedOne/quiet \
--benchmark_repetitions=3 --benchmark_report_aggregates_only=true"}

[ "$(id -u)" -eq 0 ] || { echo "disk_benchmarks: needs root (losetup and mount)" >&2; exit 1; }
for tool in mkfs.exfat mount.exfat-fuse losetup python3; do
  command -v "$tool" >/dev/null || { echo "disk_benchmarks: no $tool (scripts/install-deps.sh test)" >&2; exit 1; }
done

work=$(mktemp -d "$disk_dir/disk-benchmarks.XXXXXX")
card=$work/card
mounted=""
cleanup() {
  [ -n "$mounted" ] && { fusermount -u "$card" 2>/dev/null || umount -l "$card"; }
  rm -rf "$work"
}
trap cleanup EXIT

truncate -s "${BENCH_IMAGE_SIZE:-4G}" "$work/card.img"
mkfs.exfat "$work/card.img" >/dev/null
mkdir "$card"
loop=$(losetup -f --show "$work/card.img")
mount.exfat-fuse "$loop" "$card" >/dev/null 2>&1 || { losetup -d "$loop"; exit 1; }
mounted=1
losetup -d "$loop"  # let go of once the driver closes it

# run DISK FOLDER PROGRAM ARGUMENTS
run() {
  local disk=$1 folder=$2 program=$3 arguments=$4
  echo "== $program on $disk ($folder), load average $(cut -d' ' -f1-3 /proc/loadavg)"
  # shellcheck disable=SC2086  # the arguments are words
  WATERMARK_BENCH_DIR=$folder TMPDIR=$folder "$build/bench/$program" $arguments \
    --benchmark_out="$results/$program-$disk.json" --benchmark_out_format=json |
    tee "$results/$program-$disk.log"
}

for program in bench_comment bench_batch; do
  args=$comment_args
  [ "$program" = bench_batch ] && args=$batch_args
  run ext4 "$disk_dir" "$program" "$args"
  run exfat-fuse "$card" "$program" "$args"
done

python3 - "$results" <<'EOF'
import json, pathlib, sys
results = pathlib.Path(sys.argv[1])
medians = {}
for path in sorted(results.glob("*.json")):
    program, disk = path.stem.split("-", 1)
    for row in json.loads(path.read_text())["benchmarks"]:
        if row.get("aggregate_name", "median") != "median" or row.get("error_occurred"):
            continue
        name = row.get("run_name", row["name"])
        medians.setdefault(name, {})[disk] = f'{row["real_time"]:.1f} {row["time_unit"]}'
print(f'{"median of the repetitions":48} {"ext4":>12} {"exfat-fuse":>12}')
for name, by_disk in medians.items():
    print(f'{name:48} {by_disk.get("ext4", "-"):>12} {by_disk.get("exfat-fuse", "-"):>12}')
print(f"results in {results}")
EOF
