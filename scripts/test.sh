#!/usr/bin/env bash
# Installs what the build needs, builds with warnings as errors, runs every
# test, then runs them again under AddressSanitizer+UBSan and the threaded
# tests under ThreadSanitizer, fuzzes every fuzz target briefly (the corpora
# themselves are replayed by the test runs), and cross-builds the programs and
# the tests for Windows and runs the tests under Wine, then the whole flow of
# the Windows programs under Wine against the Linux servers.
set -euo pipefail
cd "$(dirname "$0")/.."

# The Debian packages, Ceph's included: every build's ctest run starts its own
# one-node S3 gateway (the object_storage fixture) for the storage tests.
scripts/install-deps.sh

jobs=$(nproc)
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DZEPRA_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

echo "== build and test"
run_suite build/ci
ctest --test-dir build/ci --output-on-failure -j "$jobs"

echo "== AddressSanitizer + UBSan"
run_suite build/asan -DZEPRA_SANITIZE=address -DZEPRA_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs"

echo "== ThreadSanitizer (threaded tests)"
run_suite build/tsan -DZEPRA_SANITIZE=thread -DZEPRA_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug \
  -DZEPRA_TESTS_THREADED_ONLY=ON
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build/tsan --output-on-failure -j "$jobs" -R Threaded --no-tests=ignore

echo "== Fuzzing (a short run of each target; scripts/fuzz.sh runs longer)"
FUZZ_RUNS=20000 FUZZ_SECONDS=30 FUZZ_BUILD_JOBS="$jobs" scripts/fuzz.sh

echo "== Windows (mingw-w64; the tests and the whole flow under Wine)"
JOBS="$jobs" scripts/test-windows.sh build/ci
