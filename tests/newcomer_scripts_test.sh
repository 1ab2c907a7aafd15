#!/usr/bin/env bash
# What a newcomer sees of scripts/install-deps.sh and scripts/run.sh, run in a
# copy of the scripts with apt-get, dpkg-query, sudo, cmake and the programs
# replaced by stand-ins on the PATH: nothing of apt's chatter unless the
# install fails, then all of it; no file left in TMPDIR, also when run.sh
# ends in exec; and, without a display, lines of 80 columns at most that name
# what can be done from there rather than a window nobody would see.
# Usage: newcomer_scripts_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAILED: $1"
  shift
  printf '%s\n' "$@" | tail -n 20
  exit 1
}

tree=$work/tree
mkdir -p "$tree/scripts" "$work/bin" "$work/tmp"
cp "$source_dir/scripts/run.sh" "$source_dir/scripts/install-deps.sh" "$tree/scripts/"

# Every package is missing; apt-get says as much as the real one does, and
# fails when APT_FAILS is set.
cat >"$work/bin/dpkg-query" <<'EOF'
#!/bin/sh
exit 1
EOF
cat >"$work/bin/apt-get" <<'EOF'
#!/bin/sh
for n in $(seq 400); do echo "Selecting previously unselected package p$n."; done
if [ -n "${APT_FAILS:-}" ]; then echo "E: Unable to locate package p400" >&2; exit 100; fi
EOF
cat >"$work/bin/sudo" <<'EOF'
#!/bin/sh
exec "$@"
EOF
# cmake configures by writing the cache, and builds the two programs; the
# window's stand-in says it started.
cat >"$work/bin/cmake" <<'EOF'
#!/bin/sh
mkdir -p build
case "$1" in
  -S) : >build/CMakeCache.txt ;;
  --build) printf '#!/bin/sh\necho "window started"\n' >build/watermarking
           cp build/watermarking build/watermark; chmod +x build/watermarking build/watermark ;;
esac
EOF
chmod +x "$work"/bin/*

in_copy() {
  (cd "$tree" && env -u DISPLAY -u WAYLAND_DISPLAY PATH="$work/bin:$PATH" TMPDIR="$work/tmp" "$@")
}
left_in_tmp() {
  [ -z "$(ls -A "$work/tmp")" ] || fail "$1 left files in TMPDIR" "$(ls -la "$work/tmp")"
}

# The install: quiet when it works, all of apt's lines when it does not.
status=0
out=$(in_copy bash scripts/install-deps.sh run 2>&1) || status=$?
[ "$status" -eq 0 ] || fail "install-deps.sh: status $status" "$out"
! grep -q "Selecting previously" <<<"$out" || fail "install-deps.sh shows apt's lines" "$out"
grep -q "^Installing: " <<<"$out" && grep -qw "man-db" <<<"$out" || fail "install-deps.sh does not say what it installs" "$out"
left_in_tmp "install-deps.sh"
status=0
out=$(in_copy env APT_FAILS=1 bash scripts/install-deps.sh run 2>&1) || status=$?
[ "$status" -eq 1 ] && grep -q "^E: Unable to locate package p400" <<<"$out" &&
  [ "$(grep -c "Selecting previously" <<<"$out")" -eq 400 ] ||
  fail "install-deps.sh, apt failing: status $status, without apt's lines" "$out"
left_in_tmp "install-deps.sh, apt failing"

# Without a display: the command is built, and the advice fits a terminal.
status=0
err=$(in_copy bash scripts/run.sh 2>&1 >/dev/null) || status=$?
[ "$status" -eq 1 ] || fail "run.sh without a display: status $status" "$err"
[ -x "$tree/build/watermark" ] || fail "run.sh without a display did not build the command" "$err"
wide=$(awk 'length > 80' <<<"$err")
[ -z "$wide" ] || fail "run.sh without a display: lines wider than 80 columns" "$wide"
for advice in "build/watermark decode examples/lighthouse.jpg" "bash scripts/screenshot.sh"; do
  grep -qF "$advice" <<<"$err" || fail "run.sh without a display does not suggest $advice" "$err"
done
! grep -q "xvfb-run -a bash" <<<"$err" || fail "run.sh suggests a window nobody sees" "$err"
left_in_tmp "run.sh without a display"

# With one, the script gives its place to the window and leaves nothing.
rm -rf "$tree/build"
status=0
out=$(in_copy env DISPLAY=:99 bash scripts/run.sh 2>&1) || status=$?
[ "$status" -eq 0 ] && grep -qx "window started" <<<"$out" ||
  fail "run.sh with a display: status $status" "$out"
wide=$(grep -v "^scripts/run.sh: the window opens in " <<<"$out" | awk 'length > 80')
[ -z "$wide" ] || fail "run.sh with a display: lines wider than 80 columns" "$wide"
left_in_tmp "run.sh, started the window"
# The tests that skipped, which scripts/test.sh runs once more as root, are
# chosen by a ctest expression that matches them and nothing else, whatever
# their names hold: "SuiteXSkips" is no match for "Suite.Skips".
project=$work/ctest
mkdir "$project"
cat >"$project/CTestTestfile.cmake" <<'EOF'
foreach(name Suite.Skips SuiteXSkips Param/Case.Of/2 Param/Case.Of/20 Suite.Passes)
  if(name STREQUAL "Suite.Skips" OR name STREQUAL "Param/Case.Of/2")
    add_test("${name}" sh -c "exit 77")
    set_tests_properties("${name}" PROPERTIES SKIP_RETURN_CODE 77)
  else()
    add_test("${name}" true)
  endif()
endforeach()
EOF
(cd "$project" && ctest --output-junit results.xml >/dev/null)
tests=$(python3 "$source_dir/scripts/skipped-tests.py" --regex "$project/results.xml")
chosen=$(cd "$project" && ctest -N -R "$tests" | sed -n 's/^ *Test *#[0-9]*: //p' | sort | paste -sd " ")
[ "$chosen" = "Param/Case.Of/2 Suite.Skips" ] ||
  fail "skipped-tests.py --regex chose \"$chosen\" (expression $tests)"
(cd "$project" && ctest -R "SuiteXSkips|Passes" --output-junit passed.xml >/dev/null)
[ -z "$(python3 "$source_dir/scripts/skipped-tests.py" --regex "$project/passed.xml")" ] ||
  fail "skipped-tests.py --regex chose tests where none skipped"

echo "install-deps.sh and run.sh: quiet, nothing left in TMPDIR, advice in 80 columns;" \
  "skipped-tests.py chooses the skipped tests alone"
