#!/usr/bin/env bash
# Writes the Windows release of ZEPRA Uploader CLI into a folder (default
# dist/):
#   ZEPRAUploaderCLI-<version>-win64.zip   what a Windows user unpacks: the
#       command ZEPRAUploaderCLI.exe (every library linked in), the example run
#       settings file and the deployment settings template, in one folder
#       ZEPRAUploaderCLI-<version>-win64/.
#   ZEPRAUpdater.zip                       the updater package for the CDN
#       (/tools/UploadTool/ZEPRAUpdater.zip): the updater and the upload engine
#       ZEPRAUploaderCLICore.exe, each with its Ed25519 signature.
#   updater-signing-public.pem             the public key of those signatures.
#   ZEPRAUploaderCLI-<version>-win64-symbols.zip  the unstripped programs, for
#       x86_64-w64-mingw32-addr2line on the addresses of a Windows stack trace.
#
#   scripts/package-windows.sh [--out DIR] [--signing-key KEY.pem] [--updater ZEPRAUpdater.exe]
#
# --signing-key is the deployment's Ed25519 private key (PEM); without it the
# package is signed with the build tree's development key, which only the local
# stand-ins trust. --updater is the platform's updater program; without it the
# package carries this repository's stand-in updater. The programs are built
# in build/win-release (RelWithDebInfo, no tests) against the dependency prefix
# of scripts/build-windows-deps.sh; the shipped ones are stripped.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=dist
signing_key=""
updater=""
while [ $# -gt 0 ]; do
  case $1 in
    --out) out=$2; shift 2 ;;
    --signing-key) signing_key=$(cd "$(dirname "$2")" && pwd)/$(basename "$2"); shift 2 ;;
    --updater) updater=$(cd "$(dirname "$2")" && pwd)/$(basename "$2"); shift 2 ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "package-windows: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
done
host=x86_64-w64-mingw32
version=$(sed -n 's/^project(ZEPRAUploader VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "package-windows: no project version in CMakeLists.txt" >&2; exit 1; }

prefix=$(scripts/build-windows-deps.sh | tail -n 1)
build=$root/build/win-release
cmake -S . -B "$build" -G Ninja -DZEPRA_WERROR=ON -DZEPRA_BUILD_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DZEPRA_WINDOWS_DEPS_PREFIX="$prefix" >/dev/null
cmake --build "$build" -j "$(nproc)" --target ZEPRAUploaderCLI ZEPRAUploaderCLICore \
  zepra_stand_in_updater
apps=$build/src/apps

mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/zepra-package.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The programs as shipped: stripped of their debug information.
strip_to() { $host-strip --strip-debug -o "$2" "$1"; }
mkdir -p "$work/programs"
strip_to "$apps/ZEPRAUploaderCLI.exe" "$work/programs/ZEPRAUploaderCLI.exe"
strip_to "$apps/ZEPRAUploaderCLICore.exe" "$work/programs/ZEPRAUploaderCLICore.exe"
if [ -n "$updater" ]; then
  cp "$updater" "$work/programs/ZEPRAUpdater.exe"
else
  strip_to "$apps/zepra_stand_in_updater.exe" "$work/programs/ZEPRAUpdater.exe"
fi
# Only system DLLs may be imported: everything else is linked in.
for exe in "$work"/programs/ZEPRAUploaderCLI*.exe; do
  if $host-objdump -p "$exe" | grep 'DLL Name:' | grep -viqE \
    'DLL Name: (kernel32|user32|advapi32|shell32|ws2_32|crypt32|version|bcrypt|msvcrt|ole32|secur32|wldap32|normaliz|iphlpapi|api-ms-win-[a-z0-9-]+)\.dll'; then
    echo "package-windows: $(basename "$exe") imports a DLL that Windows does not ship:" >&2
    $host-objdump -p "$exe" | grep 'DLL Name:' >&2
    exit 1
  fi
done

# The updater package, assembled and signed as the build assembles its own.
key=$signing_key
if [ -z "$key" ]; then
  key=$build/updater-package/dev-key/updater-signing.key
  if [ ! -e "$key" ]; then
    mkdir -p "$(dirname "$key")"
    (umask 077 && openssl genpkey -algorithm ed25519 -out "$key")
  fi
fi
cmake -DOPENSSL="$(command -v openssl)" -DOUT_DIR="$work/cdn" \
  -DUPDATER="$work/programs/ZEPRAUpdater.exe" -DENGINE="$work/programs/ZEPRAUploaderCLICore.exe" \
  -DSIGNING_KEY="$key" -P cmake/PackageUpdater.cmake
cp "$work/cdn/ZEPRAUpdater.zip" "$work/cdn/updater-signing-public.pem" "$out/"
[ -n "$signing_key" ] || echo "package-windows: signed with the development key of $build (local stand-ins only)"

# What the user unpacks.
name=ZEPRAUploaderCLI-$version-win64
mkdir -p "$work/$name"
cp "$work/programs/ZEPRAUploaderCLI.exe" "$work/$name/"
cp src/apps/uploader_run_config_example.yaml "$work/$name/"
cp config/deployment.template.json "$work/$name/"
rm -f "$out/$name.zip" "$out/$name-symbols.zip"
(cd "$work" && cmake -E tar cf "$out/$name.zip" --format=zip "$name")

mkdir -p "$work/symbols/$name-symbols"
cp "$apps/ZEPRAUploaderCLI.exe" "$apps/ZEPRAUploaderCLICore.exe" "$work/symbols/$name-symbols/"
(cd "$work/symbols" && cmake -E tar cf "$out/$name-symbols.zip" --format=zip "$name-symbols")

for f in "$name.zip" ZEPRAUpdater.zip "$name-symbols.zip"; do
  echo "package-windows: $out/$f ($(du -k "$out/$f" | cut -f1) KiB)"
done
