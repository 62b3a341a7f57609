#!/usr/bin/env bash
# The bootstrap command's own overhead: ZEPRAUploaderCLI with the updater
# present and the stand-ins ending at once (the updater reports "current",
# the engine succeeds), against starting the two stand-ins directly one after
# the other. Uses hyperfine; the figure of interest is the ratio of the means.
#
#   bench/bootstrap_overhead.sh [build directory]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake --build "$build" --target ZEPRAUploaderCLI zepra_updater_package >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/zepra-bench-bootstrap.XXXXXX")
trap 'rm -rf "$work"' EXIT
install="$work/install"
mkdir -p "$install" "$work/game"
cp "$build/src/apps/ZEPRAUploaderCLI" "$install/"
(cd "$install" && unzip -q "$OLDPWD/$build/updater-package/ZEPRAUpdater.zip")
mkdir -p "$install/ZEPRAUploaderCLICore"
cp "$install/ZEPRAUpdater/payload/ZEPRAUploaderCLICore.exe"* "$install/ZEPRAUploaderCLICore/"
# Deployment settings beside the command: origins that are never asked (the
# updater is present), the build's development key.
mkdir -p "$install/local-platform"
openssl pkey -pubin -in "$build/updater-package/updater-signing-public.pem" -outform DER |
  tail -c 32 | base64 > "$install/local-platform/updater-signing.pub"
touch "$install/local-platform/ca.pem"
cp config/deployment.local.json "$install/deployment.json"
unset ZEPRA_DEPLOYMENT_SETTINGS
unset LOCALAPPDATA

args=(-g BENCH -s "$work/game" -d bench -id bench@example.com -pw bench-password -hl)
engine_args=(-e LIVE -g BENCH -s "$work/game" -d bench -id bench@example.com -pw bench-password -rc 3 -hl)
printf '%q ' "$install/ZEPRAUpdater/ZEPRAUpdater.exe" LIVE 65104 "$install/ZEPRAUploaderCLICore" -cl > "$work/direct.sh"
printf '>/dev/null; ' >> "$work/direct.sh"
printf '%q ' "$install/ZEPRAUploaderCLICore/ZEPRAUploaderCLICore.exe" "${engine_args[@]}" >> "$work/direct.sh"
printf '>/dev/null\n' >> "$work/direct.sh"

hyperfine --warmup 5 --min-runs 40 -N --export-json "$work/result.json" \
  -n "ZEPRAUploaderCLI" "$(printf '%q ' "$install/ZEPRAUploaderCLI" "${args[@]}")" \
  -n "stand-ins started directly" "sh $work/direct.sh"
python3 - "$work/result.json" <<'PY'
import json, sys
r = {x["command"]: x["mean"] for x in json.load(open(sys.argv[1]))["results"]}
cli, direct = r["ZEPRAUploaderCLI"], r["stand-ins started directly"]
print(f"bootstrap overhead: {cli*1000:.1f} ms against {direct*1000:.1f} ms, ratio {cli/direct:.2f}x")
PY
