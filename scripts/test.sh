#!/usr/bin/env bash
# Installs the dependencies, builds everything with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs every test (the benchmarks too, once each on their smallest setting).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
"$here/scripts/build.sh" "$here/build-test" -DPANEL_SANITIZE=ON -DPANEL_BUILD_TESTS=ON -DPANEL_BUILD_BENCH=ON
cd "$here/build-test"
ctest -j"$(nproc)" --output-on-failure --timeout 900
