#!/usr/bin/env bash
# Fuzzes the NTFS record parser: builds the tree with clang and FUZZ=ON in
# BUILDDIR, makes the fixture images, cuts every MFT record out of their NTFS
# volumes as seeds, then runs the libFuzzer target for SECONDS.
# Usage: tests/fuzz/run_fuzz.sh [BUILDDIR] [SECONDS]
# Inputs that crash it belong in tests/fuzz/corpus, which every build replays.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$src/build-fuzz}
seconds=${2:-60}

CC=clang CXX=clang++ cmake -S "$src" -B "$build" -G Ninja -DFUZZ=ON >/dev/null
ninja -C "$build" -j4
(cd "$build" && ctest -R '^fixture_images$' >/dev/null)
rm -rf "$build/fuzz_seeds"
KV_FUZZ_SEEDS="$build/fuzz_seeds" "$build/tests/fuzz/test_ntfs_record_replay" \
  --gtest_filter=NtfsRecordReplay.FixtureRecordsParse >/dev/null
mkdir -p "$build/fuzz_corpus"
"$build/tests/fuzz/fuzz_ntfs_record" -max_total_time="$seconds" -max_len=65536 -timeout=10 \
  "$build/fuzz_corpus" "$build/fuzz_seeds"
