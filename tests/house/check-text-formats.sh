#!/usr/bin/env bash
# The texts' format check, tried: each case of wrong_texts.cpp must fail to
# compile, the compiler naming its line (and, where the check itself
# refuses it, the fault), and case 0, the same text used right, must compile.
#   check-text-formats.sh COMPILER STANDARD INCLUDE_DIR...
set -uo pipefail
compiler=$1 standard=$2
shift 2
source=$(dirname "$0")/wrong_texts.cpp
includes=()
for dir in "$@"; do includes+=(-I "$dir"); done

# case  the fault the compiler names, where the check itself refuses
cases=(
  "1|"
  "2|"
  "3|"
  "4|ConversionDoesNotTakeItsValue"
  "5|ConversionsAndValuesDoNotPair"
  "6|ConversionNotKnown"
)

compile() {
  LC_ALL=C "$compiler" -std="$standard" -fsyntax-only "${includes[@]}" -DQUENDAL_CASE="$1" "$source" 2>&1
}

failures=0
if ! output=$(compile 0); then
  echo "FAIL: the text used right does not compile:"
  echo "$output"
  failures=1
fi
for entry in "${cases[@]}"; do
  number=${entry%%|*} fault=${entry#*|}
  line=$(grep -n -- "// case $number\$" "$source" | cut -d: -f1)
  if output=$(compile "$number"); then
    echo "FAIL: case $number compiles"
    failures=$((failures + 1))
  elif ! grep -q -E -- "wrong_texts\.cpp:$line:[0-9]+:" <<<"$output" ||
       { [ -n "$fault" ] && ! grep -q -F -- "$fault" <<<"$output"; }; then
    echo "FAIL: case $number does not compile, but not at line $line${fault:+ for $fault}:"
    echo "$output" | head -20
    failures=$((failures + 1))
  else
    echo "ok: case $number refused at line $line${fault:+, $fault}"
  fi
done
[ "$failures" -eq 0 ]
