#!/usr/bin/env bash
# Readies the Wine prefix in WINEPREFIX for runs against a line: the prefix
# made once, its COM1 to COM9 leading to one link, and a wineserver started
# for it and left running, with Wine's services already up (so that no run
# of a test or a check pays for them).
#
#   tests/wine/prefix.sh WINE LINK [SERVER_LOG]
#       WINE        the Wine loader (32- or 64-bit, as the prefix)
#       LINK        the path that COM1 to COM9 lead to; each run points it
#                   at its own line
#       SERVER_LOG  where the server's output goes (default: nowhere)
#
# The server runs in the foreground of the caller's session: one that
# daemonizes leads a session of its own, takes the first pseudo-terminal it
# opens as its controlling terminal and, when that line closes, gets SIGHUP
# and dumps its objects. The caller stops it: `wineserver -k`, then
# `wineserver -w` to wait for its end.
set -uo pipefail
if [ $# -lt 2 ] || [ -z "${WINEPREFIX:-}" ]; then
  echo "usage: WINEPREFIX=DIR $0 WINE LINK [SERVER_LOG]" >&2
  exit 2
fi
wine=$1
link=$2
log=${3:-/dev/null}
prefix=$WINEPREFIX

if [ ! -f "$prefix/system.reg" ]; then
  mkdir -p "$prefix"
  "$wine" wineboot -i </dev/null >/dev/null 2>&1
  wineserver -w
fi

# Wine reads its ports when its server starts, so the server is stopped
# after a change.
ports_reg=$prefix/com-ports.reg
{
  printf 'REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\n'
  for n in 1 2 3 4 5 6 7 8 9; do printf '"COM%s"="%s"\n' "$n" "$link"; done
} >"$ports_reg.new"
if ! cmp -s "$ports_reg.new" "$ports_reg" || [ "$(readlink "$prefix/dosdevices/com1" 2>/dev/null)" != "$link" ]; then
  "$wine" regedit /S "$ports_reg.new" </dev/null >/dev/null 2>&1
  wineserver -w  # the registry is saved when its server ends
  mv "$ports_reg.new" "$ports_reg"
else
  rm -f "$ports_reg.new"
fi
# Ours is started in the foreground. A server of the prefix that is still
# going, or one that a Wine process left from a run before starts anew in
# the moment between, makes ours end at once: it is stopped, and ours
# started again, a few times at most.
started=
for _ in 1 2 3; do
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w
  wineserver -f -p </dev/null >>"$log" 2>&1 &
  server=$!
  # Ready once it listens: its socket is in its working folder.
  for _ in $(seq 300); do
    [ -S "/proc/$server/cwd/socket" ] && break
    kill -0 "$server" 2>/dev/null || break
    sleep 0.1
  done
  if [ -S "/proc/$server/cwd/socket" ]; then
    started=1
    break
  fi
done
if [ -z "$started" ]; then
  echo "$0: the wineserver did not start" >&2
  exit 1
fi

# Wine's services start with the first program it runs.
"$wine" cmd /c exit </dev/null >/dev/null 2>&1
if [ "$(readlink "$prefix/dosdevices/com1")" != "$link" ]; then
  echo "$0: COM1 does not lead to $link in the Wine prefix" >&2
  exit 1
fi
