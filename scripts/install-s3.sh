#!/usr/bin/env bash
# Installs the S3-compatible server of the tests and the demo (npm s3rver,
# pinned with its whole dependency tree by package-lock.json) into
# build/object-storage/ (or $ZEPRA_S3RVER_PREFIX), where the tests and
# scripts/demo.sh find it. Idempotent: it runs npm only when the lock file
# changed since the last install.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=src/apps/stand_in/object_storage
prefix=${ZEPRA_S3RVER_PREFIX:-build/object-storage}

mkdir -p "$prefix"
if [ -f "$prefix/node_modules/s3rver/package.json" ] &&
   cmp -s "$source_dir/package-lock.json" "$prefix/package-lock.json"; then
  echo "install-s3: s3rver present"
  exit 0
fi
cp "$source_dir/package.json" "$source_dir/package-lock.json" "$prefix/"
(cd "$prefix" && npm ci --no-audit --no-fund --loglevel=error)
echo "install-s3: installed s3rver $(node -p "require('./$prefix/node_modules/s3rver/package.json').version")"
