#!/usr/bin/env bash
# Builds the Debian package from a build folder and checks it as a Debian
# system would take it, without installing it into this machine's system:
# lintian, desktop-file-validate and appstreamcli on its contents, then the
# programs extracted with dpkg-deb run: the command answers, the window opens.
# Usage: package_test.sh BUILD_DIR
set -euo pipefail

build=$(realpath "$1")
source "$(dirname "$0")/x_session.sh"
require_tools cpack dpkg-deb lintian desktop-file-validate appstreamcli Xvfb xdotool xdpyinfo
# cpack's install step writes its manifest into the build folder, whatever
# else it is told.
manifest="$build/install_manifest.txt"
if [ ! -w "$build" ] || { [ -e "$manifest" ] && [ ! -w "$manifest" ]; }; then
  echo "SKIP: $build is not writable by $(id -un), and cpack writes its install manifest there"
  exit 77
fi

# Packaged in a folder of its own, so that tests running beside this one
# never see a half-written package.
cpack -G DEB -B "$work/out" --config "$build/CPackConfig.cmake" >"$work/cpack.log" ||
  { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/out/watermarking_*_*.deb)
echo "built $(basename "$deb")"

# lintian leaves its caches in TMPDIR.
TMPDIR="$work" lintian --allow-root --fail-on error "$deb"

# What the libraries do not bring: Qt's Wayland platform, the window's font,
# and what loads the command's completion.
recommends=$(dpkg-deb -f "$deb" Recommends)
for package in qt6-wayland fonts-liberation bash-completion; do
  grep -qw "$package" <<<"$recommends" || { echo "the package does not recommend $package"; exit 1; }
done

root="$work/root"
dpkg-deb -x "$deb" "$root"
expected=(
  usr/bin/watermarking
  usr/bin/watermark
  usr/share/man/man1/watermark.1.gz
  usr/share/bash-completion/completions/watermark
  usr/share/applications/watermarking.desktop
  usr/share/icons/hicolor/scalable/apps/watermarking.svg
  usr/share/metainfo/example.watermarking.Watermarking.metainfo.xml
  usr/share/man/man1/watermarking.1.gz
  usr/share/doc/watermarking/copyright
  usr/share/doc/watermarking/changelog.gz
)
for file in "${expected[@]}"; do
  [ -e "$root/$file" ] || { echo "missing from the package: /$file"; exit 1; }
done
desktop-file-validate "$root/usr/share/applications/watermarking.desktop"
appstreamcli validate --no-net "$root"/usr/share/metainfo/*.metainfo.xml
# The entry's icon is the one the package brings.
icon=$(sed -n 's/^Icon=//p' "$root/usr/share/applications/watermarking.desktop")
[ -e "$root/usr/share/icons/hicolor/scalable/apps/$icon.svg" ] ||
  { echo "the desktop entry names the icon '$icon', which the package lacks"; exit 1; }
# Man pages render without a complaint from groff, and fit a terminal of 80
# columns as man lays them out there (groff's own line length for it).
for page in "$root"/usr/share/man/man1/*.1.gz; do
  warnings=$(zcat "$page" | groff -man -Tutf8 -ww -z 2>&1)
  [ -z "$warnings" ] || { echo "$(basename "$page"): $warnings"; exit 1; }
  wide=$(zcat "$page" | groff -man -Tutf8 -P-cbou | LC_ALL=C.UTF-8 grep -E '^.{81}' || true)
  [ -z "$wide" ] || { echo "$(basename "$page"): lines wider than 80 columns:"; echo "$wide"; exit 1; }
done

# The man page names every option the command's help names.
manual=$(zcat "$root/usr/share/man/man1/watermark.1.gz")
for command in decode embed remove; do
  for option in $("$root/usr/bin/watermark" "$command" --help | grep -o -- '--[a-z][a-z-]*' | sort -u); do
    grep -qF -- "${option//-/\\-}" <<<"$manual" ||
      { echo "watermark.1 does not name $command's option $option"; exit 1; }
  done
done

# The command, as extracted, answers; its completion offers commands, options
# and, for paths, folders and JPEG files only.
"$root/usr/bin/watermark" --version
mkdir -p "$work/complete/folder"
touch "$work/complete/a.jpg" "$work/complete/b.JPEG" "$work/complete/c.txt"
completions=$(cd "$work/complete" && bash -c '
  source "$1"
  complete_line() {
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _watermark
    printf "%s\n" "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd " "
  }
  complete_line watermark em
  complete_line watermark decode --j
  complete_line watermark embed --from ""
  complete_line watermark remove ""
  complete_line watermark remove --pre' _ "$root/usr/share/bash-completion/completions/watermark")
expected_completions=$'embed\n--jobs --json\n- a.jpg b.JPEG c.txt folder\na.jpg b.JPEG folder\n--preserve-time'
[ "$completions" = "$expected_completions" ] || { printf 'completion gave:\n%s\n' "$completions"; exit 1; }

# The window program, as extracted, opens its window.
start_display
mkdir "$work/photos"
start_program "$root/usr/bin/watermarking" "$work/photos"
wait_for_window watermarking "" >/dev/null
echo "the packaged window opened"
