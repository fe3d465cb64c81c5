#!/usr/bin/env bash
# The house check's own test: it refuses the deliberately broken room for
# each of its faults, and it fails when what it reads is missing or empty.
#   check-rooms-test.sh NM BROKEN_ROOMS SOURCE_DIR BUILD_DIR
# BROKEN_ROOMS lists the house's rooms and the broken one, house_broken_room.
set -uo pipefail
here=$(dirname "$0")
nm=$1 broken_rooms=$2 source_dir=$3 build_dir=$4
work=$(mktemp -d "${TMPDIR:-/tmp}/check-rooms-test.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT

failures=0
# expect_refusal WHAT ROOMS TEXT...: the check fails on ROOMS and says each TEXT.
expect_refusal() {
  local what=$1 rooms=$2 output text
  shift 2
  if output=$(bash "$here/check-rooms.sh" "$nm" "$rooms" "$source_dir" "$build_dir" 2>&1); then
    echo "FAIL: $what: the check passed"
    failures=$((failures + 1))
    return
  fi
  for text in "$@"; do
    if ! grep -q -F -- "$text" <<<"$output"; then
      echo "FAIL: $what: no \"$text\" in:"
      echo "$output" | sed 's/^/    /'
      failures=$((failures + 1))
      return
    fi
  done
  echo "ok: $what"
}

# The broken room alone, with one field changed: FIELD VALUE.
broken_line=$(grep -P '^house_broken_room\t' "$broken_rooms")
broken_with() {
  awk -F '\t' -v OFS='\t' -v field="$1" -v value="$2" '{ $field = value; print }' <<<"$broken_line"
}

expect_refusal "the broken room" "$broken_rooms" \
  "house_broken_room: calls print:" "house_broken_room: calls end:" "house_broken_room: calls signal:" \
  "house_broken_room: calls keys:" \
  "house_broken_room: calls clock:" "house_broken_room: calls line:" \
  "includes the system header unistd.h" \
  "includes src/port/com_port.h of quendal_port, which it does not link"

expect_refusal "no list of rooms" "$work/absent" "missing or empty"
: >"$work/empty"
expect_refusal "an empty list of rooms" "$work/empty" "missing or empty"

broken_with 3 "$work/absent.a" >"$work/no-library"
expect_refusal "a room without its library" "$work/no-library" "library $work/absent.a is missing"

: >"$work/object.o.includes"
broken_with 4 "$work/object.o" >"$work/empty-tree"
expect_refusal "an object with an empty include tree" "$work/empty-tree" "include tree $work/object.o.includes is empty"

broken_with 4 "$work/other.o" >"$work/no-tree"
expect_refusal "an object without its include tree" "$work/no-tree" "no include tree $work/other.o.includes"

[ "$failures" -eq 0 ]
