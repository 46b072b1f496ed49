#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test: first the sanitizer build
# (AddressSanitizer + UndefinedBehaviorSanitizer) with the unit tests, then the
# normal build (benchmarks included) with every test (unit, peer, slow).
# Compiler warnings are errors. With QORHS_REQUIRE_NEEDS=1 (CI sets it) a test
# whose program, Python module or data file is missing fails instead of
# skipping. The last lines are CTest's summary.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Compiler-cache entries hold paths relative to the checkout, so a fresh
# clone elsewhere reuses them.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
# Test programs compile with a precompiled header, which the cache takes only
# with these relaxations (the header is made just before its users).
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
"$root/scripts/check-self-contained.sh"
"$root/scripts/setup.sh"
# Python peers run on the system's interpreter, which holds the modules setup
# installed; another python3 earlier in PATH (a user's own) may lack them.
if [ -x /usr/bin/python3 ]; then
  mkdir -p "$root/build-python"
  ln -sf /usr/bin/python3 "$root/build-python/python3"
  export PATH="$root/build-python:$PATH"
fi
python3 "$root/scripts/check_boundary.py" "$root"
jobs=${QORHS_JOBS:-$(nproc)}

"$root/scripts/build.sh" "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DQORHS_SANITIZE=ON -DQORHS_BENCH=OFF -DQORHS_WERROR=ON
echo "== unit tests under ASan + UBSan"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$root/build-asan" -L unit -j "$jobs" --output-on-failure --no-tests=error
echo "== the telephone test application under ASan + UBSan"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$root/build-asan" -L peer -R '^app\.peer\.' --output-on-failure --no-tests=error
"$root/scripts/tsan.sh" "$root/build-tsan"
"$root/scripts/fuzz.sh" "${QORHS_FUZZ_SECONDS:-15}"

"$root/scripts/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQORHS_BENCH=ON -DQORHS_WERROR=ON
echo "== all tests"
ctest --test-dir "$root/build" -j "$jobs" --output-on-failure --no-tests=error
