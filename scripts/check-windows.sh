#!/usr/bin/env bash
# Compiles the Windows implementations of the platform layer with the
# mingw-w64 cross-compiler (syntax and types only), so that the Windows side
# cannot silently rot while we build and test on Linux.
set -euo pipefail
cd "$(dirname "$0")/.."
cxx=x86_64-w64-mingw32-g++-posix
command -v "$cxx" >/dev/null || { echo "check-windows: $cxx missing (run scripts/install-deps.sh)"; exit 1; }
status=0
for f in src/platform/*.cpp src/platform/win32/*.cpp; do
  [ -e "$f" ] || continue
  if ! "$cxx" -std=c++20 -Wall -Wextra -Wno-missing-field-initializers -Werror -fsyntax-only -Isrc -DUNICODE -D_UNICODE "$f"; then
    status=1
  fi
done
[ $status -eq 0 ] && echo "check-windows: platform layer compiles for Windows"
exit $status
