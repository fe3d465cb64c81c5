#!/usr/bin/env bash
# The house check: what the compiler cannot refuse, seen in the built
# objects of each room (cmake/rooms.cmake writes the list, ROOMS).
#
#  - The functions a room's static library calls, by its symbols (nm):
#    the groups that the room forbids, each a short list below.
#  - The files a room's objects included, from the compiler's tree of
#    includes kept beside each object (cmake/include-tree.sh): every file of
#    the project must be the room's own or a room's that it links, by
#    whatever path it was reached ("../port/com_port.h", a header in the
#    same folder); and a room not marked SYSTEM includes, itself, no header
#    from outside the project but the C++ standard library's (whose headers
#    have no extension), so no operating-system header.
#
# A room with no objects, an object without its tree or with an empty one,
# a library that is missing or holds no symbol, and an empty list of rooms
# are failures too: the check never passes for want of something to look
# at.
#
#   check-rooms.sh NM ROOMS SOURCE_DIR BUILD_DIR
#
# ROOMS holds one room a line, its fields apart by tabs, lists by '|':
#   name  type  library  objects  files  links  system  forbid
# ("-" for a field that is empty).
set -uo pipefail

if [ $# -ne 4 ]; then
  echo "usage: check-rooms.sh NM ROOMS SOURCE_DIR BUILD_DIR" >&2
  exit 2
fi
nm=$1 rooms=$2 source_dir=$3 build_dir=$4

# What each group names, as nm shows the symbols (demangled; on Windows
# without the import prefix, the i686 leading underscore and the @N
# suffix of stdcall).
declare -A forbidden=(
  [print]='printf|fprintf|vprintf|vfprintf|dprintf|vdprintf|puts|fputs|putchar|putc|fputc|fputws|fwrite|perror|__(v?f?|v?d?)printf_chk|__mingw_v?f?printf|stdout|stderr|_IO_2_1_std(out|err)_|__iob_func|__acrt_iob_func|_iob|std::w?(cout|cerr|clog)|std::ios_base::Init::Init\(\)|WriteConsole[AW]?|GetStdHandle'
  [end]='exit|_exit|_Exit|quick_exit|abort|_cexit|_c_exit|ExitProcess|TerminateProcess|FatalAppExit[AW]?'
  [signal]='raise|kill|signal|sigaction|sigprocmask|pthread_sigmask|pthread_kill|SetConsoleCtrlHandler'
  [keys]='stdin|_IO_2_1_stdin_|std::w?cin|getchar|getc|fgetc|ungetc|gets|fgets|v?f?scanf|__isoc(99|23)_v?f?scanf|_?getw?ch|_?getw?che|_?kbhit|ReadConsole(Input)?[AW]?|PeekConsoleInput[AW]?|GetNumberOfConsoleInputEvents|FlushConsoleInputBuffer|SetConsoleMode|isatty|tcgetpgrp|ttyname|ctermid'
  [clock]='time|clock|clock_gettime|clock_nanosleep|gettimeofday|nanosleep|usleep|sleep|std::chrono::.*::now\(\)|std::this_thread::.*|_time(32|64)|_ftime(32|64)?|GetTickCount(64)?|QueryPerformanceCounter|GetSystemTime(AsFileTime)?|GetLocalTime|timeGetTime|Sleep|SleepEx'
  [line]='open|open64|openat|read|write|close|poll|ppoll|select|pselect|ioctl|fcntl|fcntl64|tcsetattr|tcgetattr|tcdrain|tcflush|cfsetispeed|cfsetospeed|cfmakeraw|CreateFile[AW]?|ReadFile|WriteFile|SetCommState|GetCommState|SetCommTimeouts|PurgeComm'
)

if [ ! -s "$rooms" ]; then
  echo "no rooms to check: $rooms is missing or empty" >&2
  exit 1
fi

status=0
complain() {
  echo "$*"
  status=1
}

# --- The symbols -------------------------------------------------------------
while IFS=$'\t' read -r name type library objects files links system forbid; do
  [ "$forbid" != - ] || continue
  if [ ! -s "$library" ]; then
    complain "$name: its library $library is missing or empty"
    continue
  fi
  if ! defined=$("$nm" --defined-only "$library" 2>&1); then
    complain "$name: $nm cannot read $library: $defined"
    continue
  fi
  if ! grep -q -E '^[0-9a-fA-F]* *[A-Za-z] ' <<<"$defined"; then
    complain "$name: $library defines no symbol"
    continue
  fi
  IFS='|' read -ra groups <<<"$forbid"
  for group in "${groups[@]}"; do
    pattern=${forbidden[$group]:-}
    if [ -z "$pattern" ]; then
      complain "$name: no group of functions called '$group'"
      continue
    fi
    # Each undefined symbol as "object name", then the ones of the group.
    # (The pattern goes by the environment: awk -v would take its
    # backslashes as escapes.)
    found=$("$nm" -u -C "$library" | PATTERN="^_?($pattern)\$" awk '
      BEGIN { pattern = ENVIRON["PATTERN"] }
      /:$/ { object = substr($0, 1, length($0) - 1); next }
      $1 == "U" || $1 == "w" {
        symbol = $0
        sub(/^[[:space:]]*[Uw][[:space:]]+/, "", symbol)
        bare = symbol
        sub(/^__imp_/, "", bare)
        sub(/@[0-9]+$/, "", bare)
        if (bare ~ pattern) print object ": " symbol
      }' | sort -u)
    while IFS= read -r hit; do
      [ -n "$hit" ] && complain "$name: calls $group: $hit"
    done <<<"$found"
  done
done <"$rooms"

# --- The includes ------------------------------------------------------------
awk -F '\t' -v source_dir="$source_dir" -v build_dir="$build_dir" '
  # The path with "." and ".." taken out, and no "//".
  function normal(path,    parts, n, i, out, kept, k) {
    n = split(path, parts, "/")
    k = 0
    for (i = 1; i <= n; i++) {
      if (parts[i] == "" || parts[i] == ".") continue
      if (parts[i] == "..") { if (k > 0) k--; continue }
      kept[++k] = parts[i]
    }
    out = ""
    for (i = 1; i <= k; i++) out = out "/" kept[i]
    return substr(path, 1, 1) == "/" ? out : substr(out, 2)
  }
  function under(path, dir) { return index(path, dir "/") == 1 }
  # A file of the project: a room lists it, or it is in the sources and
  # not in the build tree.
  function ours(path) {
    return (path in owner) || (under(path, source_dir) && !under(path, build_dir))
  }
  function shown(path) { return under(path, source_dir) ? substr(path, length(source_dir) + 2) : path }
  function complain(text) {
    if (!(text in said)) { said[text] = 1; print text }
    failed = 1
  }
  function uses(room, other,    queue, seen, head, tail, r, i, n, next_rooms) {
    if (room == other) return 1
    # The rooms it links, and the rooms they link, and so on.
    head = tail = 0
    queue[tail++] = room
    seen[room] = 1
    while (head < tail) {
      r = queue[head++]
      n = split(links[r], next_rooms, "|")
      for (i = 1; i <= n; i++) {
        if (next_rooms[i] == other) return 1
        if (!(next_rooms[i] in seen)) { seen[next_rooms[i]] = 1; queue[tail++] = next_rooms[i] }
      }
    }
    return 0
  }

  {
    count++
    name[count] = $1; objects[count] = $4; may_use_system[$1] = $7
    links[$1] = ($6 == "-") ? "" : $6
    n = split($5, files, "|")
    for (i = 1; i <= n; i++) if (files[i] != "-") owner[normal(files[i])] = $1
  }

  END {
    source_dir = normal(source_dir); build_dir = normal(build_dir)
    for (r = 1; r <= count; r++) {
      room = name[r]
      if (objects[r] == "-") continue  # headers only
      n = split(objects[r], list, "|")
      if (n == 0) complain(room ": no objects")
      for (o = 1; o <= n; o++) {
        tree = list[o] ".includes"
        entries = 0
        delete stack
        while ((got = (getline line < tree)) > 0) {
          if (!match(line, /^\.+ /)) { stack[0] = normal(line); continue }
          entries++
          depth = RLENGTH - 1
          path = normal(substr(line, RLENGTH + 1))
          parent = stack[depth - 1]
          stack[depth] = path
          if (ours(path)) {
            whose = (path in owner) ? owner[path] : ""
            if (whose == "")
              complain(room ": " shown(parent) " includes " shown(path) ", a file of no room")
            else if (!uses(room, whose))
              complain(room ": " shown(parent) " includes " shown(path) " of " whose ", which it does not link")
          } else if (ours(parent) && may_use_system[room] != "yes") {
            header = path
            sub(/.*\//, "", header)
            if (header ~ /\./)
              complain(room ": " shown(parent) " includes the system header " header " (" path ")")
          }
        }
        close(tree)
        if (got < 0) complain(room ": no include tree " tree " (the object is not built through cmake/include-tree.sh)")
        else if (entries == 0) complain(room ": the include tree " tree " is empty")
      }
    }
    if (count == 0) complain("no rooms in the list")
    exit failed
  }
' "$rooms" || status=1

exit $status
