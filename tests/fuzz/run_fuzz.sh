#!/usr/bin/env bash
# Runs the libFuzzer targets. Builds the tree with clang and FUZZ=ON in
# BUILDDIR (default build-fuzz), makes the fixture images and the seeds (cut
# from the images by the replay tests, made by tools by make_seeds.sh), then
# fuzzes each target named (all when none is) for SECONDS each and prints,
# per target, the executions, the coverage (edges) and the crash, leak and
# time-out inputs found. --parallel N fuzzes N targets at a time (default 1).
# Usage: tests/fuzz/run_fuzz.sh [--list] [--build DIR] [--time SECONDS] [--jobs N] [--parallel N] [TARGET...]
# Inputs that crash a target belong, once fixed, in tests/fuzz/corpus/TARGET/,
# which every build replays.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
targets_all=(mbr gpt boot_sector fat_dir ntfs_volume unformat lost_parts carve ntfs_record preview office fat_entries)
build=$src/build-fuzz
seconds=60
jobs=2
parallel=1
targets=()
while [ $# -gt 0 ]; do
  case $1 in
    --list) printf '%s\n' "${targets_all[@]}"; exit 0 ;;
    --build) build=$(realpath -m "$2"); shift 2 ;;
    --time) seconds=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --parallel) parallel=$2; shift 2 ;;
    -h|--help) sed -n '2,11p' "$0"; exit 0 ;;
    *) targets+=("$1"); shift ;;
  esac
done
[ ${#targets[@]} -gt 0 ] || targets=("${targets_all[@]}")
for t in "${targets[@]}"; do
  [[ " ${targets_all[*]} " == *" $t "* ]] || { echo "unknown target: $t (see --list)" >&2; exit 2; }
done

CC=clang CXX=clang++ cmake -S "$src" -B "$build" -G Ninja -DFUZZ=ON -DKV_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$jobs" --target $(printf 'fuzz_%s ' "${targets[@]}") \
  test_fuzz_replay test_ntfs_record_replay kv_fuzz_seeds ntfs_fixture >/dev/null
(cd "$build" && ctest -R '^fixture_images$' >/dev/null)
cut=$build/fuzz_seeds_cut
rm -rf "$cut"
KV_FUZZ_SEEDS="$cut" "$build/tests/fuzz/test_fuzz_replay" --gtest_filter='Disk/FixtureSeeds.*' >/dev/null
KV_FUZZ_SEEDS="$cut/ntfs_record" "$build/tests/fuzz/test_ntfs_record_replay" \
  --gtest_filter=NtfsRecordReplay.FixtureRecordsParse >/dev/null

# Disk inputs may be whole small volumes; the others stay small.
max_len() {
  case $1 in
    carve|office|preview|ntfs_record|fat_entries) echo 262144 ;;
    *) echo 1048576 ;;
  esac
}

fuzz_one() {
  local t=$1 corpus=$build/fuzz_corpus/$1 art=$build/fuzz_artifacts/$1 d
  local seeds=()
  # What an earlier run found is kept under earlier/, out of this run's count.
  mkdir -p "$corpus" "$art/earlier"
  find "$art" -maxdepth 1 -type f -exec mv -t "$art/earlier" {} +
  for d in "$build/fuzz_seeds/$t" "$cut/$t" "$src/tests/fuzz/corpus/$t"; do
    if [ -d "$d" ]; then seeds+=("$d"); fi
  done
  "$build/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -max_len="$(max_len "$t")" -timeout=25 \
    -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$art/" "$corpus" "${seeds[@]}" \
    >"$build/fuzz_artifacts/$t.log" 2>&1 || true
}

running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$parallel" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  fuzz_one "$t" &
  running=$((running + 1))
done
wait

printf '%-12s %12s %8s %8s %7s %7s %9s\n' target executions cov ft crashes leaks timeouts
for t in "${targets[@]}"; do
  art=$build/fuzz_artifacts/$t
  log=$build/fuzz_artifacts/$t.log
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2 || true)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2 || true)
  count() { find "$art" -maxdepth 1 -name "$1-*" | wc -l; }
  printf '%-12s %12s %8s %8s %7s %7s %9s\n' "$t" "${runs:-?}" "${cov:-?}" "${ft:-?}" \
    "$(count crash)" "$(count leak)" "$(count timeout)"
done
echo "logs and found inputs: $build/fuzz_artifacts/"
