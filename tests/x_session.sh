# Sourced by the tests that drive a real window under Xvfb: a work folder
# removed at the end with the program and the display, the display itself,
# and waits on windows.

# Skips the test (exit 77) when a tool it needs is missing.
require_tools() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
  done
}

work=$(mktemp -d)
xvfb_pid="" program_pid=""
cleanup() {
  [ -n "$program_pid" ] && kill "$program_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Starts Xvfb on a free display and points DISPLAY at it. A server that lost
# its display to another one started at the same moment is started again.
start_display() {
  for _ in 1 2 3; do
    rm -f "$work/display"
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
    xvfb_pid=$!
    for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
    export DISPLAY=":$(cat "$work/display")"
    xdotool getdisplaygeometry >/dev/null 2>&1 && return 0
    kill "$xvfb_pid" 2>/dev/null || true
  done
  echo "no X server could be started" >&2
  return 1
}

# Starts program $1 in folder $2, with the arguments that follow.
start_program() {
  local program=$1 folder=$2
  shift 2
  (cd "$folder" && exec "$program" "$@") &
  program_pid=$!
}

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

# Waits until window $2, titled $1, is no longer shown.
wait_until_gone() {
  for _ in $(seq 100); do
    [[ " $(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | tr '\n' ' ') " == *" $2 "* ]] ||
      return 0
    sleep 0.1
  done
  echo "window '$1' ($2) stayed open" >&2
  return 1
}
