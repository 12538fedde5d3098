#!/usr/bin/env bash
# The deleted-record scan of an NTFS volume against The Sleuth Kit's
# `fls -rd` on the same image: a 1 GiB volume with about 20000 files in
# nested folders, 30 % of them deleted (written by the fixture tool through
# libntfs-3g). Prints both times (best of five, after one warm-up run each)
# and their ratio. Target: the scan is faster than fls.
# Usage: bench/ntfs_scan.sh [build dir, default build] [files, default 20000]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
files=${2:-20000}
for tool in mkntfs fls; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (run scripts/install-deps.sh)" >&2; exit 1; }
done
if [ ! -x "$build/bench/kv_ntfs_scan_bench" ] || [ ! -x "$build/tests/ntfs_fixture" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_BUILD_TESTS=ON >/dev/null
fi
cmake --build "$build" --target kv_ntfs_scan_bench ntfs_fixture >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
img=$work/ntfs_bench.img
truncate -s 1G "$img"
mkntfs -F -Q -q -c 4096 -L BENCH "$img" 2>/dev/null
echo "writing $files files: $("$build/tests/ntfs_fixture" bench "$img" "$files" 1 2>/dev/null)"

best() { # current candidate -> the smaller
  awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'
}

# Warm both readers once so neither pays for the first touch of the image.
"$build/bench/kv_ntfs_scan_bench" "$img" >/dev/null
fls -rd "$img" >/dev/null

scan= mode= tsk= found= listed=
for _ in 1 2 3 4 5; do
  line=$("$build/bench/kv_ntfs_scan_bench" "$img" | tail -n 1)
  IFS=$'\t' read -r found s m <<<"$line"
  scan=$(best "$scan" "$s")
  mode=$(best "$mode" "$m")
  start=$(date +%s.%N)
  fls -rd "$img" >"$work/fls.txt"
  end=$(date +%s.%N)
  listed=$(grep -c -v '\$OrphanFiles' "$work/fls.txt" || true)
  tsk=$(best "$tsk" "$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }')")
done

printf 'deleted records found by the scan:  %s (fls -rd lists %s entries)\n' "$found" "$listed"
printf 'record scan (ScanDeletedFileRecords): %s s\n' "$scan"
printf 'Undelete mode with its folder tree:   %s s\n' "$mode"
printf 'fls -rd:                              %s s\n' "$tsk"
awk -v a="$mode" -v b="$tsk" 'BEGIN { printf "ratio: the Undelete mode takes %.0f%% of the time of fls -rd (target: below 100%%)\n", 100 * a / b }'
