#!/usr/bin/env bash
# Installs what is missing, builds the program (no tests), and starts it.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$(nproc)" --target tavrosk kvprobe
# The windowed program refuses to run without root (it reads raw disks).
exec build/tavrosk_gui/tavrosk "$@"
