#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the suites as built
# for use (as root, also once as an unprivileged user), the same suites under
# AddressSanitizer and UndefinedBehaviorSanitizer, the power-cut explorer, and
# a short run of each fuzz target over its corpus. Run by a normal user, the
# stages that need root (the tests that skip without it, the explorer) run
# through sudo where it asks no password, and are named as not run otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh test
jobs=$(nproc)
# ctest shows a skipped test without its reason; each run's results are kept
# (as JUnit XML) and the skips listed with their reasons at the end.
results=$(mktemp -d)
chmod 755 "$results"
temporary=("$results")
skipped() { python3 scripts/skipped-tests.py "$1" "$2" >>"$results/skipped"; }
# Why the stages that need root did not run, when they did not.
without_root=""
# The skips so far are listed at the end, and also when a stage fails.
list_skipped() {
  if [ -s "$results/skipped" ]; then
    echo "Skipped, with the reason each test gave (run: test: reason):"
    cat "$results/skipped"
  elif [ -z "$without_root" ]; then
    echo "No test skipped."
  fi
  if [ -n "$without_root" ]; then
    echo "Root stages not run ($without_root): the skips above that need root, and the" \
      "power-cut explorer; sudo bash scripts/test.sh runs them."
  fi
}
finish() {
  local status=$?
  [ "$status" -ne 0 ] && list_skipped
  rm -rf "${temporary[@]}"
  # Run through sudo, the build folders go back to the user who ran it, so
  # that scripts/run.sh and this script, run as that user, build there again.
  if [ "$(id -u)" -eq 0 ] && [ "${SUDO_UID:-0}" -ne 0 ]; then
    for folder in build build-asan build-fuzz; do
      [ ! -d "$folder" ] || chown -R "$SUDO_UID:${SUDO_GID:-$SUDO_UID}" "$folder"
    done
  fi
  return "$status"
}
trap finish EXIT

# Whether this script runs as a normal user who may use sudo without a
# password (sudo -n), for the stages that need root. Asked before each such
# stage: a password typed earlier may have expired since.
sudo_works() {
  [ "$(id -u)" -ne 0 ] || return 1
  if ! command -v sudo >/dev/null; then
    without_root="no sudo here"
    return 1
  fi
  if ! sudo -n true 2>/dev/null; then
    without_root="sudo asks for a password"
    return 1
  fi
}

# record_skips RUN BUILD_DIR JUNIT [VARIABLE=VALUE...]: lists the tests of a
# ctest run that skipped. Run by a normal user with sudo, those tests run
# once more as root (most skip for want of it: mounts, FUSE disks, files of
# other owners), with the given settings, and the skips listed are those of
# that second run. ctest keeps that run's logs in a folder of its own that
# points at the build, as for nobody below, so no file of root's is left in
# the build.
record_skips() {
  local run=$1 build=$2 junit=$3
  shift 3
  local tests again status=0
  tests=$(python3 scripts/skipped-tests.py --regex "$junit")
  if [ -z "$tests" ] || ! sudo_works; then
    skipped "$run" "$junit"
    return 0
  fi
  again=$(mktemp -d)
  temporary+=("$again")
  echo "subdirs(\"$PWD/$build\")" >"$again/CTestTestfile.cmake"
  echo "$run: the tests that skipped, once more as root (sudo -n)"
  sudo -n env "$@" ctest --test-dir "$again" --output-on-failure --no-tests=error -j"$jobs" \
    -R "$tests" --output-junit "$again/results.xml" || status=$?
  sudo -n chown -R "$(id -u):$(id -g)" "$again"
  skipped "$run, as root" "$again/results.xml"
  return "$status"
}

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWATERMARKING_GUI=ON -DWATERMARKING_TESTS=ON \
  -DWATERMARKING_BENCH=ON
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs" --output-junit "$results/build.xml"
record_skips "build" build "$results/build.xml"

# As root, the same suites once more as a user without privileges, so that a
# pass that holds only for root (a permission bit root ignores) cannot land.
# That user only reads the build; ctest keeps its logs in a folder of its own
# that points at the build, and the tests write only to temporary folders.
# Where that user may not reach the tree (a clone under /root), the suites are
# built again in a copy it may read.
if [ "$(id -u)" -eq 0 ]; then
  drop=(setpriv --reuid=nobody --regid=nogroup --clear-groups --inh-caps=-all)
  unprivileged=$(mktemp -d)
  temporary+=("$unprivileged")
  chmod 755 "$unprivileged"
  tested=$PWD/build
  # Absolute paths: ctest reaches the build by them, and a path relative to a
  # working folder already inside the tree needs no search of its parents.
  if ! "${drop[@]}" test -r "$PWD/build/CTestTestfile.cmake" -a -r "$PWD/tests/CMakeLists.txt"; then
    echo "nobody cannot read $PWD: the suites are built again in $unprivileged/tree"
    mkdir "$unprivileged/tree"
    tar -c --exclude='./build*' . | tar -x -C "$unprivileged/tree"
    cmake -S "$unprivileged/tree" -B "$unprivileged/tree/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DWATERMARKING_GUI=ON -DWATERMARKING_TESTS=ON -DWATERMARKING_BENCH=OFF
    cmake --build "$unprivileged/tree/build" -j"$jobs"
    chmod -R a+rX "$unprivileged/tree"
    tested=$unprivileged/tree/build
  fi
  mkdir "$unprivileged/ctest"
  echo "subdirs(\"$tested\")" >"$unprivileged/ctest/CTestTestfile.cmake"
  chown -R nobody:nogroup "$unprivileged/ctest"
  HOME="$unprivileged/ctest" "${drop[@]}" env -u XDG_RUNTIME_DIR \
    ctest --test-dir "$unprivileged/ctest" --output-on-failure --no-tests=error -j"$jobs" \
    --output-junit "$unprivileged/ctest/results.xml"
  skipped "build, as nobody" "$unprivileged/ctest/results.xml"
  rm -rf "$unprivileged"
fi

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DWATERMARKING_SANITIZE=ON -DWATERMARKING_BENCH=OFF
cmake --build build-asan -j"$jobs"
sanitizers=(ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp"
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)
env "${sanitizers[@]}" ctest --test-dir build-asan --output-on-failure -j"$jobs" \
  --output-junit "$results/build-asan.xml"
record_skips "build-asan" build-asan "$results/build-asan.xml" "${sanitizers[@]}"

# What a power cut may leave of each way a picture is written, with a journal
# and without, on ext4 and on XFS and btrfs, and the mutants that must be
# caught, as root only (through sudo for a normal user): it needs loop
# devices, mounts and /dev/fuse. Where those are missing it says why and is
# skipped (exit 77). The long runs are done by hand (see docs/robustness.md).
as_root=()
if [ "$(id -u)" -eq 0 ] || { sudo_works && as_root=(sudo -n); }; then
  crash=0
  "${as_root[@]}" bash tests/crash/crash_tests.sh build 2>&1 | tee "$results/crash.log" ||
    crash=${PIPESTATUS[0]}
  if [ "$crash" -eq 77 ]; then
    reason=$(tail -n 1 "$results/crash.log")
    echo "crash states: crash_tests: ${reason#crash states: skipped: }" >>"$results/skipped"
  elif [ "$crash" -ne 0 ]; then
    grep "^crash states: FAILED" "$results/crash.log" || true
    echo "crash states: failed (exit $crash)"
    exit 1
  fi
fi

# Each fuzz target for a short fixed time over its seeds, as a regression
# check; the long runs are done by hand (see docs/robustness.md). An input
# that shows a fault is kept in build-fuzz/artifacts/, in a folder of the run.
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DWATERMARKING_FUZZ=ON -DWATERMARKING_TESTS=OFF -DWATERMARKING_BENCH=OFF
cmake --build build-fuzz -j"$jobs"
fuzz_work=$(mktemp -d)
temporary+=("$fuzz_work")
artifacts=build-fuzz/artifacts/$(date +%Y%m%d-%H%M%S)
mkdir -p "$artifacts"
build-fuzz/fuzz/make_seeds "$fuzz_work/seeds"

# Where /dev/shm cannot be written (a container, a chroot), fuzz_comment
# works in /tmp; where neither can be, it says why and exits with 1 before
# fuzzing. Each run has a mount namespace of its own, in which the folders
# are read-only for it alone.
read_only() {
  local folders=$1
  shift
  "${namespace[@]}" sh -c 'for folder in $1; do
      mount --bind "$folder" "$folder" && mount -o remount,bind,ro "$folder" || exit 99
    done
    shift
    exec env -u TMPDIR "$@"' _ "$folders" "$@"
}
namespace=(unshare --mount --propagation private)
[ "$(id -u)" -eq 0 ] || namespace=(unshare --map-root-user --mount --propagation private)
seeds=("$fuzz_work"/seeds/comment/*)
if ! read_only /dev/shm true 2>/dev/null; then
  echo "fuzz: fuzz_comment's other work folders: no mount namespace of its own here ($(read_only /dev/shm true 2>&1 | tail -n 1))" >>"$results/skipped"
else
  out=$(read_only /dev/shm build-fuzz/fuzz/fuzz_comment -artifact_prefix="$artifacts/" "${seeds[@]}" 2>&1) ||
    { echo "$out" | tail -n 20; echo "fuzz_comment failed where /dev/shm is read-only"; exit 1; }
  grep -q "^fuzz_comment: /dev/shm: .*; working in /tmp/" <<<"$out" ||
    { echo "$out" | tail -n 20; echo "fuzz_comment did not say it works in /tmp instead of /dev/shm"; exit 1; }
  status=0
  out=$(read_only "/dev/shm /tmp" build-fuzz/fuzz/fuzz_comment -artifact_prefix="$artifacts/" "${seeds[@]}" 2>&1) ||
    status=$?
  [ "$status" -eq 1 ] && grep -q "^fuzz_comment: no folder to work in: /dev/shm: .*; /tmp: " <<<"$out" ||
    { echo "$out" | tail -n 20; echo "fuzz_comment, with no folder to work in, gave status $status"; exit 1; }
  echo "fuzz_comment: works in /tmp where /dev/shm is read-only, and says so where /tmp is too"
fi

for target in comment picture; do
  mkdir "$fuzz_work/$target"
  status=0
  build-fuzz/fuzz/fuzz_$target -max_total_time="${FUZZ_SECONDS:-60}" -timeout=10 -rss_limit_mb=512 \
    -artifact_prefix="$artifacts/fuzz_$target-" -print_final_stats=1 \
    "$fuzz_work/$target" "$fuzz_work/seeds/$target" >"$fuzz_work/$target.log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$fuzz_work/$target.log"
    kept=$(find "$artifacts" -name "fuzz_$target-*" ! -name "fuzz_$target-slow-unit-*" | head -n 1)
    if [ -n "$kept" ]; then
      echo "fuzz_$target found a fault; the input that shows it is kept in $kept" \
        "(build-fuzz/fuzz/fuzz_$target $kept runs it again)"
    else
      echo "fuzz_$target stopped with status $status and kept no input: the lines above say why"
    fi
    exit 1
  fi
  echo "fuzz_$target: $(grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$fuzz_work/$target.log" | tr '\n' ' ')"
done
rmdir "$artifacts" 2>/dev/null || true
echo "fuzz: 2 passed, 0 failed"

list_skipped
