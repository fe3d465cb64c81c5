#!/usr/bin/env bash
# Builds the libFuzzer targets with clang++ and runs each for a bounded
# time on its seed corpus. A crash, a leak or a sanitizer report fails.
#   scripts/fuzz.sh [SECONDS_PER_TARGET]   (default 30)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
build=build-fuzz
targets=(fuzz_image fuzz_answers fuzz_number fuzz_panel fuzz_text)

cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUENDAL_FUZZ=ON -DQUENDAL_BUILD_TESTS=OFF -DQUENDAL_WERROR=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

mkdir -p "$build/artifacts"

# One target's run; what it reports goes to $build/$target.report, and its
# outcome (0 or 1) to $build/$target.status.
fuzz_one() {
  local target=$1 exe="$build/fuzz/$1" seeds="fuzz/corpus/${1#fuzz_}" work="$build/corpus/$1"
  local extra=() status=0
  mkdir -p "$work"
  echo "== $target: ${seconds}s"
  # New inputs go to the work folder; the seeds in the tree stay as they are.
  [ "$target" = fuzz_image ] && extra=(-max_len=66000)
  if ! "$exe" "${extra[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/$target-" "$work" "$seeds" 2>"$build/$target.log"; then
    echo "FAIL: $target (see $build/$target.log)"
    tail -30 "$build/$target.log"
    status=1
  else
    grep -E 'stat::number_of_executed_units|cov:' "$build/$target.log" | tail -2
  fi
  echo "$status" >"$build/$target.status"
}

# Each fuzzer is one process on one core: as many run at once as there are
# cores, each for its whole time; the reports follow in a fixed order.
cores=$(nproc)
for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$cores" ]; do wait -n || true; done
  rm -f "$build/$target.status"
  fuzz_one "$target" >"$build/$target.report" 2>&1 &
done
wait
status=0
for target in "${targets[@]}"; do
  cat "$build/$target.report"
  [ "$(cat "$build/$target.status" 2>/dev/null)" = 0 ] || status=1
done
exit $status
