#!/usr/bin/env bash
# The compiler launcher of the rooms (cmake/rooms.cmake): runs the compile
# as given, with -H added, and keeps the compiler's tree of includes beside
# the object (OBJECT.includes). The house check reads it: every file that a
# room's object included, by the path the compiler opened, and which file
# included it. Its first line is the source file; then one line a header,
# "." per level of nesting, a space and the path. Every other line that the
# compiler writes goes to standard error as it came.
#   include-tree.sh COMPILER ARGUMENT...
set -uo pipefail

object= source= previous=
for argument in "$@"; do
  case $previous in
    -o) object=$argument ;;
    -c) source=$argument ;;
  esac
  previous=$argument
done
if [ -z "$object" ] || [ -z "$source" ]; then
  exec "$@"  # not the compile of one source into one object
fi

tree=$object.includes
messages=$(mktemp "$tree.XXXXXX") || exit 1
trap 'rm -f "$messages"' EXIT

colour=()
[ -t 2 ] && colour=(-fdiagnostics-color=always)  # as the compiler would on a terminal
"$@" "${colour[@]}" -H 2>"$messages"
status=$?
# The tree's lines, and after it the list of headers without include
# guards that the compiler adds: kept out of the messages.
awk -v source="$source" -v tree="$tree" '
  BEGIN { print source > tree }
  /^\.+ / { print > tree; next }
  /^Multiple include guards may be useful for:$/ { guards = 1; next }
  guards && /^[^: ]+$/ { next }
  { guards = 0; print > "/dev/stderr" }
' "$messages"
exit $status
