#!/usr/bin/env bash
# The Windows stage of scripts/test.sh: cross-builds the programs, the test
# programs and the fuzz corpus replays for Windows (mingw-w64, warnings as
# errors) against the cached dependency prefix of scripts/build-windows-deps.sh
# (built on first use), runs every test in a process of its own under Wine
# (ctest with scripts/wine-run.sh as the build's emulator), then the Windows
# whole flow: the native driver test_windows_flow of a Linux build tree starts
# the Linux stand-in platform and S3 gateway and runs ZEPRAUploaderCLI.exe
# under Wine against them. Prints the time of each part.
#
#   scripts/test-windows.sh LINUX_BUILD_DIR     (its test_windows_flow built)
#
# JOBS (default: nproc) sets the parallel jobs; WINDOWS_BUILD_DIR (default
# build/win) the Windows build tree.
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -eq 1 ] || { echo "usage: $0 LINUX_BUILD_DIR" >&2; exit 2; }
linux_build=$1
win_build=${WINDOWS_BUILD_DIR:-build/win}
jobs=${JOBS:-$(nproc)}
[ -x "$linux_build/tests/test_windows_flow" ] ||
  { echo "test-windows: no $linux_build/tests/test_windows_flow (build that tree first)" >&2; exit 2; }

start=$(date +%s)
part() { echo "== Windows: $1 took $(($(date +%s) - $2)) s"; }

t=$(date +%s)
prefix=$(scripts/build-windows-deps.sh -j "$jobs" | tail -n 1)
part "the dependency prefix" "$t"

t=$(date +%s)
cmake -S . -B "$win_build" -G Ninja -DZEPRA_WERROR=ON \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DZEPRA_WINDOWS_DEPS_PREFIX="$prefix" >/dev/null
part "configuring" "$t"

t=$(date +%s)
cmake --build "$win_build" -j "$jobs"
part "building" "$t"

t=$(date +%s)
# The first program started makes the Wine prefix of the build tree.
scripts/wine-run.sh "$win_build/tests/zepra_platform_test_child.exe" exit 0
part "starting Wine" "$t"

t=$(date +%s)
# A test that fails is run once more: under a loaded machine Wine now and then
# fails to start a program at all (no output, a failure within a second), and
# a test that fails twice still fails the stage.
ctest --test-dir "$win_build" --output-on-failure -j "$jobs" --repeat until-pass:2
part "the tests under Wine" "$t"

t=$(date +%s)
ZEPRA_WINDOWS_BUILD="$win_build" "$linux_build/tests/test_windows_flow"
part "the whole flow under Wine" "$t"
echo "== Windows stage: $(($(date +%s) - start)) s"
