#!/usr/bin/env bash
# The whole Linux test suite once more, built with AddressSanitizer and
# UndefinedBehaviorSanitizer (the `asan` preset). Any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset asan >/dev/null
cmake --build --preset asan -j"$(nproc)"
ctest --preset asan -j"$(nproc)"
