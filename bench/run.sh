#!/usr/bin/env bash
# Builds the updater in Release with the benchmarks, and prints its timing:
# the micro benchmarks of the frame check, then one table of whole updates
# of a 248-page microcode image over a pseudo-terminal (unpaced runs, a
# silent loader, and one update paced at 9600 baud, which takes about 68 s).
#
#   bash bench/run.sh                 # everything
#   bash bench/run.sh --no-paced      # without the 68-second paced update
#   bash bench/run.sh --previous REV  # and the updater of the git revision
#                                     # REV (the previous release) beside it
#
# QUENDAL_BENCH_QUICK=1 makes it a short run that only shows that the
# benchmark works (the tests run it so, in seconds): brief micro
# benchmarks, 2 unpaced updates and starts, 100 echo round trips, 0.5 s of
# silent loader, 10 000 descriptors held elsewhere instead of a million, no
# paced update. Its figures are not the benchmark's.
#
# --previous REV builds the updater of that revision (from `git archive`,
# in build-bench/previous-<commit>/, kept for the next run) and runs it in
# turns with this one: the table shows the CPU a page of both, and their
# open and --ports with many descriptors held elsewhere. Further
# arguments go to quendal-update-timing (--runs N, --wait-seconds S,
# --floor-rounds N, --hoard N, --no-paced). The exit status is 1 when a target is
# missed, 2 when an update went wrong.
set -euo pipefail
cd "$(dirname "$0")/.."

previous=
driver_args=()
while [ $# -gt 0 ]; do
  if [ "$1" = --previous ]; then
    [ $# -ge 2 ] || { echo "--previous needs a git revision" >&2; exit 2; }
    previous=$2
    shift 2
  else
    driver_args+=("$1")
    shift
  fi
done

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
cmake --build "$build" -j6 --target quendal-update quendal-image quendal-frame-bench quendal-start-floor \
  quendal-update-timing

if [ -n "$previous" ]; then
  commit=$(git rev-parse --verify --short "$previous^{commit}")
  previous_dir="$build/previous-$commit"
  if [ ! -x "$previous_dir/build/quendal-update" ]; then
    rm -rf "$previous_dir"
    mkdir -p "$previous_dir/src"
    git archive "$commit" | tar -x -C "$previous_dir/src"
    cmake -S "$previous_dir/src" -B "$previous_dir/build" -DCMAKE_BUILD_TYPE=Release -DQUENDAL_BUILD_TESTS=OFF \
      -DQUENDAL_BUILD_TOOLS=OFF >/dev/null
    cmake --build "$previous_dir/build" -j6 --target quendal-update
  fi
  driver_args+=(--previous "$previous_dir/build/quendal-update")
fi

tmp="$(mktemp -d "${TMPDIR:-/tmp}/quendal-bench.XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
image="$tmp/firmware-248.dat"
"$build/tools/image_tool/quendal-image" make --kind firmware --version 2.07 --pages 248 -o "$image" >/dev/null

min_time=0.2
timing_args=()
if [ "${QUENDAL_BENCH_QUICK:-}" = 1 ]; then
  min_time=0.01
  timing_args=(--runs 2 --floor-rounds 100 --wait-seconds 0.5 --hoard 10000 --no-paced)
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
  "$build/bench/quendal-update-timing" --updater "$build/quendal-update" --image "$image" "${timing_args[@]}" \
    "${driver_args[@]}" || status=$?
  [ "$status" -le 1 ] || exit "$status"
else
  "$build/bench/quendal-update-timing" --updater "$build/quendal-update" --image "$image" "${timing_args[@]}" \
    "${driver_args[@]}"
fi
