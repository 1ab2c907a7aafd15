#!/usr/bin/env bash
# The window on a share that stops answering for one file: mounts
# tests/fuse/stall_fs.c over a folder of two pictures, in a mount namespace of
# its own that ends with it, and runs the window's test of it.
#   stalled_share.sh STALL_FS STALLED_SHARE_TESTS
# Exit status 77, after a line that says why: it cannot run here.
set -uo pipefail
stall_fs=$1
tests=$2

skip() {
  echo "SKIP: $1"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "not root (a mount namespace needs it)"
[ -c /dev/fuse ] || skip "no /dev/fuse"
command -v unshare >/dev/null || skip "no unshare (Debian package util-linux)"
command -v cjpeg >/dev/null || skip "no cjpeg (Debian package libjpeg-turbo-progs)"
command -v wrjpgcom >/dev/null || skip "no wrjpgcom (Debian package libjpeg-turbo-progs)"

if [ "${STALLED_SHARE_INSIDE:-}" != 1 ]; then
  exec unshare --mount --propagation private env STALLED_SHARE_INSIDE=1 bash "$0" "$@"
fi

work=$(mktemp -d)
trap 'touch "$work/release"; umount -l "$work/share" 2>/dev/null; wait; rm -rf "$work"' EXIT
mkdir "$work/source" "$work/share"
printf 'P3 8 8 255\n%s\n' "$(for _ in $(seq 64); do echo 90 120 200; done)" >"$work/in.ppm"
cjpeg -outfile "$work/plain.jpg" "$work/in.ppm"
wrjpgcom -comment "answers" "$work/plain.jpg" >"$work/source/fast.jpg"
wrjpgcom -comment "answers late" "$work/plain.jpg" >"$work/source/stall.jpg"

"$stall_fs" "$work/source" "$work/release" "$work/share" -f -o ro &
for _ in $(seq 100); do
  mountpoint -q "$work/share" && break
  sleep 0.05
done
mountpoint -q "$work/share" || skip "stall_fs did not mount"

STALL_MOUNT="$work/share" STALL_RELEASE="$work/release" QT_QPA_PLATFORM=offscreen \
  timeout 60 "$tests"
