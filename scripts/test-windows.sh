#!/usr/bin/env bash
# The Windows builds: cross-built with mingw-w64, then tested under Wine.
# Two builds, each with the same steps: 64-bit (x86_64) in build-win/ and
# 32-bit (i686) in build-win32/, the one that the Windows package carries
# since it runs on 32- and 64-bit Windows alike.
#
#   scripts/test-windows.sh [LINUX_BUILD_DIR [ARCH...]]
#       LINUX_BUILD_DIR  default: build
#       ARCH             x86_64 and/or i686; default: both
#
#  1. unit_tests.exe under Wine.
#  2. The end-to-end tests of the Linux build (LINUX_BUILD_DIR/tests/
#     dialogue_tests) run against quendal-update.exe under Wine: its COM1 to
#     COM9 lead, through the Wine prefix's registry, to one link that each
#     test points at its own pseudo-terminal. Tests run one at a time.
#  3. Keys at a Windows console: tests/wine/key_test.py in tmux.
#  4. The house check over the Windows objects (ctest -L house): the port
#     and the console of Windows are built only here.
#
# Each build has its Wine prefix (BUILD/wine-prefix, 64- or 32-bit), made
# once (tests/wine/prefix.sh). One wineserver serves a build's run and is
# stopped at its end.
#
# Everything runs with the address space not randomized (setarch -R), as
# under a debugger: a 64-bit Wine without its preloader (docs/windows.md,
# "Under Wine") otherwise fails to start now and then.
set -uo pipefail
no_randomize=0x0040000  # ADDR_NO_RANDOMIZE, a personality flag that children inherit
if (( (0x$(cat /proc/self/personality) & no_randomize) == 0 )) &&
   setarch "$(uname -m)" --addr-no-randomize true 2>/dev/null; then
  exec setarch "$(uname -m)" --addr-no-randomize bash "$0" "$@"
fi
cd "$(dirname "$0")/.."
root=$PWD

linux_build=${1:-build}
case $linux_build in /*) ;; *) linux_build=$root/$linux_build ;; esac
shift || true
arches=("$@")
[ ${#arches[@]} -ne 0 ] || arches=(x86_64 i686)
jobs=$(nproc)

# Left out under Wine, with the reason:
excluded=(
  # Wine does not enforce share mode 0: a port held by another program
  # opens all the same.
  "Start.BusyPortIsNamedInTheMessage"
  # A hung-up pseudo-terminal is not reported to the Windows build as a
  # device gone under Wine (it waits on the dead line), so the port is not
  # opened again there; a removed USB device fails ReadFile on Windows.
  "Transfer.LineHungUpInTheGreetingWaitIsOpenedAgain"
  # Which device a name leads to, and the re-open only on the first one,
  # are the Linux port's.
  "Transfer.AnotherDeviceUnderThePortsNameIsNotOpenedAgain"
  "Log.APortThatDoesNotOpenIsLoggedWithWhy"
  # The kernel's console is a Linux device (under Wine the COM port would
  # lead to it and be opened).
  "Start.TheKernelsConsoleIsRefused"
  # Keys from a controlling terminal, its modes, its locale and closed
  # descriptors are the Linux console; the Windows console's keys are
  # tested in step 3.
  "KeysOnTerminal.*"
  "OnTerminal.*"
  "ConsoleOutput.TheCodesetTheLocaleVariablesNameOnATerminalAPipeAndAFile"
  "ConsoleOutput.ALocaleWithoutCodesetHasTheCodesetTheCLibraryGivesIt"
  "ConsoleOutput.TheLastLineIsEndedOnATerminalOnly"
  # The line that says a run was interrupted is the Linux handler's: on
  # Windows the console's default handling ends the process at Ctrl+C.
  "ConsoleOutput.CtrlCOutsideAKeyReadSaysTheRunWasInterrupted"
  "ConsoleOutput.ClosedOutputNeverReachesTheLine"
  "Transfer.CompletionWaitsForAKeyUnlessOneWasPressed"
  # The title's escape sequences on a Linux terminal.
  "TitleOnTerminal.*"
  # The Linux list of ports: COMn as QUENDAL_COMn maps it, and its holders.
  "Options.PortsNameTheLinksDeviceAndTheHolder"
  "Options.PortsShowHostileNamesAsEscapes"
  "Options.PortsNameTheKernelsConsole"
  "Log.HostileNamesAreLoggedAsEscapes"
  # Linux files in the log's place (Wine follows a Unix symbolic link as a
  # plain file, not as a reparse point), and the log at a Linux signal.
  "Log.RefusedFilesAreNeverWrittenInto"
  "Log.ASignalEndingTheRunIsItsLastRecord"
  # Linux links on the log's path, and a Linux file-size limit or tmpfs.
  "Log.APathThroughAnotherUsersLinkIsRefused"
  "Log.ALoopOfTheUsersOwnLinksIsRefused"
  "Log.AWriteThatFailsStopsTheLogAndNotTheUpdate"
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

# record_tests NAME STATUS PASSED FAILED: a step of tests and what its log
# counted. One that ends well and counts nothing has not shown what ran:
# it fails as one that could not count.
record_tests() {
  if [ "$2" -eq 0 ] && [ "$3" -eq 0 ] && [ "$4" -eq 0 ]; then
    echo "test-windows: $1: no count of passed tests in its log" >&2
    record "$1" 1 0 0
  else
    record "$@"
  fi
}

# count LOG SED-SCRIPT: the last line of LOG that the sed script prints,
# read without the CR that ends every line a Windows program writes.
count() {
  tr -d '\r' <"$1" | sed -n "$2" | tail -1
}

# Counts from a GoogleTest log: "[  PASSED  ] N tests." and
# "[  FAILED  ] N tests, listed below:".
gtest_counts() {
  local passed failed
  passed=$(count "$1" 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\.$/\1/p')
  failed=$(count "$1" 's/^\[  FAILED  \] \([0-9]*\) tests\{0,1\}, listed below:$/\1/p')
  echo "${passed:-0} ${failed:-0}"
}

summary() {
  note "Windows summary"
  local i
  for i in "${!step_names[@]}"; do
    printf '  %-36s %s\n' "${step_names[$i]}" "${step_results[$i]}"
  done
  echo "windows: $total_passed passed, $total_failed failed"
}

# A step that the rest of this build cannot do without: recorded, and the
# build's run ends (the next build still runs).
fail_build() {
  echo "test-windows: $label: $2" >&2
  record "$label: $1" 1 0 0
}

# Functions of Windows 8 and later that would keep a program from starting
# on Windows 7.
after_windows7='^(GetSystemTimePreciseAsFileTime|CreateFile2|CopyFile2|WaitOnAddress|WakeByAddressSingle|WakeByAddressAll|SetThreadDescription|GetThreadDescription|GetCurrentThreadStackLimits|GetOverlappedResultEx|VirtualAlloc2|PrefetchVirtualMemory|DiscardVirtualMemory|InitializeSynchronizationBarrier|EnterSynchronizationBarrier|DeleteSynchronizationBarrier)$'

cleanup() {
  if [ -n "${server_started:-}" ]; then
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w
    server_started=
  fi
  if [ -n "${link:-}" ]; then rm -f "$link" "$link.next"; fi
}
trap cleanup EXIT

# test_build ARCH: builds and tests one Windows build.
test_build() {
  local triple preset wine_candidates
  case $1 in
    x86_64)
      label="64-bit"; triple=x86_64-w64-mingw32; preset=windows; win_build=$root/build-win
      export WINEARCH=win64
      wine_candidates=(/usr/lib/wine/wine64 /usr/lib64/wine/wine64 "$(command -v wine64 || true)" "$(command -v wine || true)")
      ;;
    i686)
      label="32-bit"; triple=i686-w64-mingw32; preset=windows32; win_build=$root/build-win32
      export WINEARCH=win32
      wine_candidates=(/usr/lib/wine/wine "$(command -v wine || true)")
      ;;
    *) fail_build "arguments" "unknown architecture $1 (x86_64 or i686)"; return ;;
  esac
  prefix=$win_build/wine-prefix
  link=$win_build/com-link
  export WINEPREFIX=$prefix

  # --- Tools -----------------------------------------------------------------
  local wine= candidate tool missing=()
  for candidate in "${wine_candidates[@]}"; do
    if [ -n "$candidate" ] && [ -x "$candidate" ]; then wine=$candidate; break; fi
  done
  [ -n "$wine" ] || missing+=("Wine loader for $1")
  for tool in wineserver "$triple-g++-posix" "$triple-objdump" tmux python3 cmake; do
    command -v "$tool" >/dev/null || missing+=("$tool")
  done
  if [ ${#missing[@]} -ne 0 ]; then
    fail_build "tools" "missing: ${missing[*]} (scripts/install-deps.sh installs them)"; return
  fi

  # --- Build -------------------------------------------------------------
  note "$label Windows build in $win_build"
  # The presets (CMakePresets.json) the README shows.
  if ! cmake --preset "$preset"; then
    fail_build "configure" "cmake configure failed"; return
  fi
  if ! cmake --build --preset "$preset" -j"$jobs" --target quendal-update; then
    fail_build "build" "quendal-update.exe does not build"; return
  fi
  # The rest (tests, tools): a failure here still lets the program be tested.
  if cmake --build --preset "$preset" -j"$jobs"; then
    record "$label: build" 0 0 0
  else
    echo "test-windows: the $label build of the other targets failed" >&2
    record "$label: build" 1 0 0
  fi

  # Each program is one file: no DLL but the system's, nothing that Windows 7
  # lacks.
  local problems=0 exe others newer subsystem
  while IFS= read -r exe; do
    others=$("$triple-objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' |
      grep -v -i -E '^(kernel32|msvcrt|user32|advapi32|ws2_32|shell32|ole32|setupapi)\.dll$' || true)
    if [ -n "$others" ]; then
      echo "$exe needs DLLs that Windows 7 does not have: $others" >&2
      problems=1
    fi
    newer=$("$triple-objdump" -p "$exe" | awk '/^\t[0-9a-f]+\t +[0-9]+ +[A-Za-z_]/ {print $NF}' |
      grep -E "$after_windows7" || true)
    if [ -n "$newer" ]; then
      echo "$exe calls functions that Windows 7 does not have: $newer" >&2
      problems=1
    fi
    subsystem=$("$triple-objdump" -p "$exe" | awk '/^MajorSubsystemVersion/ {print $2}')
    if [ "${subsystem:-99}" -gt 6 ]; then
      echo "$exe asks for Windows $subsystem.x or later" >&2
      problems=1
    fi
  done < <(find "$win_build" -name '*.exe' -not -path '*/wine-prefix/*' -not -path '*/CMakeFiles/*')
  if [ $problems -ne 0 ]; then
    fail_build "static linking" "an executable is not self-contained or needs more than Windows 7"; return
  fi
  local updater_exe=$win_build/quendal-update.exe
  local unit_exe=$win_build/tests/unit_tests.exe

  # --- Wine prefix, COM ports, wineserver --------------------------------------
  note "$label Wine prefix $prefix, COM1 to COM9 leading to $link"
  server_started=1
  if ! "$root/tests/wine/prefix.sh" "$wine" "$link" "$win_build/wineserver.log"; then
    fail_build "Wine prefix" "the prefix, its COM ports or its wineserver is not ready"; cleanup; return
  fi

  # --- 1. Unit tests ---------------------------------------------------
  local log status passed failed
  note "$label 1. unit_tests.exe under Wine"
  log=$win_build/unit_tests.log
  if ! cmake --build "$win_build" -j"$jobs" --target unit_tests >/dev/null 2>&1; then
    echo "unit_tests.exe does not build (see the build above)" >&2
    record "$label: unit tests" 1 0 0
  else
    timeout 300 "$wine" "$unit_exe" 2>&1 | tee "$log"
    status=${PIPESTATUS[0]}
    read -r passed failed < <(gtest_counts "$log")
    record_tests "$label: unit tests" "$status" "$passed" "$failed"
  fi

  # --- 2. End-to-end tests against the Windows program ------------------
  note "$label 2. End-to-end tests with quendal-update.exe under Wine"
  local dialogue_tests=$linux_build/tests/dialogue_tests filter
  if [ ! -x "$dialogue_tests" ]; then
    echo "no $dialogue_tests: build the Linux tree first (scripts/test.sh does)" >&2
    record "$label: end-to-end tests" 1 0 0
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
    record_tests "$label: end-to-end tests" "$status" "$passed" "$failed"
  fi

  # --- 3. Keys at the Windows console --------------------------------------
  note "$label 3. Keys at the Windows console (tmux)"
  log=$win_build/key_test.log
  QUENDAL_UPDATER_EXE=$updater_exe QUENDAL_WINE=$wine \
    timeout 300 python3 "$root/tests/wine/key_test.py" \
      --updater "$root/tests/wine/updater.sh" --link "$link" --workdir "$win_build" 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}
  read -r passed failed < <(count "$log" 's/^key tests: \([0-9]*\) passed, \([0-9]*\) failed$/\1 \2/p')
  record_tests "$label: key tests" "$status" "${passed:-0}" "${failed:-0}"

  # --- 4. The house check over the Windows objects ---------------------------
  note "$label 4. The house check over the Windows objects"
  log=$win_build/house.log
  local total
  timeout 300 ctest --test-dir "$win_build" -L house --output-on-failure 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}
  read -r failed total < <(count "$log" 's/^.* tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\)$/\1 \2/p')
  record_tests "$label: house check" "$status" "$(( ${total:-0} - ${failed:-0} ))" "${failed:-0}"

  cleanup
}

export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installer

for arch in "${arches[@]}"; do
  test_build "$arch"
done

summary
[ "$total_failed" -eq 0 ]
