#!/usr/bin/env bash
# Builds every fuzz target with clang's libFuzzer (every library instrumented
# for coverage, AddressSanitizer + UndefinedBehaviorSanitizer) and runs each
# one for a bounded time on its corpus in fuzz/corpus/<name>/, as many at a
# time as there are processors (QORHS_FUZZ_JOBS). The corpus in
# the repository is only read: new inputs go to <build>/corpus/<name>/.
# A crash, leak or timeout stops the run with the failing input saved in
# <build>/crashes/<name>/; add that file to fuzz/corpus/<name>/ and the case
# to the unit tests of the code it broke.
#
# Usage: scripts/fuzz.sh [--build | --run] [seconds per target] [target name regex]
#   --build only builds, --run only fuzzes what an earlier --build built.
#   QORHS_FUZZ_SECONDS  seconds per target when not given (default 60)
#   QORHS_FUZZ_BUILD    build folder (default build-fuzz)
#   QORHS_FUZZ_JOBS     targets fuzzed at a time (default: the processor count)
case "${1:-}" in -h | --help) sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0 ;; esac
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Compiler-cache entries hold paths relative to the checkout, so a fresh
# clone elsewhere reuses them.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
# Test programs compile with a precompiled header, which the cache takes only
# with these relaxations (the header is made just before its users).
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
phase=all
case "${1:-}" in --build | --run) phase=${1#--}; shift ;; esac
seconds=${1:-${QORHS_FUZZ_SECONDS:-60}}
filter=${2:-.}
build=${QORHS_FUZZ_BUILD:-$root/build-fuzz}
jobs=${QORHS_FUZZ_JOBS:-$(nproc)}

if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ not found (scripts/setup.sh installs it)" >&2
  exit 1
fi
if [ "$phase" != run ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQORHS_FUZZ=ON -DQORHS_SANITIZE=ON -DQORHS_BENCH=OFF >/dev/null
fi
mapfile -t targets < <(ninja -C "$build" -t targets all | sed -n 's#^.*/\(fuzz_[A-Za-z0-9_]*\): CXX_EXECUTABLE_LINKER.*#\1#p' |
  sort -u | grep -E -- "$filter")
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no target matches '$filter'" >&2
  exit 1
fi
if [ "$phase" != run ]; then
  cmake --build "$build" -j "${QORHS_JOBS:-$(nproc)}" --target "${targets[@]}"
fi
[ "$phase" != build ] || exit 0

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS="suppressions=$root/fuzz/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
echo "== fuzzing ${#targets[@]} targets, ${seconds}s each, $jobs at a time"
printf '%-24s %10s %10s %8s %8s\n' target inputs inputs/s cov points

# Fuzzes one target and writes its report line (and, on failure, the reason)
# to $build/fuzz-<name>.report; exits non-zero when the target failed.
fuzz_one() {
  local exe=$1 name=${1#fuzz_} path work crashes log report seeds rc runs rate cov points
  path=$(find "$build/fuzz" -type f -name "$exe" | head -n 1)
  work="$build/corpus/$name"
  crashes="$build/crashes/$name"
  mkdir -p "$work" "$crashes"
  log="$build/fuzz-$name.log"
  report="$build/fuzz-$name.report"
  rm -f "$report"
  seeds=()
  [ -d "$root/fuzz/corpus/$name" ] && seeds=("$root/fuzz/corpus/$name")
  rc=0
  "$path" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$crashes/" "$work" "${seeds[@]}" >"$log" 2>&1 || rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  cov=$(grep -Eo 'cov: [0-9]+' "$log" | tail -n 1 | cut -d' ' -f2 || true)
  points=$(grep -Eo 'Loaded 1 modules +\([0-9]+' "$log" | head -n 1 | grep -Eo '[0-9]+$' || true)
  if [ "$rc" -ne 0 ]; then
    # No final statistics after a crash: the last progress line tells how far it got.
    runs=$(grep -Eo '^#[0-9]+' "$log" | tail -n 1 | tr -d '#' || true)
  fi
  {
    printf '%-24s %10s %10s %8s %8s\n' "$name" "${runs:--}" "${rate:--}" "${cov:--}" "${points:--}"
    if [ "$rc" -ne 0 ]; then
      echo "fuzz: $name failed (exit $rc); input kept in $crashes/, log in $log"
      grep -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error)' "$log" | head -n 5 || true
    fi
  } >"$report"
  return "$rc"
}

# Reaps one finished target: its report line goes to stdout, the reason of a
# failure to stderr.
status=0
declare -A running=()
reap() {
  local pid rc=0 name
  wait -n -p pid "${!running[@]}" || rc=$?
  name=${running[$pid]#fuzz_}
  unset "running[$pid]"
  if [ ! -s "$build/fuzz-$name.report" ]; then
    echo "fuzz: $name stopped before its report (exit $rc)" >"$build/fuzz-$name.report"
  fi
  head -n 1 "$build/fuzz-$name.report"
  if [ "$rc" -ne 0 ]; then
    tail -n +2 "$build/fuzz-$name.report" >&2
    status=1
  fi
}
for exe in "${targets[@]}"; do
  while [ ${#running[@]} -ge "$jobs" ]; do reap; done
  fuzz_one "$exe" &
  running[$!]=$exe
done
while [ ${#running[@]} -gt 0 ]; do reap; done
exit $status
