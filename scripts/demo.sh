#!/usr/bin/env bash
# Runs ZEPRAUploaderCLI end to end on this machine: installs what it needs,
# builds, starts the local platform stand-in (an HTTPS origin with a
# certificate authority of its own: the download CDN serving the stand-in
# updater package that the build signed with its development key, sign-in,
# studio) and the local S3 object storage (a throw-away one-node Ceph cluster
# with its S3 gateway, scripts/ceph-storage.sh, which checks every request's
# Signature V4 itself), and runs the command from a fresh install
# directory with a demo game. The updater installs the upload engine, which
# uploads the demo build into the storage. The demo then lists the stored
# objects with boto3, prints the studio link and stops both servers.
#
#   scripts/demo.sh [--windows] [extra ZEPRAUploaderCLI options...]
#
# --windows runs the Windows programs instead (ZEPRAUploaderCLI.exe, the
# Windows updater package with its signed ZEPRAUploaderCLICore.exe), cross-built
# with mingw-w64 against the dependency prefix of scripts/build-windows-deps.sh,
# under Wine (scripts/wine-run.sh), from an install folder whose name holds
# Korean letters and a space, with LOCALAPPDATA in a folder of the demo; the
# servers stay Linux programs on loopback.
#
# Environment: DEMO_PORT (default 18443) is the stand-in's port, DEMO_S3_PORT
# (default 18444) the storage's; DEMO_STATUSES
# (e.g. "503,200") sets its answers to the package requests; DEMO_TOKEN_LIFETIME
# (seconds, default 90) the lifetime of the access tokens its sign-in service
# issues to the demo account (demo@example.com / demo-password); the
# ZEPRA_STAND_IN_* variables of src/apps/stand_in/ steer the stand-in updater
# and engine.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

windows=0
if [ "${1:-}" = --windows ]; then
  windows=1
  shift
fi

scripts/install-deps.sh
build="$root/build/demo"
cmake -S . -B "$build" -G Ninja -DZEPRA_WERROR=ON -DZEPRA_BUILD_BENCH=OFF >/dev/null
if [ $windows = 1 ]; then
  # The servers only; the programs the demo runs are the Windows ones.
  cmake --build "$build" -j "$(nproc)" --target zepra_local_platform
  win_build="$root/build/demo-win"
  prefix=$(scripts/build-windows-deps.sh | tail -n 1)
  cmake -S . -B "$win_build" -G Ninja -DZEPRA_WERROR=ON -DZEPRA_BUILD_TESTS=OFF \
    -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DZEPRA_WINDOWS_DEPS_PREFIX="$prefix" >/dev/null
  cmake --build "$win_build" -j "$(nproc)" --target ZEPRAUploaderCLI zepra_updater_package
  package_dir="$win_build/updater-package"
  cli="$win_build/src/apps/ZEPRAUploaderCLI.exe"
else
  cmake --build "$build" -j "$(nproc)" --target ZEPRAUploaderCLI zepra_local_platform zepra_updater_package
  package_dir="$build/updater-package"
  cli="$build/src/apps/ZEPRAUploaderCLI"
fi

demo=$(mktemp -d "${TMPDIR:-/tmp}/zepra-demo.XXXXXX")
server_pid=""
storage_started=""
cleanup() {
  if [ $windows = 1 ] && [ -d "$demo/wineprefix" ]; then
    # The demo's own Wine prefix: end its processes instead of waiting for them.
    WINEPREFIX="$demo/wineprefix" "$(command -v wineserver64 || command -v wineserver ||
      echo /usr/lib/wine/wineserver64)" -k 2>/dev/null || true
  fi
  if [ -n "$storage_started" ]; then
    scripts/ceph-storage.sh stop --dir "$demo/storage" || true
  fi
  for pid in $server_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
trap cleanup EXIT

echo "== demo directory: $demo"
if [ $windows = 1 ]; then
  install="$demo/업로드 도구"
else
  install="$demo/install"
fi
mkdir -p "$install" "$demo/MyGame/build/Content/Maps" "$demo/MyGame/build/Binaries"
cp "$cli" "$install/"
# The download module the command loads to fetch the updater (POSIX builds).
for module in "$build"/src/apps/*zepra_updater_fetch*; do
  [[ $windows = 0 && -f $module ]] && cp "$module" "$install/"
done
echo "demo asset" > "$demo/MyGame/build/asset.dat"
echo "[Game] title=Demo" > "$demo/MyGame/build/Game.ini"
head -c 3000000 /dev/urandom > "$demo/MyGame/build/Content/Maps/level01.pak"
head -c 40000000 /dev/urandom > "$demo/MyGame/build/Content/world.pak"
cp "$cli" "$demo/MyGame/build/Binaries/DemoGame.exe"
if [ $windows = 1 ]; then
  echo "맵 데이터" > "$demo/MyGame/build/Content/Maps/시작 마을.dat"
fi

# The deployment settings of the local stand-in, beside the command (where the
# command looks first when ZEPRA_DEPLOYMENT_SETTINGS is not set). The stand-in
# writes the CA it made and the updater signing key into local-platform/.
port=${DEMO_PORT:-18443}
s3_port=${DEMO_S3_PORT:-18444}
sed "s/127.0.0.1:18443/127.0.0.1:$port/g; s/127.0.0.1:18444/127.0.0.1:$s3_port/g" \
  config/deployment.local.json > "$install/deployment.json"
# The storage credentials that register hands out, and that the storage's
# gateway checks signatures with (a local demo secret, no real account's).
(umask 077 && cat > "$demo/storage.json") <<JSON
{"bucket_name": "zepra-demo-builds", "access_key": "AKIDZEPRADEMO0000001",
 "secret_key": "demo-storage-secret-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')",
 "region_name": "ap-northeast-2"}
JSON

echo "== starting the local platform stand-in on port $port"
"$build/src/apps/zepra_local_platform" \
  --package "$package_dir/ZEPRAUpdater.zip" \
  --public-key "$package_dir/updater-signing-public.pem" \
  --output-dir "$install/local-platform" --port "$port" --port-file "$demo/port" \
  --statuses "${DEMO_STATUSES:-200}" --request-log "$demo/requests.log" \
  --deployment-settings "$install/deployment.json" \
  --storage-credentials "$demo/storage.json" \
  --token-lifetime "${DEMO_TOKEN_LIFETIME:-90}" &
server_pid=$!
for _ in $(seq 400); do [ -s "$demo/port" ] && break; sleep 0.05; done
[ -s "$demo/port" ] || { echo "demo: the local platform stand-in did not start"; exit 1; }

echo "== starting the local S3 object storage (Ceph) on port $s3_port"
# It serves with the stand-in's certificate, which the deployment trusts, and
# stops with this script also when the script is killed.
# Copied to a folder of ASCII letters: Ceph's configuration takes no other.
mkdir -p "$demo/storage-tls"
cp "$install/local-platform/tls/server.pem" "$install/local-platform/tls/server.key" \
  "$install/local-platform/ca.pem" "$demo/storage-tls/"
storage_started=1
scripts/ceph-storage.sh start --dir "$demo/storage" --port "$s3_port" \
  --cert "$demo/storage-tls/server.pem" --key "$demo/storage-tls/server.key" \
  --ca "$demo/storage-tls/ca.pem" --credentials "$demo/storage.json" \
  --info "$demo/storage-info.json" --stop-with $$

set +e
if [ $windows = 1 ]; then
  echo "== running ZEPRAUploaderCLI.exe under Wine from $install"
  # Wine's drive Z: is the root of this machine's file system; Wine sets
  # LOCALAPPDATA from the profile of its prefix.
  local_app_data="$demo/wineprefix/drive_c/users/$(id -un)/AppData/Local"
  env -u ZEPRA_DEPLOYMENT_SETTINGS WINEPREFIX="$demo/wineprefix" ZEPRA_PASSWORD=demo-password \
    scripts/wine-run.sh "$install/ZEPRAUploaderCLI.exe" -g demo-game \
    -s "Z:$demo/MyGame/build" -d "Demo build" -id demo@example.com "$@"
  code=$?
  engine_logs="$local_app_data/ZEPRAUploaderCLICore/log/demo-game"
else
  echo "== running ZEPRAUploaderCLI from $install"
  env -u LOCALAPPDATA -u ZEPRA_DEPLOYMENT_SETTINGS \
    "$install/ZEPRAUploaderCLI" -g demo-game -s "$demo/MyGame/build" -d "Demo build" \
    -id demo@example.com -pw demo-password "$@"
  code=$?
  engine_logs="$install/ZEPRAUploaderCLICore/log/demo-game"
fi
set -e
echo "== ZEPRAUploaderCLI exit code: $code"
echo "== requests served by the stand-in:"
cat "$demo/requests.log" 2>/dev/null || echo "(none)"
echo "== objects in the storage (listed and downloaded with boto3):"
/usr/bin/python3 src/apps/stand_in/object_storage/check_objects.py \
  --endpoint "https://127.0.0.1:$s3_port" --ca "$demo/storage-tls/ca.pem" \
  --credentials "$demo/storage.json" || true
echo "== studio link of the new build:"
grep -aho "Studio link: .*" "$engine_logs"/*.log 2>/dev/null | tr -d '\r' | tail -1 ||
  echo "(none: the upload did not finish)"
echo "== files left in the install directory:"
(cd "$install" && find . -maxdepth 3 -not -path . -not -path './wineprefix*' | sort)
if [ $windows = 1 ]; then
  echo "== logs and the upload store under LOCALAPPDATA ($local_app_data):"
  (cd "$local_app_data" && find ZEPRAUploaderCLI* -maxdepth 3 | sort)
fi
exit "$code"
