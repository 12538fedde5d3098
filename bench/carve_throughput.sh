#!/usr/bin/env bash
# Carves a generated 2 GiB image (pseudo-random data and zeros with tar
# archives, FAT volumes and folders, FAT entry runs and MFT records in it) with
# only "tar", "fat", "fatdir", "fatseg" and "mft" enabled, and prints the
# carving rate next to `cat image > /dev/null` on the same cached file.
# Target: the carve runs at 70% of cat's rate or better.
# Usage: bench/carve_throughput.sh [build dir, default build] [work folder, default a new temporary one]
# CARVE_BENCH_MIB sets another image size (at least 64), CARVE_BENCH_RUNS the
# number of timed runs of each reader (default 3; the best one counts).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
mib=${CARVE_BENCH_MIB:-2048}
runs=${CARVE_BENCH_RUNS:-3}
tool=$build/bench/kv_carve_bench
if [ ! -x "$tool" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" --target kv_carve_bench >/dev/null
fi

if [ -n "${2:-}" ]; then
  mkdir -p "$2"
  work=$(mktemp -d "$2/carve_bench.XXXXXX")
else
  work=$(mktemp -d)
fi
trap 'rm -rf "$work"' EXIT
img=$work/carve.img

start=$(date +%s.%N)
"$tool" make "$img" "$mib" 2>&1
end=$(date +%s.%N)
awk -v s="$start" -v e="$end" 'BEGIN { printf "image made in %.1f s\n", e - s }'

# Both readers once untimed, so that the file is in the page cache and
# neither pays for the first touch.
cat "$img" >/dev/null
"$tool" carve "$img" >/dev/null

best_cat=0
best_carve=0
carve_line=
for _ in $(seq "$runs"); do
  start=$(date +%s.%N)
  cat "$img" >/dev/null
  end=$(date +%s.%N)
  rate=$(awk -v s="$start" -v e="$end" -v m="$mib" 'BEGIN { printf "%.1f", m / (e - s) }')
  best_cat=$(awk -v a="$best_cat" -v b="$rate" 'BEGIN { print (b > a) ? b : a }')

  line=$("$tool" carve "$img")
  rate=$(cut -f3 <<<"$line")
  if awk -v a="$best_carve" -v b="$rate" 'BEGIN { exit !(b > a) }'; then
    best_carve=$rate
    carve_line=$line
  fi
done

files=$(cut -f4 <<<"$carve_line")
asked=$(cut -f5 <<<"$carve_line")
printf 'cat image > /dev/null:                   %s MiB/s\n' "$best_cat"
printf 'carving (tar fat fatdir fatseg mft):     %s MiB/s, %s files\n' "$best_carve" "$files"
awk -v a="$asked" -v m="$mib" 'BEGIN { printf "the carving loop asked for %.0f MiB (%.2f times the image; jumps back read again)\n", a / 1048576, a / 1048576 / m }'
awk -v a="$best_carve" -v b="$best_cat" 'BEGIN {
  r = 100 * a / b
  printf "ratio: %.1f%% of cat\n", r
  printf "target 70%%: %s\n", (r >= 70) ? "met" : "not met"
}'
