#!/usr/bin/env bash
# The rules of docs/architecture.md that a look at the sources can check:
# the protocol, image and port layers never print, and the simulated
# panel never includes the dialogue, the port or the console, and no
# preprocessor test or system header stands outside the port and the
# console.
#   tests/house_rules.sh [SOURCE_DIR]
set -uo pipefail
cd "${1:-$(dirname "$0")/..}"
status=0

printing='(^|[^[:alnum:]_])(printf|fprintf|puts|fputs|putchar|perror)[[:space:]]*\(|std::(cout|cerr|clog)|#include <iostream>'
if found=$(grep -rnE "$printing" src/protocol src/image src/port); then
  echo "the protocol, image and port layers print:"
  echo "$found"
  status=1
fi

if found=$(grep -rnE '#include "(dialogue|port|console)/' tools/panel_sim); then
  echo "the simulated panel includes the dialogue, the port or the console:"
  echo "$found"
  status=1
fi

outside_platform=$(find src -name '*.h' -o -name '*.cpp' | grep -v -e '^src/port/' -e '^src/console/')
if found=$(grep -nHE '^[[:space:]]*#[[:space:]]*(if|ifdef|ifndef|elif)([^a-z]|$)|#include <(windows|unistd|termios|fcntl|poll|signal|sys/)[^>]*>' $outside_platform); then
  echo "a preprocessor test or a system header outside src/port and src/console:"
  echo "$found"
  status=1
fi

exit $status
