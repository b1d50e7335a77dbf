#!/usr/bin/env bash
# Installs the dependencies, builds the master and runs it on its PC root (build/rootfs, or
# $PANEL_ROOT), with a local mosquitto on 127.0.0.1:1883 when none answers there; a broker started
# here is stopped again when the script ends. The master runs in a process group of its own;
# Ctrl-C hands it SIGINT, and it ends its programs and its group.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
"$here/scripts/build.sh" "$here/build" -DPANEL_BUILD_TESTS=OFF
root=${PANEL_ROOT:-$here/build/rootfs}
mkdir -p "$root"

broker=""
pid=""
interrupted=0
finish() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -INT "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  if [ -n "$broker" ]; then
    kill "$broker" 2>/dev/null || true
    wait "$broker" 2>/dev/null || true
    echo "run.sh: stopped the mosquitto broker it had started"
  fi
}
trap finish EXIT
trap 'interrupted=1; [ -n "$pid" ] && kill -INT "$pid" 2>/dev/null || true' INT TERM

if ! (exec 3<>/dev/tcp/127.0.0.1/1883) 2>/dev/null; then
  conf="$root/../mosquitto.conf"
  printf 'listener 1883 127.0.0.1\nallow_anonymous true\npersistence false\nlog_dest none\n' >"$conf"
  mosquitto -c "$conf" &
  broker=$!
  for _ in $(seq 50); do (exec 3<>/dev/tcp/127.0.0.1/1883) 2>/dev/null && break; sleep 0.1; done
fi

echo "master: root $root, log $root/tmp/kora.log ($root/customer/log/quarn.log while remote logging is on)"
PANEL_ROOT="$root" setsid "$here/build/master" &
pid=$!
# A trapped Ctrl-C makes wait return early: wait again until the master itself has ended. The
# redirection keeps the shell's own report of a killed job ("Killed") off the terminal.
status=0
while :; do
  status=0
  wait "$pid" 2>/dev/null || status=$?
  kill -0 "$pid" 2>/dev/null && continue
  # Gone: when the shell had collected it already, one more wait gives its status.
  last=0
  wait "$pid" 2>/dev/null || last=$?
  [ "$last" -ne 127 ] && status=$last
  break
done
pid=""
if [ "$status" -gt 128 ]; then
  sig=$(kill -l $((status - 128)) 2>/dev/null || echo $((status - 128)))
  if [ "$interrupted" = 1 ]; then
    echo "master: stopped; on SIGINT it ended its programs and its process group (SIG$sig)"
  else
    echo "master: ended by SIG$sig"
  fi
else
  echo "master: ended with exit status $status"
fi
