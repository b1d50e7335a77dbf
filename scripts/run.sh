#!/usr/bin/env bash
# Installs the dependencies, builds the master and runs it on its PC root (build/rootfs, or
# $PANEL_ROOT), with a local mosquitto on 127.0.0.1:1883 when none answers there (the UI link's
# broker) and the local cloud (tools/cloud, state in build/cloud-state or $PANEL_CLOUD_STATE);
# what the script started is stopped again when it ends. `--no-cloud` (or PANEL_NO_CLOUD=1) runs
# the master without the local cloud.
#
# With the cloud, the root gets the gateway's factory identity once (appconfigs/gw_identity.json,
# registered with the cloud) and, at every start, the cloud settings (appconfigs/cloud.json) that
# point the gateway at the local cloud. A recorded reboot ends the master; the script then starts
# it again, as the board would boot, and so it does when the master ended itself to be started
# again (a sub-device replacement job's step, or ten presses of the key that switched its work mode
# between normal and engineering mode). The master runs in a process group of its own;
# Ctrl-C hands it SIGINT, it ends its programs and its group, and the script stops what it started
# (a broker or a local cloud it found running stays). One run at a time on a root: a second
# run.sh on it says "already running (pid N)" and starts nothing. One run at a time of a gateway:
# a root whose gateway already runs from another root (a copy of a running root holds its identity;
# simulator states another run's simulators serve) is refused with that root named, and nothing of
# that run is touched. While the master runs its pid is in the root's run/master.pid (commands
# that end this run's master alone read it there).
#
# A master that ends at once (within 5 s of its start) and asks to be started again is started
# again after 1 s, then 2, 4, 8, 16, 30 and 30 s while it keeps ending at once; at the eighth such
# end in a row the run stops, naming the last cause. A start that ran longer begins the count again.
# Tests set other delays and another bound in the environment: PANEL_RESTART_BACKOFF (the delays,
# in seconds) and PANEL_RESTART_QUICK (seconds). A master that ended by itself with a failure is
# named with its cause when its log tells one (scripts/restart_cause.py failure).
#
# What happens is told on the console: the broker it found or started, the gateway's uuid and how
# to pair it, "online" once the gateway's cloud session is up, "Zigbee ready" once its Zigbee network
# services are, and the cause of each recorded reboot as the gateway's log gives it (after a pairing
# the gateway restarts once to load the schema the cloud gave it).
#
# The Zigbee host of the master opens the root's dev/ttyS1: run.sh links there the pty of the
# simulated NCP (tools/ncp_sim, network and devices kept in build/ncp-state or $PANEL_NCP_STATE),
# which keeps running across the master's recorded reboots; `tools/ncp_sim/ncp zoo list` shows its
# devices. `--no-ncp-sim` (or PANEL_NO_NCP_SIM=1) leaves it out: the host then opens whatever the
# root's dev/ttyS1 names (a real NCP's USB serial adapter linked there, or another simulator).
#
# The Bluetooth NCP is the root's dev/ttyS2, which appconfigs/ble_ncp.json names with the
# Bluetooth gateway's settings (written on the first run, like the translation engine's
# appconfigs/dp_trans.json): run.sh links there the pty of the simulated Bluetooth NCP
# (tools/ble_ncp_sim, with its phone and kit devices, state in build/ble-ncp-state or
# $PANEL_BLE_NCP_STATE, every frame in its ble.log); `tools/ble_ncp_sim/ble phone scan` shows the
# panel's advertisement.
# `--no-ble-ncp-sim` (or PANEL_NO_BLE_NCP_SIM=1) leaves it out: the master then opens whatever the
# root's dev/ttyS2 names (a real Bluetooth NCP's USB serial adapter linked there).
#
# `--gateways N [--spare]` (as root) runs N gateways of one home, each in a network namespace of
# its own, through tools/lan_peer/lanns (README "Several gateways on a PC"); without root, one.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
no_cloud=${PANEL_NO_CLOUD:-0}
no_ncp_sim=${PANEL_NO_NCP_SIM:-0}
no_ble_ncp_sim=${PANEL_NO_BLE_NCP_SIM:-0}
lan=()
prev=""
for arg in "$@"; do
  case $prev:$arg in
    *:--no-cloud) no_cloud=1 ;;
    *:--no-ncp-sim) no_ncp_sim=1 ;;
    *:--no-ble-ncp-sim) no_ble_ncp_sim=1 ;;
    *:--gateways|*:--spare|--gateways:[1-9]) lan+=("$arg") ;;
    *) echo "usage: scripts/run.sh [--no-cloud] [--no-ncp-sim] [--no-ble-ncp-sim] [--gateways N [--spare]]" >&2; exit 2 ;;
  esac
  prev=$arg
done
py=/usr/bin/python3
# Centiseconds of a number of seconds ("2", "0.25"); fails for anything else.
centis() {
  [[ "$1" =~ ^([0-9]{1,6})(\.([0-9]{1,2}))?$ ]] || return 1
  local frac=${BASH_REMATCH[3]}
  [ ${#frac} = 1 ] && frac="${frac}0"
  echo $((10#${BASH_REMATCH[1]} * 100 + 10#${frac:-0}))
}
# The delays between the starts of a master that ends at once, and how soon an end counts as at
# once (seconds; the environment sets others for tests).
backoff=()
read -r -a delays <<<"${PANEL_RESTART_BACKOFF:-1 2 4 8 16 30 30}"
for d in "${delays[@]}"; do
  cs=$(centis "$d") || { echo "run.sh: PANEL_RESTART_BACKOFF: \"$d\" is not a number of seconds" >&2; exit 2; }
  backoff+=("$cs")
done
quick_cs=$(centis "${PANEL_RESTART_QUICK:-5}") ||
  { echo "run.sh: PANEL_RESTART_QUICK: \"${PANEL_RESTART_QUICK:-}\" is not a number of seconds" >&2; exit 2; }
root=${PANEL_ROOT:-$here/build/rootfs}
ncp_state=${PANEL_NCP_STATE:-$here/build/ncp-state}
ble_state=${PANEL_BLE_NCP_STATE:-$here/build/ble-ncp-state}
# One run on a root: a second one would start a second master on it (and its own NCP and Bluetooth
# NCP, relinking the root's lines), and the two would take the cloud session from each other. The
# run's pid is in $root/run.sh.pid while it runs, and the run keeps that file open (descriptor 9)
# until it ends: a pid there counts only while it is a run.sh holding this root's file open, so a
# copy of a running root (cp -a copies the file) or the file of a run that was killed names no run
# of this root. A master of the root that runs without its run.sh counts too.
root_pid_file=""
# The pid of the run.sh on the root, or of a master left running there without its run.sh
# (followed by the word "master"), or nothing.
root_user() {
  local other cmd p held
  other=$(cat "$root/run.sh.pid" 2>/dev/null || true)
  if [[ "$other" =~ ^[0-9]+$ ]] && [ "$other" != $$ ]; then
    cmd=$({ tr '\0' ' ' <"/proc/$other/cmdline"; } 2>/dev/null || true)
    held=$(readlink "/proc/$other/fd/9" 2>/dev/null || true)
    if [[ " $cmd" == *"/run.sh "* || " $cmd" == *" run.sh "* ]] && [ "$held" = "$(cd "$root" && pwd -P)/run.sh.pid" ]; then
      echo "$other"
      return
    fi
  fi
  for p in /proc/[0-9]*; do
    { read -r cmd <"$p/comm"; } 2>/dev/null || continue
    [ "$cmd" = master ] || continue
    if { tr '\0' '\n' <"$p/environ"; } 2>/dev/null | grep -qxF "PANEL_ROOT=$root"; then
      echo "${p#/proc/} master"
      return
    fi
  done
}
# A root the run cannot write (a read-only file system, a folder of another user) is named with
# the cause, and nothing starts.
writable_root() {
  local err probe
  if ! err=$(mkdir -p "$root" 2>&1); then
    echo "run.sh: not started: the root $root cannot be made: ${err##*: }" >&2
    exit 1
  fi
  probe="$root/.run.sh-probe.$$"
  if ! err=$({ : >"$probe"; } 2>&1); then
    echo "run.sh: not started: the root $root cannot be written: ${err##*: } (give the run a writable root:" \
      "PANEL_ROOT=DIR)" >&2
    exit 1
  fi
  rm -f "$probe"
}
claim_root() {
  local other
  writable_root
  root=$(cd "$root" && pwd)
  # The check and the claim under a lock on the root folder, so that two starts at once do not
  # both pass.
  exec 8<"$root"
  flock 8
  other=$(root_user)
  same=""
  if [ -z "$other" ]; then
    # The gateway of this root running from another root: a copy of a running root holds its
    # identity (and the same simulator states would drive the same simulators). Nothing of that
    # run is touched.
    sims=()
    [ "$no_ncp_sim" != 1 ] && sims+=(--ncp-state "$ncp_state")
    [ "$no_ble_ncp_sim" != 1 ] && sims+=(--ble-state "$ble_state")
    same=$("$py" "$here/scripts/same_gateway.py" "$root" "${sims[@]}") || true
  fi
  if [ -z "$other" ] && [ -z "$same" ]; then
    echo $$ >"$root/run.sh.pid"
    root_pid_file="$root/run.sh.pid"
    exec 9<"$root_pid_file"
    # No master of the root runs: a master's pid file there is a copy's or a killed run's.
    rm -f "$root/run/master.pid"
  fi
  exec 8>&-
  if [ -n "$same" ]; then
    echo "run.sh: not started: $same" >&2
    exit 1
  elif [ "${other#* }" = master ]; then
    echo "run.sh: already running (pid ${other% *}) on the root $root: a master of the root without its run.sh;" \
      "end it (kill -INT ${other% *}), or give this run a root of its own (PANEL_ROOT=DIR)" >&2
    exit 1
  elif [ -n "$other" ]; then
    echo "run.sh: already running (pid $other) on the root $root: stop that run first (Ctrl-C in its terminal)," \
      "or give this one a root of its own (PANEL_ROOT=DIR)" >&2
    exit 1
  fi
}
# The claim ends with the run (finish, below, calls this too).
release_root() {
  if [ -n "$root_pid_file" ] && [ "$(cat "$root_pid_file" 2>/dev/null)" = $$ ]; then rm -f "$root_pid_file"; fi
  root_pid_file=""
}
trap release_root EXIT
# A home of several gateways has roots of its own (tools/lan_peer/lanns refuses a second one).
if [ ${#lan[@]} -eq 0 ] || [ "$(id -u)" != 0 ]; then claim_root; fi
"$here/scripts/install-deps.sh"
"$here/scripts/build.sh" "$here/build" -DPANEL_BUILD_TESTS=OFF
# Several gateways of one home: each in a network namespace of its own (tools/lan_peer/lanns).
if [ ${#lan[@]} -gt 0 ]; then
  [ "$(id -u)" = 0 ] && exec "$here/tools/lan_peer/lanns" --build "$here/build" up "${lan[@]}"
  echo "run.sh: several gateways need root (a network namespace each): running one gateway" >&2
fi
mkdir -p "$root"
root=$(cd "$root" && pwd)
cloud_state=${PANEL_CLOUD_STATE:-$here/build/cloud-state}
cloud() { "$py" "$here/tools/cloud/cloud" --state "$cloud_state" "$@"; }

# The work mode the root's master starts in: "engineering" when its settings database stores
# "workmode" true (ten presses of the key switch it), else "normal".
work_mode() {
  "$py" - "$root/customer/hausgear/quarncfg.db" <<'PY' 2>/dev/null || echo normal
import pathlib, sqlite3, sys
path = pathlib.Path(sys.argv[1])
mode = "normal"
if path.is_file():
    db = sqlite3.connect(path.resolve().as_uri() + "?mode=ro", uri=True)
    try:
        row = db.execute('SELECT "workmode" FROM "cfg" LIMIT 1').fetchone()
        mode = "engineering" if row and row[0] else "normal"
    except sqlite3.Error:
        pass
    db.close()
print(mode)
PY
}

broker=""
ncp_sim=""
ble_sim=""
cloud_started=0
pid=""
interrupted=0
# A stop (Ctrl-C, or the script's end) that overruns says what it still waits for: 60 s after it
# began and every 30 s after that, each process of the run that is left (run.sh's children and
# theirs, the master's process group, the local cloud's processes) with its state, the kernel
# function it sleeps in and its age. The list ends when the stop does.
stop_watcher=""
stop_watch() {
  [ -n "$stop_watcher" ] && return
  local top=$$
  (
    trap 'kill "$nap" 2>/dev/null; exit 0' TERM
    nap=""
    self=$BASHPID
    began=$SECONDS
    sleep 60 >/dev/null 2>&1 &
    nap=$!
    wait "$nap"
    while :; do
      echo "run.sh: the stop has taken $((SECONDS - began)) s; left of the run (pid ppid pgid state wchan age command):"
      ps -e -o pid=,ppid=,pgid=,stat=,wchan:28=,etimes=,args= 2>/dev/null |
        awk -v top="$top" -v me="$self" -v grp="${pid:-0}" -v cloud="$cloud_state" '
          { line[$1] = $0; parent[$1] = $2; pg[$1] = $3 }
          END {
            for (p in line) {
              under = 0
              for (q = p; q > 1 && (q in parent); q = parent[q]) {
                if (q == me) { under = -1; break } # this list itself
                if (q == top) { under = 1; break }
              }
              if (under == 1 || (under == 0 && ((grp > 1 && pg[p] == grp) || index(line[p], cloud))))
                print "run.sh:   " line[p]
            }
          }' | sort -n -k2
      sleep 30 >/dev/null 2>&1 &
      nap=$!
      wait "$nap"
    done
  ) &
  stop_watcher=$!
}
# Ends a child of the script (SIGTERM, SIGKILL after $2 s) and waits until its pid is gone. Its end
# is seen by its pid, not through `wait`: under load, bash was seen to keep a background job that
# had ended on its own as running in its job table, and `wait` on it then never returned.
# (The shell's report of a killed job stays off the console.)
end_child() {
  local i
  {
    kill "$1" || return 0
    for ((i = 0; i < $2 * 10; i++)); do
      kill -0 "$1" || return 0
      sleep 0.1 || true
    done
    kill -KILL "$1" || true
    for ((i = 0; i < 50; i++)); do
      kill -0 "$1" || return 0
      sleep 0.1 || true
    done
  } 2>/dev/null
}
finish() {
  stop_watch
  if [ -n "${watcher:-}" ]; then end_child "$watcher" 5; fi
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -INT "$pid" 2>/dev/null || true
    while kill -0 "$pid" 2>/dev/null; do sleep 0.2 || true; done
  fi
  if [ -n "${master_pid_file:-}" ]; then rm -f "$master_pid_file"; fi
  if [ -n "$ncp_sim" ]; then
    end_child "$ncp_sim" 60
    echo "run.sh: stopped the simulated NCP (its network and devices stay in $ncp_state)"
  fi
  if [ -n "$ble_sim" ]; then
    end_child "$ble_sim" 60
    echo "run.sh: stopped the simulated Bluetooth NCP (its devices stay in $ble_state)"
  fi
  if [ "$cloud_started" = 1 ]; then
    cloud stop >/dev/null 2>&1 || true
    echo "run.sh: stopped the local cloud"
  fi
  if [ -n "$broker" ]; then
    end_child "$broker" 10
    echo "run.sh: stopped the mosquitto broker it had started"
  fi
  end_child "$stop_watcher" 5
  release_root
}
trap finish EXIT
trap 'interrupted=1; stop_watch; [ -n "$pid" ] && kill -INT "$pid" 2>/dev/null || true' INT TERM

if (exec 3<>/dev/tcp/127.0.0.1/1883) 2>/dev/null; then
  echo "run.sh: a broker already answers on 127.0.0.1:1883: the master's UI link uses it (stop it to have run.sh start its own)"
else
  conf="$root/../mosquitto.conf"
  printf 'listener 1883 127.0.0.1\nallow_anonymous true\npersistence false\nlog_dest none\n' >"$conf"
  mosquitto -c "$conf" &
  broker=$!
  for _ in $(seq 50); do (exec 3<>/dev/tcp/127.0.0.1/1883) 2>/dev/null && break; sleep 0.1; done
  echo "run.sh: started a mosquitto broker on 127.0.0.1:1883 for the master's UI link"
fi

if [ "$no_cloud" != 1 ]; then
  # The ports of the last run again: the activation record keeps the endpoint URLs with them.
  ports=()
  if [ -f "$cloud_state/cloud.json" ]; then
    read -r -a ports < <("$py" -c 'import json,sys
p = json.load(open(sys.argv[1])).get("ports", {})
print(" ".join("--port-%s %d" % (k.replace("_", "-"), v) for k, v in sorted(p.items())))' "$cloud_state/cloud.json" || true)
  fi
  # A cloud that already runs on this state (another root's run.sh) is used and left running.
  running=$("$py" -c 'import json, os, sys
try:
    rt = json.load(open(sys.argv[1]))
    os.kill(rt["pid"], 0)
    print(rt["pid"] if rt.get("ready") else "")
except (OSError, ValueError, KeyError, TypeError):
    pass' "$cloud_state/cloud.json" 2>/dev/null || true)
  if [ -n "$running" ]; then
    echo "cloud: the local cloud of $cloud_state already runs (pid $running): the gateway uses it, and it stays when this run ends"
  else
    # Started in a session of its own, so a Ctrl-C reaches it only through `cloud stop`. When a port
    # of the last run is taken now, the cloud starts on new ones.
    cloud start "${ports[@]}" >/dev/null 2>&1 || cloud start >/dev/null
    cloud_started=1
  fi
  mkdir -p "$root/appconfigs"
  # The factory identity, made once per root and registered (again) with the cloud at each run.
  ident=$("$py" "$here/tools/cloud/gw_root.py" identity "$root")
  read -r uuid authkey psk_key <<<"$ident"
  read -r dev_id local_key activated < <(cloud register --uuid "$uuid" --authkey "$authkey" ${psk_key:+--psk-key "$psk_key"} |
    "$py" -c 'import json,sys; d = json.load(sys.stdin); print(d["devId"], d["localKey"], int(bool(d.get("activated"))))')
  [ -n "${dev_id:-}" ] || { echo "run.sh: the gateway's registration with the local cloud failed" >&2; exit 1; }
  # The gateway's endpoint settings: the cloud's CA, its host names on loopback, its ports and
  # the PSK listener's provisioning values.
  "$py" "$here/tools/cloud/gw_root.py" cloud-settings "$cloud_state" "$root"
  echo "cloud: state $cloud_state, what the gateway publishes in $cloud_state/record.jsonl"
  if [ "${activated:-0}" = 1 ] && [ "$(work_mode)" = engineering ]; then
    echo "cloud: gateway uuid $uuid, device id $dev_id; paired; offline in engineering mode (it keeps off the cloud" \
      "until ten presses of the key switch it back to normal mode; the installer's tool on the LAN reaches it)"
  elif [ "${activated:-0}" = 1 ]; then
    echo "cloud: gateway uuid $uuid, device id $dev_id; paired (activated at the cloud): it goes online by itself"
  else
    echo "cloud: gateway uuid $uuid, device id $dev_id; pair it with: tools/cloud/cloud pair"
  fi
  echo "cloud: then for example: tools/cloud/cloud send --dev $dev_id --ack 1 22 '{\"reqType\":\"sigQry\"}'"
fi

# Starts a simulator (its program, state folder, the root's line it links, its log's name, what it
# is) in a session of its own, so a Ctrl-C reaches it only through finish(); its pid in $sim_pid.
start_sim() {
  mkdir -p "$root/dev" "$2"
  setsid "$py" "$1" --serve --state "$2" --link "$root/$3" --log "$2/$4" >"$2/${4%.log}.out" 2>&1 &
  sim_pid=$!
  for _ in $(seq 100); do grep -q '^PTY ' "$2/${4%.log}.out" 2>/dev/null && break; sleep 0.1; done
  grep -q '^PTY ' "$2/${4%.log}.out" || { cat "$2/${4%.log}.out" >&2; echo "run.sh: the $5 did not start" >&2; exit 1; }
}

if [ "$no_ncp_sim" != 1 ]; then
  start_sim "$here/tools/ncp_sim/ncp_sim.py" "$ncp_state" dev/ttyS1 ncp.log "simulated NCP"
  ncp_sim=$sim_pid
  echo "ncp: simulated NCP on $root/dev/ttyS1, frames in $ncp_state/ncp.log"
  echo "ncp: its devices: tools/ncp_sim/ncp zoo list; after opening joining, join one: tools/ncp_sim/ncp zoo join plug"
else
  echo "ncp: no simulator; the Zigbee host opens $root/dev/ttyS1 ($(readlink "$root/dev/ttyS1" 2>/dev/null || echo 'not linked'))"
fi

mkdir -p "$root/appconfigs"
# The translation engine's settings, once (a file the user changed is left alone): its files in
# /customer/dp_trans/, at most 50, for Zigbee devices.
[ -e "$root/appconfigs/dp_trans.json" ] ||
  printf '{"sto_path":"/customer/dp_trans/","sto_max":50,"enable_zigbee":1,"enable_matter":0}\n' >"$root/appconfigs/dp_trans.json"
if [ "$no_ble_ncp_sim" != 1 ]; then
  # The product's Bluetooth NCP line and its Bluetooth gateway, once: a file the user changed is
  # left alone. Types 0x0F: BLE devices, mesh, beacons of both generations; mode 3: the panel's
  # own GATT service and the central role.
  [ -e "$root/appconfigs/ble_ncp.json" ] ||
    printf '{"device":"/dev/ttyS2","types":15,"mode":3,"enable_hb":1,"ble_scan_to_tm":60}\n' >"$root/appconfigs/ble_ncp.json"
  start_sim "$here/tools/ble_ncp_sim/ble_ncp_sim.py" "$ble_state" dev/ttyS2 ble.log "simulated Bluetooth NCP"
  ble_sim=$sim_pid
  echo "ble: simulated Bluetooth NCP on $root/dev/ttyS2, frames in $ble_state/ble.log"
  if [ -n "${uuid:-}" ]; then
    # What the phone app learns of the panel from the cloud: its uuid, auth key and local key.
    "$py" "$here/tools/ble_ncp_sim/ble" --state "$ble_state" phone use --uuid "$uuid" --authkey "$authkey" \
      --local-key "$local_key" >/dev/null
    echo "ble: the phone: tools/ble_ncp_sim/ble phone scan|info|pair; configure the panel with"
    echo "ble:   tools/ble_ncp_sim/ble phone netcfg --ssid S --pwd P --token \$(tools/cloud/cloud token)"
  fi
else
  echo "ble: no simulator; the master opens $root/dev/ttyS2 ($(readlink "$root/dev/ttyS2" 2>/dev/null || echo 'not linked')) when appconfigs/ble_ncp.json names it"
fi

# Size of the command record: a reboot recorded during a run makes it grow and ends the master.
record_size() { stat -c %s "$root/pc/commands.log" 2>/dev/null || echo 0; }
# The reboot recorded after byte $1 of the record (other threads may record more behind it).
reboot_since() {
  tail -c +"$(($1 + 1))" "$root/pc/commands.log" 2>/dev/null | grep -m1 -E '^[[:space:]]*(/sbin/|/bin/|/usr/sbin/)?reboot([[:space:]]|$)' || true
}

# The master's logs, wherever it writes them now (the rotation and remote logging move them).
log_files=("$root/tmp/kora.log" "$root/customer/log/quarn.log")
# The logs' line counts when a start began, and the lines written since (a log that has been
# rotated since, and so is shorter now, counts whole).
# A log not written yet counts 0 lines (the redirection's own error kept off the console).
log_lines() { { wc -l <"$1"; } 2>/dev/null || echo 0; }
# (A Ctrl-C that ends its tr leaves a mark the interrupted run does not use.)
log_mark() {
  local f
  for f in "${log_files[@]}"; do log_lines "$f"; done | tr '\n' ' ' || true
}
log_since() {
  local f i=0 n marks
  read -r -a marks <<<"$1"
  for f in "${log_files[@]}"; do
    n=${marks[$i]:-0}
    i=$((i + 1))
    [ -f "$f" ] || continue
    if [ "$(log_lines "$f")" -lt "$n" ]; then cat "$f" 2>/dev/null; else tail -n +"$((n + 1))" "$f" 2>/dev/null; fi
  done
}
# Why the gateway asked for the reboot that ended this start: the last line of its log that names a
# cause (for a schema update, the schemas it stored: the gateway's own after pairing, or a
# sub-device product's the cloud published), else the last line it logged.
reboot_reason() {
  log_since "$1" | "$py" "$here/scripts/restart_cause.py" reboot
}
# Why the master ended itself with status 0 to be started again, as the board starts it again (a
# sub-device replacement job's step), or nothing.
end_reason() {
  log_since "$1" | "$py" "$here/scripts/restart_cause.py" end || true
}
# 1 when the cloud has the gateway activated now (it may have been paired during the run), else 0.
cloud_activated() {
  cloud state --json 2>/dev/null | "$py" -c 'import json, sys
try:
    print(int(bool(json.load(sys.stdin)["devices"][sys.argv[1]]["activated"])))
except (ValueError, KeyError, TypeError):
    print(0)' "$uuid" 2>/dev/null || echo 0
}
# Prints "online" once the gateway's cloud session is up in this start, and one line once its Zigbee
# network services are (lines the logs had before this start do not count).
watch_start() {
  local pid=$1 mark=$2 online=0 zigbee=0 engr=0
  [ "$no_cloud" = 1 ] && online=1
  while kill -0 "$pid" 2>/dev/null && { [ "$online" = 0 ] || [ "$zigbee" = 0 ] || [ "$engr" = 0 ]; }; do
    local since
    since=$(log_since "$mark")
    if [ "$engr" = 0 ] && grep -q -F -- "KORA Mode, start KORA thread to listen Lan" <<<"$since"; then
      echo "master: in engineering mode (its installer agent serves tools on TCP 6668 in a network namespace of its own;" \
        "ten presses of the key switch it back to normal mode)"
      engr=1
      if [ "$no_cloud" != 1 ] && [ "$(cloud_activated)" = 1 ]; then
        echo "cloud: paired; offline in engineering mode (it keeps off the cloud until it starts in normal mode)"
      fi
    fi
    if [ "$online" = 0 ] && grep -q -F -- "net stat: online" <<<"$since"; then
      echo "master: online (the gateway's cloud session is up)"
      online=1
    fi
    if [ "$zigbee" = 0 ] && grep -q -F -- "__set_zigbee_channel_init succ" <<<"$since"; then
      echo "master: Zigbee ready (its network services are up: devices may join once joining is open)"
      zigbee=1
    fi
    sleep 1
  done
  # Then it stays until the script ends it, so that its pid is still the script's child then
  # (a pid that ended long before may belong to another program by then).
  while kill -0 "$pid" 2>/dev/null; do sleep 1; done
}

# The master's pid while it runs: what ends this run's master alone, with other gateways beside it
# on the machine, is kill -KILL $(cat ROOT/run/master.pid), never a kill by its name.
master_pid_file="$root/run/master.pid"
# A master that ends at once (within $quick_cs of its start) and asks to be started again is not
# started again at once: after the Nth such end in a row the next start waits the Nth delay of
# $backoff; once the delays are used up the run stops. A start that ran longer begins the count
# again.
quick=0
# Centiseconds on the monotonic clock (/proc/uptime).
now_cs() {
  local up
  read -r up _ </proc/uptime
  echo $((10#${up%.*} * 100 + 10#${up#*.}))
}
# A number of centiseconds as seconds ("2 s", "0.25 s").
secs() {
  local t
  t=$(printf '%d.%02d' $(($1 / 100)) $(($1 % 100)))
  t=${t%0}
  echo "${t%.0} s"
}
# Waits $1 centiseconds, or until Ctrl-C.
pause() {
  local end=$(($(now_cs) + $1))
  while [ "$interrupted" = 0 ] && [ "$(now_cs)" -lt "$end" ]; do sleep 0.1 || true; done
}

watcher=""
while :; do
  # A Ctrl-C after the master ended and before it was started again: it is not started again.
  if [ "$interrupted" = 1 ]; then
    echo "master: not started again: Ctrl-C came first"
    status=none
    break
  fi
  before=$(record_size)
  mark=$(log_mark)
  # Its standard output and error go to its log from the first line on: the master moves them
  # there itself once its log is set up, and what it writes before (or a sanitizer's report) is
  # the log's too, not the console's.
  mkdir -p "$root/tmp" "$root/run"
  started=$(now_cs)
  # A background job of this script starts with SIGINT and SIGQUIT ignored: the master gets their
  # default back (it sets its own SIGINT stop at start-up), so that Ctrl-C reaches it at any stage.
  # (setsid and env replace themselves with the master: $! is the master's pid.)
  PANEL_ROOT="$root" setsid env --default-signal=INT,QUIT "$here/build/master" >>"$root/tmp/kora.log" 2>&1 &
  pid=$!
  echo "$pid" >"$master_pid_file"
  echo "master: root $root, pid $pid (in $master_pid_file), log $root/tmp/kora.log ($root/customer/log/quarn.log while remote logging is on)"
  watch_start "$pid" "$mark" &
  watcher=$!
  # Its end is seen by its pid, polled (a Ctrl-C ends the sleep, the trap runs, the loop goes on), not
  # by blocking in `wait`: under load, bash was seen to keep a child that had ended as running in
  # its job table, and `wait` on it then never returned. Once it is gone, `wait` gives its status
  # when the job table holds its end; else the status is unknown (-1). The redirection keeps the
  # shell's own report of a killed job ("Killed") off the terminal.
  {
    while kill -0 "$pid"; do sleep 0.2 || true; done
    status=-1
    if ! jobs -l | grep -qE "^\[[0-9]+\][+-]? +$pid +Running"; then
      status=0
      wait "$pid" || status=$?
    fi
  } 2>/dev/null
  ran=$(($(now_cs) - started))
  # What is left of its process group (the UI stand-in after a recorded reboot) goes too, as a
  # reboot of the board would end it.
  kill -KILL -- "-$pid" 2>/dev/null || true
  rm -f "$master_pid_file"
  pid=""
  if [ -n "$watcher" ]; then
    end_child "$watcher" 5
    watcher=""
  fi
  # Why it is started again (the line that says so, and the cause alone), or nothing.
  again=""
  cause=""
  rebooted=$(reboot_since "$before")
  if [ "$interrupted" = 0 ] && { [ "$status" = 0 ] || [ "$status" = -1 ]; } && [ -n "$rebooted" ]; then
    reason=$(reboot_reason "$mark")
    cause="a recorded reboot ($rebooted) for $reason"
    again="master: recorded a reboot ($rebooted) for $reason; starting it again, as the board would boot"
  fi
  # Ten presses of the key switched the work mode: the master stored the other mode and ended its
  # process group, itself with it (SIGKILL or SIGTERM, as its stop signals the group), for the board's
  # supervisor to start it again in that mode.
  # (The start's lines are read whole before they are searched: under pipefail, a grep -q that
  # ends at its first match would fail the pipe of the reader it leaves.)
  since=""
  [ -z "$again" ] && [ "$interrupted" = 0 ] && [[ " 0 -1 137 143 " == *" $status "* ]] && { since=$(log_since "$mark") || true; }
  if [ -n "$since" ] && grep -q -F -- "switch mode............" <<<"$since"; then
    if grep -q -F -- "KORA Mode, start KORA thread to listen Lan" <<<"$since"; then
      cause="a switch to normal mode (ten presses of the key)"
      again="master: ended to switch to normal mode (ten presses of the key); starting it again, as the board would"
    else
      cause="a switch to engineering mode (ten presses of the key)"
      again="master: ended to switch to engineering mode (ten presses of the key); starting it again, as the board would"
    fi
  fi
  ended=""
  [ -z "$again" ] && [ "$interrupted" = 0 ] && { [ "$status" = 0 ] || [ "$status" = -1 ]; } && ended=$(end_reason "$mark")
  if [ -n "$ended" ]; then
    cause="$ended"
    again="master: ended for $ended; starting it again, as the board would"
  fi
  [ -n "$again" ] || break
  if [ "$ran" -ge "$quick_cs" ]; then
    quick=0
    echo "$again"
    continue
  fi
  quick=$((quick + 1))
  if [ "$quick" -gt "${#backoff[@]}" ]; then
    times="$quick times"
    [ "$quick" = 1 ] && times=once
    echo "master: not started again: it ended within $(secs "$quick_cs") of its start $times in a row," \
      "the last time for $cause (see its log $root/tmp/kora.log)"
    status=stopped
    break
  fi
  echo "$again"
  delay=${backoff[$((quick - 1))]}
  echo "master: it ended $(secs "$ran") after its start, a quick end (within $(secs "$quick_cs")), $quick in a row:" \
    "starting it again in $(secs "$delay") (Ctrl-C ends the run)"
  pause "$delay"
done
# Why a master that ended by itself with a failure ended, as its log tells it (a start that failed
# and the port it could not bind, a failed assertion, a sanitizer's report), or nothing.
failure=""
if [ "$interrupted" = 0 ] && [[ "$status" =~ ^[0-9]+$ ]] && [ "$status" != 0 ]; then
  failure=$(log_since "$mark" | "$py" "$here/scripts/restart_cause.py" failure) || true
fi
why="${failure:+: $failure} (see its log $root/tmp/kora.log)"
if [ "$status" = none ]; then
  :
elif [ "$status" = stopped ]; then
  exit 1
elif [ "$status" -lt 0 ]; then
  echo "master: ended; the shell lost its exit status (see its log $root/tmp/kora.log)"
elif [ "$status" -gt 128 ]; then
  sig=$(kill -l $((status - 128)) 2>/dev/null || echo $((status - 128)))
  # The master's SIGINT stop ends its programs, syncs and closes its stores (its log says "stores
  # synced and closed"), then signals its own process group, itself with it: with SIGKILL or
  # SIGTERM, whichever is the next of the two it sends by turns. Its log tells that stop from
  # another end.
  own_stop=0
  if [ "$interrupted" = 1 ] && { [ "$sig" = KILL ] || [ "$sig" = TERM ]; }; then
    stop_log=$(log_since "$mark") || true
    grep -q -F -- "stores synced and closed" <<<"$stop_log" && own_stop=1
  fi
  if [ "$own_stop" = 1 ]; then
    echo "master: stopped on Ctrl-C as it should: it synced its stores, ended its programs, then its process group and itself"
  elif [ "$interrupted" = 1 ]; then
    echo "master: ended by SIG$sig after Ctrl-C, not by its own stop (its log has no \"stores synced and closed\";" \
      "see $root/tmp/kora.log)"
  else
    echo "master: ended by SIG$sig$why"
  fi
elif [ "$interrupted" = 1 ] && [ "$status" = 0 ] && grep -q -F -- "stores synced and closed" <<<"$(log_since "$mark" || true)"; then
  # The stop's own end when its group's signal left the master running: exit status 0.
  echo "master: stopped on Ctrl-C as it should: it synced its stores, ended its programs, then its process group and itself"
elif [ "$interrupted" = 1 ]; then
  echo "master: ended with exit status $status after Ctrl-C"
else
  echo "master: ended with exit status $status$why"
fi
