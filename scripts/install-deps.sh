#!/usr/bin/env bash
# Installs, from Debian 12's packages, whatever the build, the program and the
# tests need and the machine lacks.
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  qt6-base-dev libjpeg-dev
  libgtest-dev libbenchmark-dev
  libcli11-dev                   # the watermark command's arguments
  python3 bsdutils               # JSON read by a real parser; script, for a pseudo-terminal
  jhead libimage-exiftool-perl   # peers of the watermark command in its benchmark
  libjpeg-turbo-progs            # cjpeg, djpeg, rdjpgcom: peers in the tests
  xvfb xauth xdotool             # the real window, driven in the end-to-end test
  clang libclang-rt-14-dev       # libFuzzer targets
  fonts-dejavu-core
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
