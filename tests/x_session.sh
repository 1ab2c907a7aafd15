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
xvfb_pid="" program_pid="" wm_pid="" display_number=""
# To run the test again, from the start, on a display of its own.
x_session_command=("$0" "$@")
cleanup() {
  local status=$? lost=""
  # Only a failure of a test whose X server is no longer its own is another
  # program's doing (a server stopped, or one that took the display over).
  [ "$status" -ne 0 ] && [ "$status" -ne 77 ] && [ -n "$xvfb_pid" ] && ! display_is_ours && lost=1
  [ -n "$program_pid" ] && kill "$program_pid" 2>/dev/null || true
  [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
  if [ -n "$lost" ] && [ -z "${X_SESSION_AGAIN:-}" ]; then
    echo "the X server this test started for display :$display_number is gone or no longer its own;" \
      "running the test again on a new display" >&2
    X_SESSION_AGAIN=1 exec bash "${x_session_command[@]}"
  fi
}
trap cleanup EXIT

# Whether display $display_number is served by the Xvfb this test started:
# that process is alive, holds every socket listening under the display's
# name (the file in /tmp/.X11-unix and the abstract name clients try first),
# and the server there answers. A lock file of another mount namespace, or
# one taken for stale, lets another server reach for the same display.
display_is_ours() {
  local sockets inode path found=""
  kill -0 "$xvfb_pid" 2>/dev/null || return 1
  sockets=" $(find "/proc/$xvfb_pid/fd" -lname 'socket:*' -printf '%l ' 2>/dev/null) "
  while read -r _ _ _ _ _ _ inode path; do
    [ "$path" = "/tmp/.X11-unix/X$display_number" ] || [ "$path" = "@/tmp/.X11-unix/X$display_number" ] ||
      continue
    [[ $sockets == *" socket:[$inode] "* ]] || return 1
    found=1
  done </proc/net/unix
  [ -n "$found" ] && xdpyinfo -display ":$display_number" >/dev/null 2>&1
}

# A display number that no lock file and no listening socket claims, from
# $1 up.
free_display() {
  local n=$1
  while [ -e "/tmp/.X$n-lock" ] || grep -q "/tmp/.X11-unix/X$n\$" /proc/net/unix; do n=$((n + 1)); done
  echo "$n"
}

# Starts Xvfb on a free display of its own and points DISPLAY at it. The
# first try lets the server pick the display (-displayfd); a display that
# turns out not to be its own is given up for another, named by number.
# -noreset: by default an X server resets when its last client leaves, and
# drops a client that connects during the reset; here the program connects
# right after the check above, or the program before it, has left.
start_display() {
  local attempt requested=()
  for attempt in 1 2 3 4 5; do
    rm -f "$work/display"
    Xvfb "${requested[@]}" -displayfd 3 -noreset -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
    xvfb_pid=$!
    for _ in $(seq 100); do [ -s "$work/display" ] && break; kill -0 "$xvfb_pid" 2>/dev/null || break; sleep 0.1; done
    display_number=$(tr -dc 0-9 <"$work/display")
    if [ -n "$display_number" ] && display_is_ours; then
      export DISPLAY=":$display_number"
      return 0
    fi
    echo "display :${display_number:-?} is not the one this test's X server started; trying another" >&2
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
    requested=(":$(free_display $((${display_number:-0} + attempt * 10)))")
  done
  xvfb_pid=""
  echo "no X server of its own could be started" >&2
  return 1
}

# Starts openbox on the display, with its settings as shipped: it places a
# new window in the middle of the free space, and honours the position a
# dialog asks for. Returns once it manages the screen.
start_window_manager() {
  openbox --config-file /etc/xdg/openbox/rc.xml >/dev/null 2>&1 &
  wm_pid=$!
  for _ in $(seq 100); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && return 0
    sleep 0.1
  done
  echo "openbox did not start" >&2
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
