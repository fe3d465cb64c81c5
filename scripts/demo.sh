#!/usr/bin/env bash
# The demo: builds the updater, the simulated panel and the image tool,
# makes a sample microcode image of 20 pages, and runs an update of it into
# the simulated panel over a pseudo-terminal, paced like a real 9600-baud
# line. At the end the panel's memory is compared with the image.
#
#   bash scripts/demo.sh
#
# The updater runs in the foreground as a technician runs it: answer 1 to
# the port question (COM1 is the simulated panel), watch the dots, and
# press a key at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

pages=20

# --- What the build needs -------------------------------------------------
missing=()
command -v cmake >/dev/null 2>&1 || missing+=(cmake)
command -v g++ >/dev/null 2>&1 || missing+=(g++)
command -v make >/dev/null 2>&1 || missing+=(make)
dpkg-query -W -f='${Status}' libgtest-dev 2>/dev/null | grep -q "install ok installed" || missing+=(libgtest-dev)
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages: ${missing[*]}. Run this script as root to install them, or install them yourself." >&2
    exit 1
  fi
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi

# --- Build ----------------------------------------------------------------
cmake -S . -B build
cmake --build build -j"$(nproc)" --target quendal-update quendal-panel-sim quendal-image

updater=build/quendal-update
panel_sim=build/tools/panel_sim/quendal-panel-sim
image_tool=build/tools/image_tool/quendal-image

# --- A place for the sample, the line and the panel's memory ----------------
tmp="$(mktemp -d "${TMPDIR:-/tmp}/quendal-demo.XXXXXX")"
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

image="$tmp/sample.dat"
memory="$tmp/memory.bin"
line="$tmp/com1"

echo
echo "=== The sample image"
"$image_tool" make --kind firmware --version 3.07 --pages "$pages" --seed 2024 -o "$image"
"$image_tool" info "$image"

# --- The simulated panel, in the background ---------------------------------
"$panel_sim" --pace 9600 --link "$line" --memory-out "$memory" >"$tmp/panel.out" 2>"$tmp/panel.err" &
sim_pid=$!
for _ in $(seq 100); do
  if [ -L "$line" ] && [ -s "$tmp/panel.out" ]; then
    break
  fi
  if ! kill -0 "$sim_pid" 2>/dev/null; then
    break
  fi
  sleep 0.1
done
if ! [ -L "$line" ]; then
  echo "The simulated panel did not start:" >&2
  cat "$tmp/panel.err" >&2
  exit 1
fi

echo
echo "=== The update"
echo "The simulated panel listens on $(head -n 1 "$tmp/panel.out") (linked as $line)."
echo "Type 1 and Enter at the port question: COM1 is the simulated panel."
echo "There is nothing to switch on: the simulated panel switches itself on as soon as"
echo "the updater opens the port, and greets a moment later."
echo
# The updater's exit status is 1 on every way out, a completed update too.
QUENDAL_COM1="$line" "$updater" "$image" || true
echo

# --- The panel's side --------------------------------------------------------
# After the closing frame the panel needs a moment at most; a panel that was
# never powered on (the updater left early) is stopped.
for _ in $(seq 50); do
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.1
done
never_opened=0
if kill -0 "$sim_pid" 2>/dev/null; then
  never_opened=1
  kill "$sim_pid" 2>/dev/null || true
fi
sim_status=0
wait "$sim_pid" || sim_status=$?
sim_pid=""
if [ "$never_opened" -eq 1 ]; then
  echo
  echo "RESULT: the updater never opened COM1, so the simulated panel was never switched on"
  echo "and has nothing to report. Run the demo again and answer 1 to the port question."
  exit 1
fi

echo
echo "=== The simulated panel's report"
tail -n +2 "$tmp/panel.out"
cat "$tmp/panel.err" >&2

echo
bytes=$((pages * 256))
if [ -f "$memory" ] && cmp -s -i 16:0 -n "$bytes" "$image" "$memory"; then
  if [ "$sim_status" -eq 0 ]; then
    echo "RESULT: the panel's memory equals the image (pages 0-$((pages - 1))), and the panel found the update complete."
    exit 0
  fi
  echo "RESULT: the panel's memory equals the image (pages 0-$((pages - 1))), but the panel did not find the update complete."
  exit 1
fi
if [ -f "$memory" ]; then
  echo "RESULT: the panel's memory DIFFERS from the image in pages 0-$((pages - 1)):"
  cmp -i 16:0 -n "$bytes" "$image" "$memory" || true
else
  echo "RESULT: the panel wrote no memory: the update did not take place."
fi
exit 1
