#!/usr/bin/env bash
# Drives the real program in a real X window (Xvfb): select a picture, embed a
# text through the input dialog, confirm the message, and check the file with
# rdjpgcom and djpeg. Then a listed picture is swapped for a link to a FIFO
# before it is clicked: the window must refuse it with an error box and go on
# answering. Last, the program is started again with a picture named on its
# command line, as a file manager's "Open with" does: the embed lands on that
# picture without a click, two pictures are both selected and both take one
# embed, and a missing one gives an error box that belongs
# to the window and, under a window manager that places the window (openbox),
# comes up centred over it. Usage: end_to_end.sh path/to/watermarking
set -euo pipefail

program=$(realpath "$1")
source "$(dirname "$0")/x_session.sh"
require_tools Xvfb xdotool xprop xdpyinfo cjpeg djpeg rdjpgcom mkfifo openbox

# A 64 x 48 picture with a gradient, written as a plain-text PPM and encoded
# by libjpeg-turbo's own encoder.
awk 'BEGIN { print "P3", 64, 48, 255
  for (y = 0; y < 48; y++) for (x = 0; x < 64; x++) print x * 4, y * 5, 128 }' >"$work/in.ppm"
mkdir "$work/photos"
cjpeg -quality 90 -outfile "$work/photos/beach.jpg" "$work/in.ppm"
cp "$work/photos/beach.jpg" "$work/photos/later.jpg"
cp "$work/photos/beach.jpg" "$work/photos/named.jpg"
djpeg -ppm "$work/photos/beach.jpg" >"$work/before.ppm"

start_display
start_program "$program" "$work/photos"


# Presses Return in the box titled $1 besides the main window, and waits until it is gone.
dismiss_box() {
  local box
  box=$(wait_for_window "$1" "$main")
  xdotool windowfocus --sync "$box"
  xdotool key Return
  wait_until_gone "$1" "$box"
}

# Presses Embbed, types $1 over the input dialog's text, and confirms the
# message that follows.
embed_through_dialog() {
  local dialog
  xdotool mousemove --window "$main" 357 284 click 1
  dialog=$(wait_for_window "Input Data" "")
  xdotool windowfocus --sync "$dialog"
  xdotool key --clearmodifiers ctrl+a
  xdotool type --delay 20 "$1"
  xdotool key Return
  dismiss_box watermarking
}

main=$(wait_for_window watermarking "")
xdotool windowmove --sync "$main" 0 0
sleep 0.5
# The first entry of the file list (window coordinates), then the embed.
xdotool mousemove --window "$main" 200 49 click 1
sleep 0.5
embed_through_dialog "hello from X"

comment=$(rdjpgcom -raw "$work/photos/beach.jpg")
if [ "$comment" != "hello from X" ]; then
  echo "FAIL: rdjpgcom prints '$comment'"
  exit 1
fi
djpeg -ppm "$work/photos/beach.jpg" | cmp -s - "$work/before.ppm" || {
  echo "FAIL: the pixels changed"
  exit 1
}

# The second entry of the file list, listed as a picture, now leads to a FIFO
# with no writer: opening it to read would wait for ever.
mkfifo "$work/fifo"
ln -sf "$work/fifo" "$work/photos/later.jpg"
xdotool mousemove --window "$main" 200 62 click 1
dismiss_box watermarking
# The window still answers: decode shows the comment of the picture selected before.
xdotool mousemove --window "$main" 445 284 click 1
dismiss_box watermarking

kill -0 "$program_pid" || { echo "FAIL: the program is gone"; exit 1; }
kill "$program_pid"
wait "$program_pid" 2>/dev/null || true

# Started elsewhere with a picture named: Embbed acts on it at once.
start_program "$program" "$work" photos/named.jpg
main=$(wait_for_window watermarking "")
xdotool windowmove --sync "$main" 0 0
sleep 0.5
embed_through_dialog "opened with"
comment=$(rdjpgcom -raw "$work/photos/named.jpg")
[ "$comment" = "opened with" ] || { echo "FAIL: the named picture's comment is '$comment'"; exit 1; }
[ "$(rdjpgcom -raw "$work/photos/beach.jpg")" = "hello from X" ] ||
  { echo "FAIL: the embed reached another picture"; exit 1; }

kill "$program_pid"
wait "$program_pid" 2>/dev/null || true

# Started with two pictures of one folder, as "Open with" passes a
# selection (%F): both are selected, and one Embbed writes both.
start_program "$program" "$work" photos/named.jpg photos/beach.jpg
main=$(wait_for_window watermarking "")
xdotool windowmove --sync "$main" 0 0
sleep 0.5
embed_through_dialog "both of them"
for picture in named beach; do
  comment=$(rdjpgcom -raw "$work/photos/$picture.jpg")
  [ "$comment" = "both of them" ] || { echo "FAIL: $picture.jpg's comment is '$comment'"; exit 1; }
done

kill "$program_pid"
wait "$program_pid" 2>/dev/null || true

# A path that cannot be opened, with a window manager that puts the window
# in the middle of the screen: the error box belongs to the window and comes
# up centred over it, not where the window was before it was placed.
start_window_manager
start_program "$program" "$work" photos/missing.jpg
main=$(wait_for_window watermarking "")
box=$(wait_for_window watermarking "$main")
owner=$(xprop -id "$box" WM_TRANSIENT_FOR | grep -o '0x[0-9a-f]*$')
[ "$((owner))" = "$main" ] || { echo "FAIL: the error box is not the window's ($owner)"; exit 1; }
centre_of() {
  local X Y WIDTH HEIGHT SCREEN WINDOW
  eval "$(xdotool getwindowgeometry --shell "$1")"
  echo "$((X + WIDTH / 2)) $((Y + HEIGHT / 2))"
}
read -r main_x main_y <<<"$(centre_of "$main")"
read -r box_x box_y <<<"$(centre_of "$box")"
# Within a title bar's height or so: the two frames differ.
[ $((main_x - box_x)) -le 40 ] && [ $((box_x - main_x)) -le 40 ] &&
  [ $((main_y - box_y)) -le 40 ] && [ $((box_y - main_y)) -le 40 ] ||
  { echo "FAIL: the error box's centre is at $box_x,$box_y, the window's at $main_x,$main_y"; exit 1; }
dismiss_box watermarking

echo "PASS: embedded 'hello from X' through the real window; a link to a FIFO was refused;" \
  "a picture named on the command line took the embed, two named took one embed, a missing" \
  "one an error box centred over the window"
