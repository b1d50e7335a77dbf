#!/usr/bin/env bash
# Installs the dependencies, builds the master and runs it on its PC root (build/rootfs, or
# $PANEL_ROOT), with a local mosquitto on 127.0.0.1:1883 when none answers there. The master runs
# in a process group of its own; Ctrl-C hands it SIGINT.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
"$here/scripts/build.sh" "$here/build" -DPANEL_BUILD_TESTS=OFF
root=${PANEL_ROOT:-$here/build/rootfs}
mkdir -p "$root"
if ! (exec 3<>/dev/tcp/127.0.0.1/1883) 2>/dev/null; then
  conf="$root/../mosquitto.conf"
  printf 'listener 1883 127.0.0.1\nallow_anonymous true\npersistence false\n' >"$conf"
  mosquitto -c "$conf" -d
  for _ in $(seq 50); do (exec 3<>/dev/tcp/127.0.0.1/1883) 2>/dev/null && break; sleep 0.1; done
fi
echo "master: root $root, log $root/tmp/kora.log ($root/customer/log/quarn.log while remote logging is on)"
PANEL_ROOT="$root" setsid "$here/build/master" &
pid=$!
trap 'kill -INT "$pid" 2>/dev/null' INT TERM
wait "$pid" || true
wait "$pid" 2>/dev/null || true
