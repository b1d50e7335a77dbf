#!/usr/bin/env bash
# Builds the benchmarks in a release build (no sanitizers), runs them all and prints one table of
# every figure beside its baseline, measured in the same run, with their ratio and a verdict against
# the row's goal (bench/report.py keeps each goal beside its row); writes it as JSON.
# Usage: scripts/bench.sh [--check] [out.json]
#   --check         exit 1 when a figure misses its goal (without it the exit status is the run's)
#   BENCH_DIR       build folder (default build-bench)
#   BENCH_JOBS      parallel build jobs (default: every core)
#   BENCH_REPS      repetitions of each benchmark; the table shows their median (default 5)
#   BENCH_E2E_REPS  repetitions of the end-to-end program's rows (default 3: a run is minutes)
#   PANEL_BENCH_DIR folder for the stores' files, on a disk, not tmpfs (default: the build folder)
# The end-to-end and memory figures run in a network namespace of their own (scripts/netns-run):
# as root only; elsewhere their rows say they were skipped.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/scripts/job-group.sh"
dir=${BENCH_DIR:-$here/build-bench}
check=()
if [ "${1:-}" = --check ]; then
  check=(--check)
  shift
fi
out=${1:-$dir/bench.json}
reps=${BENCH_REPS:-5}

"$here/scripts/install-deps.sh" >/dev/null # in the foreground: sudo may ask for a password
group_run cmake -S "$here" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DPANEL_SANITIZE=OFF -DPANEL_BUILD_TESTS=OFF \
  -DPANEL_BUILD_BENCH=ON >/dev/null
group_run cmake --build "$dir" -j"${BENCH_JOBS:-$(nproc)}" --target benchmarks >/dev/null
export PANEL_BENCH_DIR=${PANEL_BENCH_DIR:-$dir}
results=$dir/bench-results
rm -rf "$results"
mkdir -p "$results"
# Time figures are short CPU loops; the stores' figures are syncs, some thousands of them for a 99th
# percentile (their read rows keep a shorter time of their own).
declare -A min_time=([envelope]=0.1 [mqtt]=0.1 [store]=0.5 [dp]=0.1)
# The end-to-end program runs each of its figures once per repetition (a run is whole processes
# against the local cloud, a Zigbee start on 128 lights minutes of its status queries), in a network
# namespace of its own, on its full settings (1000 commands, 128 devices; the mesh rows' 128 lights
# are provisioned and bound once per program run).
declare -A filter=([e2e]='e2e_echo/1000/|/128/|gw_idle|echo_client|master_restart/3000|master_zigbee_restart/3000|master_stored_restart/3000|master_zb_dp_cmd/200/|master_lan_dp_report/100/|master_zb_idle_switches/60000/|master_memory/|master_trans_memory/|master_bt_dp_cmd/100/|master_bt_memory/|master_bt_kit_dp_cmd/100/|master_bt_kits_memory/5000/20/|master_mesh_dp_cmd/100/|master_mesh_memory/5000/|master_mesh_start/3000/')
# The kit BLE device's reports: 200 at each log level, in one run of the simulated NCP and the BLE side.
filter[ble_kit]='/200/|cbc'
declare -A repetitions=([e2e]=${BENCH_E2E_REPS:-3})
declare -A wrap=([e2e]="$here/scripts/netns-run" [lan_rpc]="$here/scripts/netns-run")
# The translation engine writes two diagnostic lines per attribute on standard output, as it does in
# the master: they go where a daemon's output goes, not into a file of the run (hundreds of MB).
declare -A console=([dp_trans]=/dev/null)
# The Zigbee command figures' LAN row takes the LAN server's fixed port: in a namespace of its own
# as root; elsewhere the program runs as it is and that row alone fails.
[ "$(id -u)" = 0 ] && wrap[zbcmd]="$here/scripts/netns-run"
# Ctrl-C, SIGTERM and SIGHUP end the program that runs (SIGINT to its whole process group, SIGKILL
# to what is left of it after a while; scripts/job-group.sh), remove the scratch folders it made and
# the folder of its network namespace (scripts/netns-run sweeps that itself, unless it was ended
# first) and end the script there, without the table.
test_folders_start
trap test_folders_sweep EXIT
# One program with its arguments after the first, its figures into the file named first; its error
# output into its log, the lines that name a row's run shown as they come; its status the program's.
bench_one() {
  local out=$1 rc
  shift
  set +e
  "$@" 2>&1 >"$out" | tee "$results/bench_$n.log" | grep --line-buffered '^bench: row ' >&2
  rc=${PIPESTATUS[0]}
  set -e
  return "$rc"
}
for b in "$dir"/bench/bench_*; do
  n=$(basename "$b")
  n=${n#bench_}
  echo "bench: running $n" >&2
  before=$(ls -d "$PANEL_BENCH_DIR"/panel-bench-* 2>/dev/null || true)
  # Repetitions in random order, so that a drift of the machine's speed spreads over all figures.
  # The error output goes to the program's log; its lines that name a row's run ("bench: row ...",
  # the end-to-end program's: its runs take minutes) are shown as they come.
  rc=0
  group_run bench_one "${console[$n]:-$results/bench_$n.txt}" ${wrap[$n]:-} "$b" \
    --benchmark_min_time="${min_time[$n]:-0.2}" --benchmark_repetitions="${repetitions[$n]:-$reps}" \
    --benchmark_enable_random_interleaving=true --benchmark_filter="${filter[$n]:-.}" \
    --benchmark_report_aggregates_only=true --benchmark_out="$results/bench_$n.json" \
    --benchmark_out_format=json || rc=$?
  if [ -n "$group_signal" ]; then
    # The program's scratch folders, with what still runs there in a session of its own (a local
    # cloud, a simulator, a master): swept as a test's folder is (scripts/test-sweep).
    for f in $(ls -d "$PANEL_BENCH_DIR"/panel-bench-* 2>/dev/null); do
      grep -qxF "$f" <<<"$before" || "$here/scripts/test-sweep" "$f"
    done
    echo "bench: ended by SIG$group_signal during $n: no table" >&2
    exit "$rc"
  fi
  if [ "$rc" -eq 77 ]; then
    echo "skipped: needs root (a network namespace of its own)" >"$results/bench_$n.skipped"
    rm -f "$results/bench_$n.json"
    echo "bench: $n skipped, it needs root for its network namespace" >&2
  elif [ "$rc" -ne 0 ]; then
    echo "bench: $n ended with status $rc; see $results/bench_$n.log" >&2
  fi
done
rc=0
python3 "$here/bench/report.py" "${check[@]}" "$results" "$out" || rc=$?
echo "bench: table written to $out" >&2
if [ "$rc" -ne 0 ]; then
  echo "bench: a figure missed its goal (the rows marked MISS)" >&2
fi
exit "$rc"
