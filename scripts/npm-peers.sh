#!/usr/bin/env bash
# Installs the Node signers that the upload signature tests compare with (ali-oss, cos-nodejs-sdk-v5, azurite) into
# <build>/npm-peers by package name. Does nothing where npm is absent; idempotent.
set -eu
dir="${1:-build}/npm-peers"
command -v npm >/dev/null 2>&1 || { echo "npm-peers: npm not present, skipped"; exit 0; }
mkdir -p "$dir"
# Tests running in parallel share the folder: one installs, the others wait.
exec 9>"$dir/.lock"
flock 9
need=()
for p in ali-oss azurite cos-nodejs-sdk-v5; do
  [ -d "$dir/node_modules/$p" ] || need+=("$p")
done
[ ${#need[@]} -eq 0 ] && exit 0
npm install --silent --no-audit --no-fund --prefix "$dir" "${need[@]}"
