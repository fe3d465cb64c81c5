#!/usr/bin/env bash
# Builds the libFuzzer targets with clang++ and runs each for a bounded
# time on its seed corpus. A crash, a leak or a sanitizer report fails.
#   scripts/fuzz.sh [SECONDS_PER_TARGET]   (default 30)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
build=build-fuzz

cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUENDAL_FUZZ=ON -DQUENDAL_BUILD_TESTS=OFF -DQUENDAL_WERROR=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target fuzz_image fuzz_answers fuzz_number fuzz_panel

status=0
for target in fuzz_image fuzz_answers fuzz_number fuzz_panel; do
  exe="$build/fuzz/$target"
  seeds="fuzz/corpus/${target#fuzz_}"
  work="$build/corpus/$target"
  mkdir -p "$work" "$build/artifacts"
  echo "== $target: ${seconds}s"
  # New inputs go to the work folder; the seeds in the tree stay as they are.
  extra=(); [ "$target" = fuzz_image ] && extra=(-max_len=66000)
  if ! "$exe" "${extra[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/$target-" "$work" "$seeds" 2>"$build/$target.log"; then
    echo "FAIL: $target (see $build/$target.log)"
    tail -30 "$build/$target.log"
    status=1
  else
    grep -E 'stat::number_of_executed_units|cov:' "$build/$target.log" | tail -2
  fi
done
exit $status
