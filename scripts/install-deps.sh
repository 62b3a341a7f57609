#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking need,
# and what scripts/build-windows-deps.sh needs to cross-build the Windows
# dependencies (libz-mingw-w64-dev, dpkg-dev for apt-get source, tcl for the
# SQLite amalgamation).
# Idempotent: it asks apt only when a package is missing, and refreshes the
# package lists once in that case.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  clang-format
  libssl-dev openssl
  libcurl4-openssl-dev curl
  nlohmann-json3-dev
  libyaml-cpp-dev
  libarchive-dev libarchive-tools zlib1g-dev
  libuchardet-dev
  libsqlite3-dev
  libboost-stacktrace-dev
  libgtest-dev libgmock-dev
  libcpp-httplib-dev
  libbenchmark-dev libspdlog-dev hyperfine
  zip unzip util-linux
  g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64
  libz-mingw-w64-dev dpkg-dev tcl
  clang-14 libclang-rt-14-dev
  wine64
  python3-botocore python3-boto3 awscli rclone
  python3-jsonschema
  ceph-mon ceph-osd radosgw ceph-common
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
