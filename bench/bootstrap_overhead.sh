#!/usr/bin/env bash
# The bootstrap command's own cost, measured side by side in one run:
#
#  - ZEPRAUploaderCLI with the updater present, where the updater and the
#    engine are tiny programs that end at once (the updater signed with the
#    build's development key like the real one), so that nothing hides the
#    command's own work;
#  - the floor: a launcher that starts the same two programs directly;
#  - the interpreted bootstrap of the same shape (Python with json, yaml,
#    logging and urllib, the same settings, the same two programs);
#  - which shared objects the command had mapped when it started the engine
#    (libcurl and libarchive belong to the download path only);
#  - logging with a flush per record: our file output, spdlog with
#    flush_on(trace), Python's logging.FileHandler.
#
#   bench/bootstrap_overhead.sh [build directory] [other build directory]
#
# (default: build). With a second build directory, that build's command is
# set up the same way and timed in the same run, beside this one (a build of
# another revision, for a before-and-after figure).
#
# Uses hyperfine and /usr/bin/python3 with python3-yaml. The machine should be
# quiet: the figures of interest are the ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
other=${2:-}
python=/usr/bin/python3
prepare_build() {
  cmake --build "$1" --target ZEPRAUploaderCLI zepra_updater_package bench_tiny_updater \
    bench_tiny_engine bench_run_two bench_logging >/dev/null
  # The lazily loaded download module, when the build has one.
  if cmake --build "$1" --target help | grep -q '^zepra_updater_fetch:'; then
    cmake --build "$1" --target zepra_updater_fetch >/dev/null
  fi
}
prepare_build "$build"
[[ -n $other ]] && prepare_build "$other"

work=$(mktemp -d "${TMPDIR:-/tmp}/zepra-bench-bootstrap.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/game"
# sign_program BUILD PROGRAM: PROGRAM.sig, the signature of the program's
# signed statement (its name and SHA-256; src/uploader/util/updater/
# updater_signature.hpp) with BUILD's development key.
sign_program() {
  local statement
  statement=$(mktemp "$work/statement.XXXXXX")
  printf 'ZEPRA signed file 1\nname: %s\nsha256: %s\n' "$(basename "$2")" \
    "$(sha256sum "$2" | cut -d' ' -f1)" >"$statement"
  openssl pkeyutl -sign -rawin -inkey "$1/updater-package/dev-key/updater-signing.key" \
    -in "$statement" -out "$2.sig"
  rm -f "$statement"
}
# install_command BUILD FOLDER: the command of BUILD with the tiny updater and
# engine beside it, both signed with the build's development key, as the real
# ones are with theirs, and deployment settings whose origins are never asked
# (the updater is present).
install_command() {
  local from=$1 to=$2
  mkdir -p "$to/ZEPRAUpdater" "$to/ZEPRAUploaderCLICore" "$to/local-platform"
  cp "$from/src/apps/ZEPRAUploaderCLI" "$to/"
  for module in "$from"/src/apps/*zepra_updater_fetch*; do
    [[ -f $module ]] && cp "$module" "$to/"
  done
  cp "$build/bench/bench_tiny_updater" "$to/ZEPRAUpdater/ZEPRAUpdater.exe"
  cp "$build/bench/bench_tiny_engine" "$to/ZEPRAUploaderCLICore/ZEPRAUploaderCLICore.exe"
  for program in "$to/ZEPRAUpdater/ZEPRAUpdater.exe" \
    "$to/ZEPRAUploaderCLICore/ZEPRAUploaderCLICore.exe"; do
    sign_program "$from" "$program"
  done
  openssl pkey -pubin -in "$from/updater-package/updater-signing-public.pem" -outform DER |
    tail -c 32 | base64 >"$to/local-platform/updater-signing.pub"
  touch "$to/local-platform/ca.pem"
  cp config/deployment.local.json "$to/deployment.json"
}
install="$work/install"
install_command "$build" "$install"
updater="$install/ZEPRAUpdater/ZEPRAUpdater.exe"
engine="$install/ZEPRAUploaderCLICore/ZEPRAUploaderCLICore.exe"
unset ZEPRA_DEPLOYMENT_SETTINGS LOCALAPPDATA ZEPRA_DEV_RUN
cat >"$work/run.yaml" <<YAML
build_info:
  env: LIVE
  game_id: "BENCH"
  source: "$work/game"
  description: "bench"
credential:
  user_id: "bench@example.com"
  password: "bench-password"
display_setting:
  hide_logs: true
YAML

# The same installation with an updater of a real updater's size (7 MB: the
# tiny program padded), which shows the cost of checking its signature.
large="$work/large"
cp -a "$install" "$large"
head -c $((7 << 20)) /dev/zero >>"$large/ZEPRAUpdater/ZEPRAUpdater.exe"
sign_program "$build" "$large/ZEPRAUpdater/ZEPRAUpdater.exe"

engine_args=(-e LIVE -g BENCH -s "$work/game" -d bench -id bench@example.com -pw bench-password -rc 3)
cli=$(printf '%q ' "$install/ZEPRAUploaderCLI" -c "$work/run.yaml")
cli_large=$(printf '%q ' "$large/ZEPRAUploaderCLI" -c "$work/run.yaml")
direct=$(printf '%q ' "$build/bench/bench_run_two" "$updater" LIVE 65104 \
  "$install/ZEPRAUploaderCLICore" -cl -- "$engine" "${engine_args[@]}")
interpreted=$(printf '%q ' "$python" bench/bootstrap/interpreted_bootstrap.py "$install" \
  "$work/run.yaml")

variants=(-n "ZEPRAUploaderCLI" "$cli" -n "ZEPRAUploaderCLI, 7 MB updater" "$cli_large")
if [[ -n $other ]]; then
  install_command "$other" "$work/other"
  cli_other=$(printf '%q ' "$work/other/ZEPRAUploaderCLI" -c "$work/run.yaml")
  variants+=(-n "ZEPRAUploaderCLI of $other" "$cli_other")
fi

# Every variant must work before it is timed.
for command in "$cli" "$cli_large" "$direct" "$interpreted" ${cli_other:+"$cli_other"}; do
  if ! eval "$command" >/dev/null; then
    echo "failed: $command" >&2
    exit 1
  fi
done

hyperfine --warmup 10 --min-runs 100 -N --export-json "$work/result.json" \
  "${variants[@]}" \
  -n "the two programs started directly" "$direct" \
  -n "interpreted bootstrap" "$interpreted"
"$python" - "$work/result.json" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
cli = r["ZEPRAUploaderCLI"]["median"]
direct = r["the two programs started directly"]["median"]
interp = r["interpreted bootstrap"]["median"]
large = r["ZEPRAUploaderCLI, 7 MB updater"]["median"]
print(f"medians: command {cli*1000:.2f} ms (7 MB updater {large*1000:.2f} ms), "
      f"direct starts {direct*1000:.2f} ms, interpreted {interp*1000:.2f} ms")
print(f"command / direct starts: {cli/direct:.2f}x (goal <= 5x)")
print(f"interpreted / command:   {interp/cli:.1f}x (goal >= 20x)")
for name, result in r.items():
    if name.startswith("ZEPRAUploaderCLI of "):
        print(f"{name[len('ZEPRAUploaderCLI of '):]}: {result['median']*1000:.2f} ms, "
              f"this build / that one: {cli/result['median']:.3f}x")
PY

echo
echo "== shared objects mapped by the command when it started the engine"
ZEPRA_BENCH_PARENT_MAPS="$work/maps" "$install/ZEPRAUploaderCLI" -c "$work/run.yaml" >/dev/null
awk '$6 ~ /\.so/ {print $6}' "$work/maps" | sort -u | sed 's|.*/||' | tr '\n' ' '
echo
if grep -Eq 'libcurl|libarchive' "$work/maps"; then
  echo "libcurl or libarchive IS mapped on the common path"
else
  echo "libcurl and libarchive are not mapped"
fi

echo
echo "== logging, one flush per record"
"$build/bench/bench_logging" --benchmark_filter='Zepra|Spdlog' --benchmark_format=json \
  --benchmark_min_time=0.5 2>/dev/null >"$work/logging.json"
"$python" bench/bootstrap/python_logging.py "$work/python.log" 200000 >"$work/python.txt"
"$python" - "$work/logging.json" "$work/python.txt" <<'PY'
import json, re, sys
rates = {b["name"]: b["items_per_second"] for b in json.load(open(sys.argv[1]))["benchmarks"]}
line = open(sys.argv[2]).read().strip()
python_rate = float(re.search(r"([0-9.]+) records/s", line).group(1))
for name, rate in rates.items():
    print(f"{name}: {rate:,.0f} records/s, {1e9/rate:.0f} ns per record")
print(line)
flushed = rates.get("BM_ZepraFileDefaultFormat")
if flushed:
    print(f"ours flushed / python logging: {flushed/python_rate:.1f}x (goal >= 10x)")
anchor = rates.get("BM_SpdlogFlushOnTrace")
if flushed and anchor:
    print(f"ours flushed / spdlog flush_on(trace): {flushed/anchor:.2f}x")
PY
