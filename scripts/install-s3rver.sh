#!/usr/bin/env bash
# Installs s3rver, a local S3-compatible server the object store tests run
# against, into a cache directory with npm (Debian's nodejs and npm), and
# prints the path of its program. Nothing happens when it is there already.
# No lock file is written: the tests pin the version below.
set -euo pipefail

S3RVER_VERSION=3.7.1
cache=${ZUN_TEST_CACHE:-/var/cache/zun-e2e}
dir=$cache/npm/s3rver-$S3RVER_VERSION
program=$dir/node_modules/.bin/s3rver

if [ ! -x "$program" ]; then
  if ! mkdir -p "$dir" 2>/dev/null; then
    sudo mkdir -p "$dir"
    sudo chown -R "$(id -u):$(id -g)" "$cache/npm"
  fi
  npm install --prefix "$dir" --no-package-lock --no-save --no-audit --no-fund --loglevel=error \
    "s3rver@$S3RVER_VERSION" >&2
fi
"$program" --version >/dev/null
printf '%s\n' "$program"
