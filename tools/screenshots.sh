#!/usr/bin/env bash
# Renders every page and dialog of the program, in Chinese and in English,
# off screen into DIR: one PNG per page or dialog and language
# (zh-01-mode.png, en-01-mode.png, ...). The windows run over the test
# fixture images, listed through KV_DEVICE_TABLE, so the result pages hold
# found files.
#   tools/screenshots.sh DIR [BUILD_DIR]     (BUILD_DIR: build)
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 DIR [BUILD_DIR]" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
out=$(cd "$1" && pwd)
build=$(mkdir -p "${2:-$root/build}" && cd "${2:-$root/build}" && pwd)

# kvscreenshots and the fixtures' tool are built with the tests.
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_BUILD_TESTS=ON
elif ! grep -q '^KV_BUILD_TESTS:BOOL=ON' "$build/CMakeCache.txt"; then
  cmake -S "$root" -B "$build" -DKV_BUILD_TESTS=ON
fi
cmake --build "$build" --target kvscreenshots ntfs_fixture

images=$build/images
if [ ! -f "$images/SHA256SUMS" ] || [ ! -f "$images/mbr.img" ]; then
  KV_NTFS_FIXTURE=$build/tests/ntfs_fixture bash "$root/tests/fixtures/make_images.sh" "$images"
fi

# mbr.img as a fixed disk, its FAT16 volume at /mnt/c and its exFAT volume at
# /mnt/g (layout.tsv: image, order, offset, ...); fat_reuse.img, whose
# deleted files the engine does not judge whole, at /mnt/d.
offset() { awk -v n="$1" '$1 == "mbr.img" && $2 == n { print $3 }' "$images/layout.tsv"; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/table.ini" <<INI
[disks]
0 = $images/mbr.img
[volumes]
0 = $images/mbr.img
1 = $images/mbr.img
2 = $images/fat_reuse.img
[volume0]
mount = /mnt/c
disk = 0
offset = $(offset 1)
[volume1]
mount = /mnt/g
disk = 0
offset = $(offset 6)
[volume2]
mount = /mnt/d
INI

# Both languages in skin 4, the default.
# Each run in a folder of its own: the program writes its log files there.
status=0
for run in "0 4" "1 4"; do
  set -- $run
  mkdir -p "$work/run$1"
  (cd "$work/run$1" && QT_QPA_PLATFORM=offscreen KV_DEVICE_TABLE="$work/table.ini" \
    "$build/tools/kvscreenshots" "$out" "$1" "$2") || status=1
done
ls "$out"/*.png | wc -l | xargs echo "pictures in $out:"
exit $status
