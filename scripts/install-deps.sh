#!/usr/bin/env bash
# Installs, from Debian 12's packages, what the machine lacks for one use:
#   run         building and running the programs
#   package     that, and building the Debian package
#   screenshot  that of run, and what scripts/screenshot.sh starts, drives and grabs the window with
#   test        all of run and package, and every test, benchmark and fuzz target
set -euo pipefail
use=${1:-test}

run=(
  cmake g++ make pkg-config
  qt6-base-dev libjpeg-dev
  libxkbcommon-dev                     # what Qt's CMake package looks for (else "Could NOT find XKB")
  libcli11-dev                         # the watermark command's arguments
  fonts-liberation fonts-dejavu-core   # the window's font, and its fallback
  libjpeg-turbo-progs                  # rdjpgcom and djpeg, for the README's first try
  man-db                               # man, for the man pages (not in a minimal Debian)
)
package=(
  dpkg-dev file                        # dpkg-shlibdeps, for the package's dependencies
)
screenshot=(
  xvfb xdotool                         # the window on a display of its own, and what clicks in it
  imagemagick                          # import, which saves the window as PNG
)
test=(
  libgtest-dev libbenchmark-dev
  libjpeg-turbo-progs                  # cjpeg, djpeg, rdjpgcom: peers in the tests
  xvfb xauth xdotool x11-utils         # the real window, driven in the end-to-end test; xprop
  openbox                              # a window manager that places the window, for where a box comes up
  weston qt6-wayland                   # the window on Wayland, in a headless compositor
  qt6-base-private-dev                 # Qt's platform accessibility, made active to hear what screen readers hear
  clang libclang-rt-14-dev             # libFuzzer targets
  llvm                                 # llvm-symbolizer: function names and lines in a fuzz target's trace
  acl attr                             # setfacl and setfattr, for the tests of what an embed keeps
  python3 bsdutils                     # JSON read by a real parser; script, for a pseudo-terminal
  strace                               # the system calls of a batch: which syncs it makes
  lintian desktop-file-utils appstream # checks of the package
  jhead libimage-exiftool-perl         # peers in the batch benchmark
  parallel                             # GNU parallel, for the ways to tag an archive across machines
  libfuse3-dev fuse3                   # the disk whose writes the crash-state explorer logs
  exfat-fuse exfatprogs ntfs-3g        # camera cards, sticks and Windows drives, through FUSE
  fusefat dosfstools                   # FAT cards and sticks, the same
  sshfs openssh-server                 # a network share: sshfs to an sshd of the tests' own
  xfsprogs btrfs-progs                 # the explorer's other file systems: mkfs, and their checkers
)

case "$use" in
  run) packages=("${run[@]}") ;;
  package) packages=("${run[@]}" "${package[@]}") ;;
  screenshot) packages=("${run[@]}" "${screenshot[@]}") ;;
  test) packages=("${run[@]}" "${package[@]}" "${test[@]}") ;;
  *) echo "usage: $0 run|package|screenshot|test" >&2; exit 2 ;;
esac

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

# apt-get and dpkg say hundreds of lines even when told to be quiet, with a
# progress line hundreds of characters long: they go to a log, shown only
# when the install fails. sudo asks for its password on the terminal itself.
sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)
echo "Installing: ${missing[*]}" | fold -s -w 80
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# sudo resets the environment, so the setting goes through env.
if ! { "${sudo[@]}" apt-get update -qq &&
       "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
         apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "$0: installing the packages failed (above)" >&2
  exit 1
fi
