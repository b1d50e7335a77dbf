#!/usr/bin/env bash
# Builds the benchmarks in a release build (no sanitizers), runs them all and prints one table of
# every figure beside its baseline, measured in the same run, with their ratio; writes it as JSON.
# Usage: scripts/bench.sh [out.json]
#   BENCH_DIR       build folder (default build-bench)
#   BENCH_JOBS      parallel build jobs (default: every core)
#   BENCH_REPS      repetitions of each benchmark; the table shows their median (default 5)
#   PANEL_BENCH_DIR folder for the stores' files, on a disk, not tmpfs (default: the build folder)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir=${BENCH_DIR:-$here/build-bench}
out=${1:-$dir/bench.json}
reps=${BENCH_REPS:-5}

"$here/scripts/install-deps.sh" >/dev/null
cmake -S "$here" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DPANEL_SANITIZE=OFF -DPANEL_BUILD_TESTS=OFF \
  -DPANEL_BUILD_BENCH=ON >/dev/null
cmake --build "$dir" -j"${BENCH_JOBS:-$(nproc)}" --target benchmarks >/dev/null
export PANEL_BENCH_DIR=${PANEL_BENCH_DIR:-$dir}
results=$dir/bench-results
rm -rf "$results"
mkdir -p "$results"
# Time figures are short CPU loops; the stores' figures are syncs of a few hundred microseconds.
declare -A min_time=([envelope]=0.1 [mqtt]=0.1 [store]=0.1)
for b in "$dir"/bench/bench_*; do
  n=$(basename "$b")
  n=${n#bench_}
  echo "bench: running $n" >&2
  # Repetitions in random order, so that a drift of the machine's speed spreads over all figures.
  "$b" --benchmark_min_time="${min_time[$n]:-0.2}" --benchmark_repetitions="$reps" \
    --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true --benchmark_out="$results/bench_$n.json" \
    --benchmark_out_format=json >"$results/bench_$n.txt" 2>"$results/bench_$n.log"
done
python3 "$here/bench/report.py" "$results" "$out"
echo "bench: table written to $out" >&2
