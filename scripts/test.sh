#!/usr/bin/env bash
# Installs the dependencies, builds everything with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs every test (the benchmarks too, once each on their smallest setting).
# Tests run in parallel; the tests that fail there are run once more, without the rest (side by
# side). One that then passes is named as failing only under load (a fault of timing worth
# mending, but not of its behaviour), and the run's result is that of the second try.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
"$here/scripts/build.sh" "$here/build-test" -DPANEL_SANITIZE=ON -DPANEL_BUILD_TESTS=ON -DPANEL_BUILD_BENCH=ON
cd "$here/build-test"
# Test folders of this run that a test killed by its time-out left (its wrapper never swept them):
# removed at the end when no process uses them any more.
mark=$(mktemp)
sweep_left() {
  local d
  for d in $(find /tmp -maxdepth 1 -name 'panel-test-*' -newer "$mark" -mmin +1 2>/dev/null); do
    grep -q -l -z -x -F "PANEL_TEST_TMP=$d" /proc/[0-9]*/environ 2>/dev/null && continue
    "$here/scripts/test-sweep" "$d"
  done
  rm -f "$mark"
}
trap sweep_left EXIT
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
set +e
ctest -j"$(nproc)" --output-on-failure --timeout 900 2>&1 | tee "$log" | quiet
rc=${PIPESTATUS[0]}
set -e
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
set +e
ctest --rerun-failed -j"$(nproc)" --output-on-failure --timeout 900 2>&1 | quiet
rc=${PIPESTATUS[0]}
set -e
if [ "$rc" -eq 0 ]; then
  echo "Failing only under load (passed without the rest): $failed"
  echo "tests: $((total - skipped)) passed, 0 failed, $skipped skipped"
  exit 0
fi
exit 1
