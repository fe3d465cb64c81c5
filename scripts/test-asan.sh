#!/usr/bin/env bash
# The whole Linux test suite once more, built with AddressSanitizer and
# UndefinedBehaviorSanitizer. Any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-asan
cmake -S . -B "$build" -DQUENDAL_SANITIZE=ON -DQUENDAL_WERROR=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$build" -j"$(nproc)"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:exitcode=86"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:exitcode=87"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" --timeout 300
