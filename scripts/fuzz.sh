#!/usr/bin/env bash
# Fuzzes the targets of fuzz/ with libFuzzer under ASan+UBSan (clang-14).
#
#   scripts/fuzz.sh [TARGET...]          every target, or the ones named
#   FUZZ_SECONDS=3600 scripts/fuzz.sh    time per target (default 300 s)
#   FUZZ_RUNS=20000 scripts/fuzz.sh      a fixed number of runs from a fixed
#                                        seed instead (repeatable; FUZZ_SECONDS
#                                        still bounds the time)
#
# Inputs that find new paths go to build/fuzz/found/<target>/ (the corpus in
# fuzz/corpus/ is only read); a finding stops the run with its input in
# build/fuzz/artifacts/. Minimise it with
#   build/fuzz/fuzz/fuzz_<target> -minimize_crash=1 -runs=100000 <input>
# mend the fault, and keep the minimised input in fuzz/corpus/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-300}
jobs=${FUZZ_BUILD_JOBS:-$(nproc)}
build=build/fuzz

CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DZEPRA_BUILD_FUZZ=ON \
  -DZEPRA_BUILD_TESTS=OFF -DZEPRA_BUILD_BENCH=OFF -DZEPRA_WERROR=ON >/dev/null
cmake --build "$build" -j "$jobs" --target zepra_fuzzers

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for source in fuzz/targets/*.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi

limits=(-max_total_time="$seconds")
if [ -n "${FUZZ_RUNS:-}" ]; then limits+=(-runs="$FUZZ_RUNS" -seed=1); fi

mkdir -p "$build/artifacts" "$build/logs"
for target in "${targets[@]}"; do
  mkdir -p "$build/found/$target"
  log="$build/logs/$target.log"
  if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
      UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "$build/fuzz/fuzz_$target" "${limits[@]}" -timeout=5 -rss_limit_mb=1024 \
      -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" \
      "$build/found/$target" "fuzz/corpus/$target" >"$log" 2>&1; then
    tail -n 80 "$log" >&2
    echo "fuzz_$target found a fault; the input is in $build/artifacts/ (log: $log)" >&2
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  echo "fuzz_$target: ${runs:-?} runs; $(ls "$build/found/$target" | wc -l) inputs kept in $build/found/$target"
done
