#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test: first the sanitizer build
# (AddressSanitizer + UndefinedBehaviorSanitizer) with the unit tests, then the
# normal build with every test (unit, peer, slow). The last lines are CTest's summary.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/check-self-contained.sh"
"$root/scripts/setup.sh"
jobs=$(nproc)

"$root/scripts/build.sh" "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DQORHS_SANITIZE=ON -DQORHS_BENCH=OFF
echo "== unit tests under ASan + UBSan"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$root/build-asan" -L unit -j "$jobs" --output-on-failure

"$root/scripts/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== all tests"
ctest --test-dir "$root/build" -j "$jobs" --output-on-failure
