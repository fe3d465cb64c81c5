#!/usr/bin/env bash
# Builds the updater and the fault matrix, runs every case of the matrix
# (in parallel, through ctest) and prints the figures as a markdown table.
# Exits non-zero when a case fails; the table still shows, the failed case
# marked FAILED.
#   scripts/fault-matrix.sh [BUILD_DIR]   (default build)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
jobs="$(nproc)"

cmake -S . -B "$build" -DQUENDAL_WERROR=ON >/dev/null
cmake --build "$build" -j"$jobs" --target quendal-update fault_matrix_tests >/dev/null

report="$(mktemp)"
trap 'rm -f "$report"' EXIT
log="$build/fault-matrix.log"
status=0
QUENDAL_MATRIX_REPORT="$report" ctest --test-dir "$build" -R '^fault_matrix\.' -j"$jobs" \
  --output-on-failure --timeout 120 >"$log" 2>&1 || status=$?
if [ ! -s "$report" ]; then
  echo "fault-matrix: no case reported (see $log)" >&2
  exit 1
fi

model="$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)"
echo "Fault matrix, $(date -u '+%Y-%m-%d %H:%M UTC'), $jobs CPUs (${model:-unknown CPU})"
echo
echo '| Fault | Image pages | Page frames sent | Repeats | Pages lost | Outcome | Time, s | CPU, ms (stat) | CPU, ms (run) |'
echo '|---|--:|--:|--:|--:|---|--:|--:|--:|'
sort -t $'\t' -k1,1n "$report" | awk -F '\t' '{
  row = "|"
  for (i = 2; i <= 10; ++i) row = row " " ($i == "" ? "–" : $i) " |"
  print row
}'
echo
grep -E '^[0-9]+% tests passed|tests failed' "$log" || true
if [ "$status" -ne 0 ]; then
  echo
  grep -E '\(Failed\)|\(Subprocess|\(Timeout\)|\(SEGFAULT\)' "$log" || true
  echo "fault-matrix: a case failed; ctest's output is in $log" >&2
fi
exit "$status"
