#!/usr/bin/env bash
# The Windows build: cross-built with mingw-w64 into build-win/, then tested
# under Wine.
#
#   scripts/test-windows.sh [LINUX_BUILD_DIR]     (default: build)
#
#  1. unit_tests.exe under Wine.
#  2. The end-to-end tests of the Linux build (LINUX_BUILD_DIR/tests/
#     dialogue_tests) run against quendal-update.exe under Wine: its COM1 to
#     COM9 lead, through the Wine prefix's registry, to one link that each
#     test points at its own pseudo-terminal. Tests run one at a time.
#  3. Keys at a Windows console: tests/wine/key_test.py in tmux.
#
# The Wine prefix lives in build-win/wine-prefix and is made once. One
# wineserver serves the whole run and is stopped at the end.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD

linux_build=${1:-build}
case $linux_build in /*) ;; *) linux_build=$root/$linux_build ;; esac
win_build=$root/build-win
prefix=$win_build/wine-prefix
link=$win_build/com-link
jobs=$(nproc)

# Left out under Wine, with the reason:
excluded=(
  # Wine does not enforce share mode 0: a port held by another program
  # opens all the same.
  "Start.BusyPortIsNamedInTheMessage"
  # Keys from a controlling terminal are the Linux console; the Windows
  # console's keys are tested in step 3.
  "KeysOnTerminal.*"
  "Transfer.CompletionWaitsForAKeyUnlessOneWasPressed"
  # Its "unreadable" image is a directory, which Windows cannot open at all:
  # the Windows program rightly says the file cannot be opened.
  "Transfer.UnreadableImageIsRefusedBeforeAnyPage"
)

step_names=()
step_results=()
total_passed=0
total_failed=0

note() { printf '\n=== %s\n' "$*"; }

record() {  # name status passed failed
  step_names+=("$1")
  if [ "$2" -eq 0 ]; then step_results+=("ok"); else step_results+=("FAILED (status $2)"); fi
  total_passed=$((total_passed + $3))
  total_failed=$((total_failed + $4))
  if [ "$2" -ne 0 ] && [ "$4" -eq 0 ]; then
    total_failed=$((total_failed + 1))  # it failed before it could count
  fi
}

# Counts from a GoogleTest log: "[  PASSED  ] N tests." and
# "[  FAILED  ] N tests, listed below:".
gtest_counts() {
  local passed failed
  passed=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\.$/\1/p' "$1" | tail -1)
  failed=$(sed -n 's/^\[  FAILED  \] \([0-9]*\) tests\{0,1\}, listed below:$/\1/p' "$1" | tail -1)
  echo "${passed:-0} ${failed:-0}"
}

summary() {
  note "Windows summary"
  local i
  for i in "${!step_names[@]}"; do
    printf '  %-28s %s\n' "${step_names[$i]}" "${step_results[$i]}"
  done
  echo "windows: $total_passed passed, $total_failed failed"
}

fail_now() {
  echo "test-windows: $*" >&2
  record "$1" 1 0 0
  summary
  exit 1
}

# --- Tools -------------------------------------------------------------------
wine=
for candidate in /usr/lib/wine/wine64 /usr/lib64/wine/wine64 "$(command -v wine64 || true)" "$(command -v wine || true)"; do
  if [ -n "$candidate" ] && [ -x "$candidate" ]; then wine=$candidate; break; fi
done
missing=()
[ -n "$wine" ] || missing+=(wine64)
for tool in wineserver x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-objdump tmux python3 cmake; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
if [ ${#missing[@]} -ne 0 ]; then
  fail_now "tools" "missing: ${missing[*]} (scripts/install-deps.sh installs them)"
fi

export WINEPREFIX=$prefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installer
export WINEARCH=win64

# --- Build ---------------------------------------------------------------
note "Windows build in $win_build"
if ! cmake -S "$root" -B "$win_build" --toolchain "$root/cmake/mingw-w64-x86_64.cmake" -DQUENDAL_WERROR=ON; then
  fail_now "configure" "cmake configure failed"
fi
if ! cmake --build "$win_build" -j"$jobs" --target quendal-update; then
  fail_now "build" "quendal-update.exe does not build"
fi
# The rest (tests, tools): a failure here still lets the program be tested.
if cmake --build "$win_build" -j"$jobs"; then
  record "build" 0 0 0
else
  echo "test-windows: the Windows build of the other targets failed" >&2
  record "build" 1 0 0
fi

# Each program is one file: no DLL but the system's.
dll_problems=0
while IFS= read -r exe; do
  others=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' |
    grep -v -i -E '^(kernel32|msvcrt|ucrtbase|user32|advapi32|ws2_32|shell32|ole32)\.dll$|^api-ms-win-' || true)
  if [ -n "$others" ]; then
    echo "$exe needs DLLs that Windows does not have: $others" >&2
    dll_problems=1
  fi
done < <(find "$win_build" -name '*.exe' -not -path '*/wine-prefix/*' -not -path '*/CMakeFiles/*')
if [ $dll_problems -ne 0 ]; then
  fail_now "static linking" "an executable is not self-contained"
fi
updater_exe=$win_build/quendal-update.exe
unit_exe=$win_build/tests/unit_tests.exe

# --- Wine prefix, COM ports, wineserver ----------------------------------------
cleanup() {
  if [ -n "${server_pid:-}" ]; then
    wineserver -k >/dev/null 2>&1 || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -f "$link" "$link.next"
}
trap cleanup EXIT

if [ ! -f "$prefix/system.reg" ]; then
  note "Making the Wine prefix (once)"
  mkdir -p "$prefix"
  "$wine" wineboot -i >/dev/null 2>&1
  wineserver -w
fi

# COM1..COM9 all lead to the link. Wine reads this key when its server
# starts, so the server is restarted after a change.
ports_reg=$win_build/ports.reg
{
  printf 'REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\n'
  for n in 1 2 3 4 5 6 7 8 9; do printf '"COM%s"="%s"\n' "$n" "$link"; done
} >"$ports_reg.new"
if ! cmp -s "$ports_reg.new" "$ports_reg" || [ "$(readlink "$prefix/dosdevices/com1" 2>/dev/null)" != "$link" ]; then
  "$wine" regedit /S "$ports_reg.new" >/dev/null 2>&1
  wineserver -w
  mv "$ports_reg.new" "$ports_reg"
else
  rm -f "$ports_reg.new"
fi

# A persistent server, in the foreground of this script's session. A server
# that daemonizes leads a session of its own, takes the first
# pseudo-terminal it opens as its controlling terminal and, when that line
# is closed, gets SIGHUP and dumps its objects.
wineserver -k >/dev/null 2>&1 || true
wineserver -w
wineserver -f -p >"$win_build/wineserver.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  [ -S "/proc/$server_pid/cwd/socket" ] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
if [ ! -S "/proc/$server_pid/cwd/socket" ]; then
  fail_now "wineserver" "the wineserver did not start"
fi
# The first program to run starts Wine's services; not inside a test.
"$wine" "$updater_exe" </dev/null >/dev/null 2>&1
if [ "$(readlink "$prefix/dosdevices/com1")" != "$link" ]; then
  fail_now "COM ports" "COM1 does not lead to $link in the Wine prefix"
fi

# --- 1. Unit tests -------------------------------------------------------
note "1. unit_tests.exe under Wine"
log=$win_build/unit_tests.log
if ! cmake --build "$win_build" -j"$jobs" --target unit_tests >/dev/null 2>&1; then
  echo "unit_tests.exe does not build (see the build above)" >&2
  record "unit tests" 1 0 0
else
  timeout 300 "$wine" "$unit_exe" 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}
  read -r passed failed < <(gtest_counts "$log")
  record "unit tests" "$status" "$passed" "$failed"
fi

# --- 2. End-to-end tests against the Windows program ----------------------
note "2. End-to-end tests with quendal-update.exe under Wine"
dialogue_tests=$linux_build/tests/dialogue_tests
if [ ! -x "$dialogue_tests" ]; then
  echo "no $dialogue_tests: build the Linux tree first (scripts/test.sh does)" >&2
  record "end-to-end tests" 1 0 0
else
  filter="-$(IFS=:; echo "${excluded[*]}")"
  echo "Left out under Wine:"
  printf '  %s\n' "${excluded[@]}"
  log=$win_build/dialogue_tests.log
  QUENDAL_UPDATER=$root/tests/wine/updater.sh \
  QUENDAL_UPDATER_EXE=$updater_exe \
  QUENDAL_WINE=$wine \
  QUENDAL_COM_LINK=$link \
    timeout 900 "$dialogue_tests" --gtest_filter="$filter" 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}
  read -r passed failed < <(gtest_counts "$log")
  record "end-to-end tests" "$status" "$passed" "$failed"
fi

# --- 3. Keys at the Windows console ------------------------------------------
note "3. Keys at the Windows console (tmux)"
log=$win_build/key_test.log
QUENDAL_UPDATER_EXE=$updater_exe QUENDAL_WINE=$wine \
  timeout 300 python3 "$root/tests/wine/key_test.py" \
    --updater "$root/tests/wine/updater.sh" --link "$link" --workdir "$win_build" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
read -r passed failed < <(sed -n 's/^key tests: \([0-9]*\) passed, \([0-9]*\) failed$/\1 \2/p' "$log" | tail -1)
record "key tests" "$status" "${passed:-0}" "${failed:-0}"

summary
[ "$total_failed" -eq 0 ]
