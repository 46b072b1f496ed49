#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test: first the sanitizer build
# (AddressSanitizer + UndefinedBehaviorSanitizer) with the unit tests and the
# telephone test application, then the ThreadSanitizer run of the threaded
# suites, then the normal build (benchmarks included) with every test (unit,
# peer, slow), its shared test processes running their cases in a random
# order (QORHS_TEST_SHUFFLE), and last the fuzzing. The ThreadSanitizer and
# fuzzing trees are built at the lowest priority beside the test steps before
# them, which mostly wait on peers and screens.
# Compiler warnings are errors. With QORHS_REQUIRE_NEEDS=1 (CI sets it) a test
# whose program, Python module or data file is missing fails instead of
# skipping. Every step prints its wall time as it ends, each test step the
# cases it ran and its ten slowest entries, and the end a table of the steps
# and their sums by kind (builds, tests, setup, checks); a failed step also
# prints the free space of the checkout's and the temporary files' disks.
# With QORHS_DROP_TREES=1 (CI sets it) each sanitizer or fuzzing tree is
# removed once its last step has passed, which leaves the later builds the
# room it took.
case "${1:-}" in -h | --help) sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0 ;; esac
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Compiler-cache entries hold paths relative to the checkout, so a fresh
# clone elsewhere reuses them.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
# Test programs compile with a precompiled header, which the cache takes only
# with these relaxations (the header is made just before its users).
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}

# step KIND NAME COMMAND...: runs one step and prints its wall time. KIND is
# check, setup, build or test; with QORHS_STEP_TIMES naming a file, each step
# adds a line "KIND<tab>SECONDS<tab>NAME" to it (.ci/run judges builds and
# tests apart from them).
steps=()
step() {
  local kind=$1 name=$2 start=$SECONDS rc=0
  shift 2
  echo "== $name"
  "$@" || rc=$?
  local took=$((SECONDS - start))
  steps+=("$(printf '%6d s  %-5s  %s' "$took" "$kind" "$name")")
  if [ -n "${QORHS_STEP_TIMES:-}" ]; then printf '%s\t%d\t%s\n' "$kind" "$took" "$name" >>"$QORHS_STEP_TIMES"; fi
  echo "== $name: $((took / 60)) min $((took % 60)) s$([ "$rc" -eq 0 ] || echo ", FAILED")"
  if [ "$rc" -ne 0 ]; then
    df -h "$root" "${TMPDIR:-/tmp}" || true
    summary
    exit "$rc"
  fi
}
summary() {
  echo "== wall time of each step"
  printf '%s\n' "${steps[@]}"
  printf '%s\n' "${steps[@]}" | awk '{ t[$3] += $1 } END {
    printf "== by kind: builds %d s, tests %d s, setup %d s, checks %d s\n", t["build"], t["test"], t["setup"], t["check"] }'
  echo "== whole run: $((SECONDS / 60)) min $((SECONDS % 60)) s"
}
# beside NAME COMMAND...: starts a build at the lowest processor and disk
# priority, beside the test steps that follow (they wait on peers, programs
# and screens more than they compute, which leaves most processors idle);
# await NAME then waits for it as a build step and prints its output.
declare -A beside_pid=() beside_start=()
beside() {
  local name=$1
  shift
  echo "== $name: started beside the next steps"
  beside_start[$name]=$SECONDS
  setsid nice -n 19 ionice -c 3 "$@" >"$root/${name//[^A-Za-z]/_}.log" 2>&1 &
  beside_pid[$name]=$!
}
# A run that stops early stops the builds it started beside its steps.
stop_beside() {
  local pid
  for pid in "${beside_pid[@]}"; do kill -- "-$pid" 2>/dev/null || true; done
}
trap stop_beside EXIT
await() {
  local name=$1 rc=0 log="$root/${1//[^A-Za-z]/_}.log"
  wait "${beside_pid[$name]}" || rc=$?
  unset "beside_pid[$name]"
  tail -n 20 "$log"
  rm -f "$log"
  echo "$name: done $((SECONDS - ${beside_start[$name]})) s after its start"
  return "$rc"
}
# run_ctest NAME BUILD [VAR=VALUE...] CTEST-ARGS...: one CTest step, with
# those variables in its environment; then the cases it ran and its slowest
# entries.
run_ctest() {
  local name=$1 dir=$2 envs=()
  shift 2
  while [ $# -gt 0 ] && [[ $1 == *=* ]]; do
    envs+=("$1")
    shift
  done
  rm -rf "$dir/test-results" "$dir/ctest-junit.xml"
  local rc=0
  env "${envs[@]}" ctest --test-dir "$dir" --output-on-failure --no-tests=error \
    --output-junit "$dir/ctest-junit.xml" "$@" || rc=$?
  python3 "$root/scripts/test_report.py" "$name" "$dir/ctest-junit.xml" "$dir/test-results" || true
  return "$rc"
}

step check "self-contained check" "$root/scripts/check-self-contained.sh"
step setup "setup" "$root/scripts/setup.sh"
# Python peers run on the system's interpreter, which holds the modules setup
# installed; another python3 earlier in PATH (a user's own) may lack them.
if [ -x /usr/bin/python3 ]; then
  mkdir -p "$root/build-python"
  ln -sf /usr/bin/python3 "$root/build-python/python3"
  export PATH="$root/build-python:$PATH"
fi
step check "folder boundaries" python3 "$root/scripts/check_boundary.py" "$root"
jobs=${QORHS_JOBS:-$(nproc)}
# drop DIR: removes a tree whose steps are over, where QORHS_DROP_TREES=1.
drop() { if [ "${QORHS_DROP_TREES:-}" = 1 ]; then rm -rf "$1"; fi; }

sanitizers=(ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)

# The sanitizer tree builds what its steps run: the unit tests and the
# telephone test application. The fuzz targets' corpus replays are left out
# of it: the fuzzing step below runs every target under the same sanitizers
# on its whole corpus and on far more inputs; the optimised build keeps the
# replays.
step build "build: ASan + UBSan" "$root/scripts/build.sh" "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DQORHS_SANITIZE=ON \
  -DQORHS_BENCH=OFF -DQORHS_FUZZ_REPLAY=OFF -DQORHS_WERROR=ON -- unit_tests tests/app/tests_app_peer
step test "unit tests under ASan + UBSan" run_ctest "ASan unit" "$root/build-asan" "${sanitizers[@]}" -L unit -j "$jobs"
beside "build: ThreadSanitizer" "$root/scripts/tsan.sh" --build "$root/build-tsan"
# The behaviour page's pictures are timed against the screen, which the
# sanitizers slow too much to hold; the optimised build runs them.
step test "the telephone test application under ASan + UBSan" \
  run_ctest "ASan telephone" "$root/build-asan" "${sanitizers[@]}" -L peer -R '^app\.peer\.' -E 'BehaviorPageX11' -j "$jobs"
drop "$root/build-asan"
step build "build: ThreadSanitizer" await "build: ThreadSanitizer"
step test "threaded tests under ThreadSanitizer" "$root/scripts/tsan.sh" --run "$root/build-tsan"
drop "$root/build-tsan"

step build "build: optimised, with benchmarks" "$root/scripts/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQORHS_BENCH=ON -DQORHS_WERROR=ON
step check "ThreadSanitizer suite list" python3 "$root/scripts/check_tsan_suites.py" "$root/build"
beside "build: fuzz targets" "$root/scripts/fuzz.sh" --build "${QORHS_FUZZ_SECONDS:-15}"
step test "all tests (shared processes shuffled)" run_ctest "all tests" "$root/build" QORHS_TEST_SHUFFLE=1 -j "$jobs"
step build "build: fuzz targets" await "build: fuzz targets"
step test "fuzzing" "$root/scripts/fuzz.sh" --run "${QORHS_FUZZ_SECONDS:-15}"
drop "${QORHS_FUZZ_BUILD:-$root/build-fuzz}"
summary
