#!/usr/bin/env bash
# Runs ZEPRAUploaderCLI end to end on this machine: installs what it needs,
# builds, makes a local CA and server certificate, starts the local platform
# stand-in (an HTTPS download origin serving the stand-in updater package
# that the build signed with its development key), and runs the command from
# a fresh install directory with a demo game and source directory. Shows the
# whole flow and the exit code, then stops the stand-in.
#
#   scripts/demo.sh [extra ZEPRAUploaderCLI options...]
#
# Environment: DEMO_STATUSES (e.g. "503,200") sets the stand-in's answers to
# the package requests; the ZEPRA_STAND_IN_* variables of src/apps/stand_in/
# steer the stand-in updater and engine.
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
tls="$demo/tls"
mkdir -p "$tls"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
  -keyout "$tls/ca.key" -out "$tls/ca.pem" -subj "/CN=ZEPRA local CA" \
  -addext basicConstraints=critical,CA:TRUE 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout "$tls/server.key" -out "$tls/server.csr" -subj "/CN=127.0.0.1" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' > "$tls/server.ext"
openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -CAcreateserial \
  -out "$tls/server.pem" -days 1 -extfile "$tls/server.ext" 2>/dev/null

echo "== starting the local platform stand-in"
"$build/src/apps/zepra_local_platform" --cert "$tls/server.pem" --key "$tls/server.key" \
  --package "$build/updater-package/ZEPRAUpdater.zip" --statuses "${DEMO_STATUSES:-200}" \
  --port-file "$demo/port" --request-log "$demo/requests.log" &
server_pid=$!
for _ in $(seq 200); do [ -s "$demo/port" ] && break; sleep 0.05; done
port=$(cat "$demo/port")
origin="https://127.0.0.1:$port"

# Deployment settings for the local stand-in: every environment's download
# origin is the stand-in, the CA is the one made above, the updater signing
# key is the build's development key.
python3 - "$demo/deployment.json" "$origin" "$tls/ca.pem" \
  "$build/updater-package/updater-signing-public.pem" <<'PY'
import json, sys
out, origin, ca, key = sys.argv[1:]
json.dump({"cdn_origin": origin, "ca_bundle": ca, "updater_public_key": open(key).read()},
          open(out, "w"), indent=4)
PY

install="$demo/install"
mkdir -p "$install" "$demo/MyGame/build"
cp "$build/src/apps/ZEPRAUploaderCLI" "$install/"
echo "demo asset" > "$demo/MyGame/build/asset.dat"

echo "== running ZEPRAUploaderCLI from $install"
set +e
env -u LOCALAPPDATA ZEPRA_DEPLOYMENT_SETTINGS="$demo/deployment.json" \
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
