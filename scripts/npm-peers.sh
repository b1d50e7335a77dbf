#!/usr/bin/env bash
# Installs the Node peers that tests compare with into <build>/npm-peers: the upload signers (ali-oss,
# cos-nodejs-sdk-v5, azurite) and the independent EZSP host (zigbee-herdsman, pinned to the last 0.x with
# its legacy `ezsp` adapter). Does nothing where npm is absent; idempotent. Each package is installed on
# its own, so one that fails does not keep the others out (the status is then non-zero).
set -eu
dir="${1:-build}/npm-peers"
command -v npm >/dev/null 2>&1 || { echo "npm-peers: npm not present, skipped"; exit 0; }
mkdir -p "$dir"
# Tests running in parallel share the folder: one installs, the others wait.
exec 9>"$dir/.lock"
flock 9
status=0
for spec in ali-oss azurite cos-nodejs-sdk-v5 zigbee-herdsman@0.57.4; do
  name="${spec%@*}"
  [ -d "$dir/node_modules/$name" ] && continue
  npm install --silent --no-audit --no-fund --prefix "$dir" "$spec" || status=1
done
exit $status
