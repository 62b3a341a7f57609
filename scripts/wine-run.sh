#!/usr/bin/env bash
# Runs a cross-built Windows program under Wine: wine-run.sh PROGRAM.exe [ARGS...]
# The Wine prefix is private to the build tree that holds the program (created
# on first use, in "<build>/wineprefix"; WINEPREFIX overrides it), Wine's debug
# output is off and no display is needed. The program's exit code is passed on.
#   wine-run.sh --wait BUILD_DIR  waits until the Wine server of that build
#                                 tree's prefix has written its state and ended.
set -euo pipefail
if [ "${1:-}" = --wait ]; then
  server=$(command -v wineserver64 || command -v wineserver || true)
  if [ -z "$server" ] && [ -x /usr/lib/wine/wineserver64 ]; then server=/usr/lib/wine/wineserver64; fi
  [ -z "$server" ] || WINEPREFIX=${WINEPREFIX:-$(cd "$2" && pwd)/wineprefix} "$server" -w
  exit 0
fi
program=$1
shift

loader=$(command -v wine64 || command -v wine || true)
if [ -z "$loader" ] && [ -x /usr/lib/wine/wine64 ]; then loader=/usr/lib/wine/wine64; fi
[ -n "$loader" ] || { echo "wine-run: wine64 missing (run scripts/install-deps.sh)" >&2; exit 127; }

# The build tree: the nearest folder above the program that holds CMakeCache.txt.
build=$(cd "$(dirname "$program")" && pwd)
while [ "$build" != / ] && [ ! -e "$build/CMakeCache.txt" ]; do build=$(dirname "$build"); done
[ "$build" != / ] || build=$(cd "$(dirname "$program")" && pwd)

export WINEPREFIX=${WINEPREFIX:-$build/wineprefix}
export WINEDEBUG=-all
# No Mono or Gecko installers, no window: the prefix is for console programs.
# No debugger either: a crash ends the program with its exception code.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d;winedbg.exe=d"
unset DISPLAY WAYLAND_DISPLAY
if [ ! -e "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  "$loader" wineboot --init >/dev/null 2>&1 || true
fi
exec "$loader" "$program" "$@"
