#!/usr/bin/env bash
# Reads a 1 GiB sparse-backed image end to end through a cached disk record in
# 32 KiB requests, and with dd bs=1M over the same file, and prints both rates.
# Usage: bench/read_throughput.sh [build dir, default build]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
if [ ! -x "$build/bench/kv_read_bench" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_BUILD_TESTS=ON >/dev/null
  cmake --build "$build" --target kv_read_bench >/dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
img=$work/bench.img
truncate -s 1G "$img"
# Some real bytes at the start and end, the rest a hole.
head -c 4194304 /dev/urandom | dd of="$img" conv=notrunc status=none
head -c 4194304 /dev/urandom | dd of="$img" bs=1M seek=1020 conv=notrunc status=none

# Warm both readers once so neither pays for the first touch.
dd if="$img" of=/dev/null bs=1M status=none
"$build/bench/kv_read_bench" "$img" 32768 >/dev/null

best_kv=0
best_fast=0
best_dd=0
for _ in 1 2 3; do
  kv=$("$build/bench/kv_read_bench" "$img" 32768 | cut -f3)
  fast=$("$build/bench/kv_read_bench" "$img" 32768 fast | cut -f3)
  best_fast=$(awk -v a="$best_fast" -v b="$fast" 'BEGIN { print (b > a) ? b : a }')
  start=$(date +%s.%N)
  dd if="$img" of=/dev/null bs=1M status=none
  end=$(date +%s.%N)
  dd_rate=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.1f", 1024 / (e - s) }')
  best_kv=$(awk -v a="$best_kv" -v b="$kv" 'BEGIN { print (b > a) ? b : a }')
  best_dd=$(awk -v a="$best_dd" -v b="$dd_rate" 'BEGIN { print (b > a) ? b : a }')
done

printf 'cached disk record, 32 KiB requests: %s MiB/s\n' "$best_kv"
printf 'the same through read_fast:          %s MiB/s\n' "$best_fast"
printf 'dd bs=1M:                            %s MiB/s\n' "$best_dd"
awk -v a="$best_kv" -v b="$best_dd" 'BEGIN { printf "ratio: %.0f%% of dd (target: at least 80%%)\n", 100 * a / b }'
