#!/usr/bin/env bash
# Installs the Node peers that tests compare with into <build>/npm-peers by package name: the upload
# signers (ali-oss, cos-nodejs-sdk-v5, azurite) and the independent EZSP host (zigbee-herdsman,
# pinned to the last 0.x with its legacy `ezsp` adapter); idempotent.
# Usage: npm-peers.sh <build> [package...] (default: all of them). Each package is installed on its
# own, so one that fails does not keep the others out. Exits 0 when the asked packages are there,
# else 77 with one line saying why (npm absent, its registry not reachable, the install failed or
# took longer than NPM_PEERS_TIMEOUT seconds, 300 by default): their tests then skip. The registry
# is asked first with a short time-out, and an unreachable registry is remembered for 10 minutes
# (in <build>/npm-peers/.unreachable; remove it to ask again at once), so that an offline run costs
# seconds. Offline, packages that npm's cache (~/.npm) holds from an earlier install are installed from
# it, so a fresh build folder passes without the registry.
set -u
dir="${1:-build}/npm-peers"
shift || true
all=(ali-oss azurite cos-nodejs-sdk-v5 zigbee-herdsman@0.57.4)
specs=()
if [ $# -eq 0 ]; then
  specs=("${all[@]}")
else
  for want in "$@"; do
    for spec in "${all[@]}"; do
      [ "${spec%@*}" = "$want" ] && specs+=("$spec")
    done
  done
fi
command -v npm >/dev/null 2>&1 || { echo "npm-peers: npm is not installed; the tests that use ${specs[*]} are skipped"; exit 77; }
mkdir -p "$dir" || exit 77
# Tests running in parallel share the folder: one installs, the others wait.
exec 9>"$dir/.lock"
flock 9
need=()
for spec in "${specs[@]}"; do
  [ -d "$dir/node_modules/${spec%@*}" ] || need+=("$spec")
done
[ ${#need[@]} -eq 0 ] && exit 0
registry=$(npm config get registry 2>/dev/null || echo "the npm registry")
mark="$dir/.unreachable"
limit=${NPM_PEERS_TIMEOUT:-300}
# Offline, the packages can still come from npm's own cache (~/.npm), which an earlier install filled:
# a fresh build folder then gets its peers without the registry.
from_cache() {
  local spec left=()
  for spec in "${need[@]}"; do
    timeout "$limit" npm install --offline --silent --no-audit --no-fund --prefix "$dir" "$spec" \
      >>"$dir/install.log" 2>&1 || left+=("$spec")
  done
  need=("${left[@]}")
  [ ${#need[@]} -eq 0 ]
}
retry="to try the registry again now: rm $mark"
if [ -f "$mark" ] && [ "$(cat "$mark")" = "$registry" ] && [ $(($(date +%s) - $(stat -c %Y "$mark"))) -lt 600 ]; then
  from_cache && exit 0
  left=$((600 - ($(date +%s) - $(stat -c %Y "$mark"))))
  echo "npm-peers: $registry was not reachable a moment ago (asked again in $((left / 60 + 1)) min; $retry); the tests that use ${need[*]} are skipped"
  exit 77
fi
if ! timeout 15 npm ping --fetch-retries=0 --fetch-timeout=8000 >/dev/null 2>&1; then
  printf '%s' "$registry" >"$mark"
  from_cache && exit 0
  echo "npm-peers: $registry is not reachable and npm's cache lacks ${need[*]} (asked again in 10 min; $retry); their tests are skipped"
  exit 77
fi
rm -f "$mark"
failed=()
for spec in "${need[@]}"; do
  timeout "$limit" npm install --silent --no-audit --no-fund --fetch-retries=1 --fetch-timeout=60000 \
    --prefix "$dir" "$spec" >>"$dir/install.log" 2>&1 || failed+=("$spec")
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "npm-peers: installing ${failed[*]} from $registry failed or took over $limit s (see $dir/install.log); their tests are skipped"
  exit 77
fi
exit 0
