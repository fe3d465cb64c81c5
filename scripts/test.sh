#!/usr/bin/env bash
# Builds everything and runs every test: the Linux build, the updater on
# the kernel's serial drivers in a QEMU guest, then the Windows build under
# Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
jobs="$(nproc)"

cmake -S . -B build -DQUENDAL_WERROR=ON
cmake --build build -j"$jobs"
# The unit tests first: they answer in seconds. Then every test, as the
# README shows it (the unit tests again: seconds).
ctest --test-dir build --output-on-failure -L unit
ctest --test-dir build --output-on-failure -j"$jobs" --timeout 300

bash tests/drivers/run.sh

bash scripts/test-windows.sh
