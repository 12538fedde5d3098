#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite.
# A second pass builds with AddressSanitizer and UndefinedBehaviorSanitizer
# (skip it with KV_SKIP_ASAN=1).
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh --tests

jobs=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_BUILD_TESTS=ON
cmake --build build -j"$jobs"
(cd build && ctest --output-on-failure -j"$jobs")

if [ "${KV_SKIP_ASAN:-0}" != "1" ]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DASAN=ON -DKV_BUILD_TESTS=ON \
    -DKV_IMAGE_DIR="$PWD/build/images"
  cmake --build build-asan -j"$jobs"
  (cd build-asan && ctest --output-on-failure -j"$jobs")
fi
