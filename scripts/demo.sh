#!/usr/bin/env bash
# Runs ZEPRAUploaderCLI end to end on this machine: installs what it needs,
# builds, starts the local platform stand-in (an HTTPS download origin with a
# certificate authority of its own, serving the stand-in updater package that
# the build signed with its development key), and runs the command from a
# fresh install directory with a demo game and source directory. Shows the
# whole flow and the exit code, then stops the stand-in.
#
#   scripts/demo.sh [extra ZEPRAUploaderCLI options...]
#
# Environment: DEMO_PORT (default 18443) is the stand-in's port; DEMO_STATUSES
# (e.g. "503,200") sets its answers to the package requests; DEMO_TOKEN_LIFETIME
# (seconds, default 90) the lifetime of the access tokens its sign-in service
# issues to the demo account (demo@example.com / demo-password); the
# ZEPRA_STAND_IN_* variables of src/apps/stand_in/ steer the stand-in updater
# and engine.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/install-deps.sh
build="$root/build/demo"
cmake -S . -B "$build" -G Ninja -DZEPRA_WERROR=ON -DZEPRA_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target ZEPRAUploaderCLI zepra_local_platform zepra_updater_package

demo=$(mktemp -d "${TMPDIR:-/tmp}/zepra-demo.XXXXXX")
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT

echo "== demo directory: $demo"
install="$demo/install"
mkdir -p "$install" "$demo/MyGame/build"
cp "$build/src/apps/ZEPRAUploaderCLI" "$install/"
# The download module the command loads to fetch the updater (POSIX builds).
for module in "$build"/src/apps/*zepra_updater_fetch*; do
  [[ -f $module ]] && cp "$module" "$install/"
done
echo "demo asset" > "$demo/MyGame/build/asset.dat"

# The deployment settings of the local stand-in, beside the command (where the
# command looks first when ZEPRA_DEPLOYMENT_SETTINGS is not set). The stand-in
# writes the CA it made and the updater signing key into local-platform/.
port=${DEMO_PORT:-18443}
sed "s/127.0.0.1:18443/127.0.0.1:$port/g" config/deployment.local.json > "$install/deployment.json"

echo "== starting the local platform stand-in on port $port"
"$build/src/apps/zepra_local_platform" \
  --package "$build/updater-package/ZEPRAUpdater.zip" \
  --public-key "$build/updater-package/updater-signing-public.pem" \
  --output-dir "$install/local-platform" --port "$port" --port-file "$demo/port" \
  --statuses "${DEMO_STATUSES:-200}" --request-log "$demo/requests.log" \
  --deployment-settings "$install/deployment.json" \
  --token-lifetime "${DEMO_TOKEN_LIFETIME:-90}" &
server_pid=$!
for _ in $(seq 400); do [ -s "$demo/port" ] && break; sleep 0.05; done
[ -s "$demo/port" ] || { echo "demo: the local platform stand-in did not start"; exit 1; }

echo "== running ZEPRAUploaderCLI from $install"
set +e
env -u LOCALAPPDATA -u ZEPRA_DEPLOYMENT_SETTINGS \
  "$install/ZEPRAUploaderCLI" -g DEMO_GAME -s "$demo/MyGame/build" -d "Demo build" \
  -id demo@example.com -pw demo-password "$@"
code=$?
set -e
echo "== ZEPRAUploaderCLI exit code: $code"
echo "== requests served by the stand-in:"
cat "$demo/requests.log" 2>/dev/null || echo "(none)"
echo "== files left in the install directory:"
(cd "$install" && find . -maxdepth 3 -not -path . | sort)
exit "$code"
