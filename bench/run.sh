#!/usr/bin/env bash
# Builds the updater in Release with the benchmarks, and prints its timing:
# the micro benchmarks of the frame check, then one table of whole updates
# of a 248-page microcode image over a pseudo-terminal (unpaced runs, a
# silent loader, and one update paced at 9600 baud, which takes about 68 s).
#
#   bash bench/run.sh                 # everything
#   bash bench/run.sh --no-paced      # without the 68-second paced update
#
# QUENDAL_BENCH_QUICK=1 makes it a short run that only shows that the
# benchmark works (the tests run it so, in seconds): brief micro
# benchmarks, 2 unpaced updates, 100 echo round trips, 0.5 s of silent
# loader, no paced update. Its figures are not the benchmark's.
#
# Further arguments go to quendal-update-timing (--runs N, --wait-seconds S,
# --floor-rounds N, --no-paced). The exit status is 1 when a target is
# missed, 2 when an update went wrong.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! dpkg-query -W -f='${Status}' libbenchmark-dev 2>/dev/null | grep -q "install ok installed"; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "libbenchmark-dev is missing: install it as root" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends libbenchmark-dev
fi

build=build-bench
cmake -S . -B "$build" -DQUENDAL_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j8 --target quendal-update quendal-image quendal-frame-bench quendal-update-timing

tmp="$(mktemp -d "${TMPDIR:-/tmp}/quendal-bench.XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
image="$tmp/firmware-248.dat"
"$build/tools/image_tool/quendal-image" make --kind firmware --version 2.07 --pages 248 -o "$image" >/dev/null

min_time=0.2
timing_args=()
if [ "${QUENDAL_BENCH_QUICK:-}" = 1 ]; then
  min_time=0.01
  timing_args=(--runs 2 --floor-rounds 100 --wait-seconds 0.5 --no-paced)
fi

echo
echo "== Frame check and framing, no line"
"$build/bench/quendal-frame-bench" --benchmark_min_time="$min_time"

echo
echo "== Whole updates over a pseudo-terminal"
if [ "${QUENDAL_BENCH_QUICK:-}" = 1 ]; then
  # A short run only shows that the benchmark works: its few runs judge no
  # target, so a missed one (status 1) is shown, not failed on.
  status=0
  "$build/bench/quendal-update-timing" --updater "$build/quendal-update" --image "$image" "${timing_args[@]}" "$@" ||
    status=$?
  [ "$status" -le 1 ] || exit "$status"
else
  "$build/bench/quendal-update-timing" --updater "$build/quendal-update" --image "$image" "${timing_args[@]}" "$@"
fi
