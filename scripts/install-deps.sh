#!/usr/bin/env bash
# Installs every Debian package that building the program needs; with --tests
# also what the tests, their fixtures and the benchmarks need.
# Idempotent: apt-get runs only when something is missing.
set -euo pipefail

tests=0
for arg in "$@"; do
  case $arg in
    --tests) tests=1 ;;
    *) echo "usage: $0 [--tests]" >&2; exit 2 ;;
  esac
done

packages=(
  # build
  cmake ninja-build g++ pkg-config
  qtbase5-dev qttools5-dev-tools qttools5-dev
  libboost-system-dev libboost-filesystem-dev libboost-thread-dev libboost-locale-dev
  libboost-date-time-dev
  ntfs-3g-dev libjpeg-dev zlib1g-dev
  # the font the skins' pictures are drawn with (Chinese and English labels)
  fonts-noto-cjk
  # Qt's own Chinese: the standard buttons of the Chinese interface
  qttranslations5-l10n
  # the Debian package (cpack -G DEB): its dependencies are read off the libraries
  dpkg-dev file
)
test_packages=(
  libgtest-dev
  # fixtures: real file systems and partition tables made by the standard tools
  dosfstools mtools fdisk gdisk exfatprogs ntfs-3g xz-utils python3
  # archives for the preview listings
  zip
  # pictures for the thumbnail and preview tests
  imagemagick
  # files made by real tools for the carving tests and the fuzz seeds: documents, EXIF, sound and
  # video, compound documents, and a small PE image (systemd-boot's EFI program)
  ghostscript libimage-exiftool-perl ffmpeg tar libgsf-bin systemd-boot-efi
  # an independent reader of the same images, for cross-checks
  sleuthkit
  # time zones the file-time tests read times in
  tzdata
  # checks of the package: its menu entry and polkit action
  desktop-file-utils libxml2-utils
  # the local test server's TLS certificate
  openssl
)
if [ "$tests" = 1 ]; then
  packages+=("${test_packages[@]}")
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}" >&2
SUDO=
if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
