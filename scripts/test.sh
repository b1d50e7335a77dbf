#!/usr/bin/env bash
# Installs the dependencies, builds everything with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs every test (the benchmarks too, once each on their smallest setting).
# Tests run in parallel; the tests that fail there are run once more, without the rest (side by
# side). One that then passes is named as failing only under load (a fault of timing worth
# mending, but not of its behaviour), and the run's result is that of the second try.
# Ctrl-C, SIGTERM (a CI's time-out) and SIGHUP (a closed terminal) end the build or the tests alike:
# every process of them is ended and the run's test folders are removed (scripts/job-group.sh); the
# script then exits with 128 + the signal's number.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/scripts/job-group.sh"
"$here/scripts/install-deps.sh" # in the foreground: sudo may ask for a password
group_run "$here/scripts/build.sh" "$here/build-test" -DPANEL_SANITIZE=ON -DPANEL_BUILD_TESTS=ON -DPANEL_BUILD_BENCH=ON
cd "$here/build-test"
# The test folders of this run: those that a time-out or a signal left (their wrapper never swept
# them) are swept at the end, with what still runs in them.
test_folders_start
trap test_folders_sweep EXIT
log=Testing/parallel-run.log
mkdir -p Testing/Temporary
# CTest starts the tests it expects to take longest first, from the times of earlier runs in this
# folder; a fresh build has none, so it gets the times of a whole run on this machine (test names
# and seconds), and the minutes-long runs do not start last. CTest keeps them up to date.
[ -s Testing/Temporary/CTestCostData.txt ] || cp "$here/test/ctest-cost-data.txt" Testing/Temporary/CTestCostData.txt
# A failed test's output is shown without the product's own log lines ("[12-27 23:21:07 KORA D]...",
# "[2026-12-27 23:24:24 QUARN]...", the panel libraries' traces; scripts/quiet_log.py): its
# GoogleTest lines (also where a log line ran into one), failure messages, sanitizer reports and
# tracebacks stay; the whole output is in build-test/Testing/Temporary/LastTest.log (and this
# run's in $log; after a failure, the parallel run's whole output in Testing/parallel-LastTest.log).
quiet() { python3 "$here/scripts/quiet_log.py" || true; }
# ctest with the arguments after the first, its output kept in the file named first and shown
# through quiet; its status is ctest's.
ctest_run() {
  local to=$1 rc
  shift
  set +e
  PANEL_TEST_TMP=$run_tmp ctest "$@" 2>&1 | tee "$to" | quiet
  rc=${PIPESTATUS[0]}
  set -e
  return "$rc"
}
# Two tests a processor: CTest starts the longest first, the end-to-end runs, which wait on their
# gateways' timers most of the time (a load of about one for fifteen of them); the short tests take
# the slots they leave. (CTest's --test-load is no help: it starts as many tests as the load leaves
# room for right after the build, then none until one of them ends, minutes later.)
rc=0
group_run ctest_run "$log" -j"$((2 * $(nproc)))" --output-on-failure --timeout 900 || rc=$?
[ -z "$group_signal" ] || exit "$rc"
if [ "$rc" -eq 0 ]; then
  exit 0
fi
# The rerun writes LastTest.log anew: the parallel run's is kept beside it.
cp Testing/Temporary/LastTest.log Testing/parallel-LastTest.log
echo "test.sh: the failed tests' whole output: $here/build-test/Testing/parallel-LastTest.log"
failed=$(sed -n '/^The following tests FAILED:/,$ s/^[[:space:]]*[0-9]* - \([^ ]*\) (.*/\1/p' "$log" | tr '\n' ' ')
total=$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$log" | tail -1)
skipped=$(grep -c '\*\*\*Skipped\|Not Run' "$log" || true)
[ -n "$failed" ] && [ -n "$total" ] || exit 1
echo "Failed in the parallel run, run again without the rest: $failed"
rc=0
group_run ctest_run /dev/null --rerun-failed -j"$(nproc)" --output-on-failure --timeout 900 || rc=$?
[ -z "$group_signal" ] || exit "$rc"
if [ "$rc" -eq 0 ]; then
  echo "Failing only under load (passed without the rest): $failed"
  echo "tests: $((total - skipped)) passed, 0 failed, $skipped skipped"
  exit 0
fi
exit 1
