#!/usr/bin/env bash
# The window on Wayland, with no X server to fall back on, in weston's
# headless compositor with a runtime folder of its own: the program comes up
# as a Wayland window titled and named after its desktop entry, then the
# window's decode answers in a real message box (wayland_tests).
# Usage: wayland_smoke.sh path/to/watermarking path/to/wayland_tests
set -euo pipefail

program=$(realpath "$1")
tests=$(realpath "$2")
command -v weston >/dev/null || { echo "SKIP: weston is not installed"; exit 77; }

work=$(mktemp -d)
weston_pid="" program_pid=""
cleanup() {
  [ -n "$program_pid" ] && kill "$program_pid" 2>/dev/null || true
  [ -n "$weston_pid" ] && kill "$weston_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Clients find the compositor's socket in the runtime folder, which must be
# the user's own and closed to others.
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 0700 "$XDG_RUNTIME_DIR"
weston --backend=headless-backend.so --no-config --idle-time=0 --socket=wayland-smoke \
  >"$work/weston.log" 2>&1 &
weston_pid=$!
for _ in $(seq 100); do [ -S "$XDG_RUNTIME_DIR/wayland-smoke" ] && break; sleep 0.1; done
[ -S "$XDG_RUNTIME_DIR/wayland-smoke" ] || { cat "$work/weston.log"; echo "FAIL: weston did not start"; exit 1; }
unset DISPLAY
export WAYLAND_DISPLAY=wayland-smoke QT_QPA_PLATFORM=wayland

# The program itself: its window is configured by the compositor, with the
# title and the desktop entry's name as its application id, and its size
# fixed.
mkdir "$work/photos"
(cd "$work" && WAYLAND_DEBUG=client exec "$program" photos) 2>"$work/program.log" &
program_pid=$!
shown() {
  grep -q 'xdg_toplevel@[0-9]*\.set_title("watermarking")' "$work/program.log" &&
    grep -q 'xdg_toplevel@[0-9]*\.set_app_id("watermarking")' "$work/program.log" &&
    grep -q 'xdg_surface@[0-9]*\.ack_configure' "$work/program.log"
}
for _ in $(seq 300); do
  shown && break
  kill -0 "$program_pid" 2>/dev/null || break
  sleep 0.1
done
shown || { grep -v '^\[' "$work/program.log" | tail -20; echo "FAIL: no Wayland window came up"; exit 1; }
# The compositor is told the window's one size: its minimum is its maximum.
grep -q 'xdg_toplevel@[0-9]*\.set_min_size(522, 321)' "$work/program.log" &&
  grep -q 'xdg_toplevel@[0-9]*\.set_max_size(522, 321)' "$work/program.log" ||
  { grep 'set_m[a-z]*_size' "$work/program.log"; echo "FAIL: the window's fixed size is not told"; exit 1; }
kill "$program_pid"
wait "$program_pid" 2>/dev/null || true
program_pid=""
echo "the window came up on Wayland"

"$tests"
