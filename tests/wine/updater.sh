#!/bin/sh
# Stands in for the Linux updater in the end-to-end tests: runs the Windows
# build under Wine with the same arguments. Standard input and output go
# through untouched and the program's exit status comes back.
#
#   QUENDAL_UPDATER_EXE  the quendal-update.exe to run (required)
#   QUENDAL_WINE         the Wine loader (default: wine64, else wine)
#   WINEPREFIX           the Wine prefix whose COM ports lead to the line
if [ -z "${QUENDAL_UPDATER_EXE:-}" ]; then
    echo "updater.sh: QUENDAL_UPDATER_EXE is not set" >&2
    exit 125
fi
wine=${QUENDAL_WINE:-}
if [ -z "$wine" ]; then
    wine=$(command -v wine64 || command -v wine) || exit 125
fi
exec "$wine" "$QUENDAL_UPDATER_EXE" "$@"
