#!/usr/bin/env bash
# The rule of docs/architecture.md that neither the build nor the house
# check over the objects (tests/house/) can see, as the preprocessor has
# done its work before either looks: no preprocessor test (#if, #ifdef,
# #ifndef, #elif) in src/ outside src/port and src/console.
#   tests/house_rules.sh [SOURCE_DIR]
set -uo pipefail
cd "${1:-$(dirname "$0")/..}" || exit 1

mapfile -t sources < <(find src -name '*.h' -o -name '*.cpp' | grep -v -e '^src/port/' -e '^src/console/')
if [ ${#sources[@]} -eq 0 ]; then
  echo "no sources outside src/port and src/console in $PWD/src: nothing to check"
  exit 1
fi

if found=$(grep -nHE '^[[:space:]]*#[[:space:]]*(if|ifdef|ifndef|elif)([^a-z]|$)' "${sources[@]}"); then
  echo "a preprocessor test outside src/port and src/console:"
  echo "$found"
  exit 1
fi
