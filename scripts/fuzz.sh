#!/usr/bin/env bash
# Builds every fuzz target with clang's libFuzzer (every library instrumented
# for coverage, AddressSanitizer + UndefinedBehaviorSanitizer) and runs each
# one for a bounded time on its corpus in fuzz/corpus/<name>/. The corpus in
# the repository is only read: new inputs go to <build>/corpus/<name>/.
# A crash, leak or timeout stops the run with the failing input saved in
# <build>/crashes/<name>/; add that file to fuzz/corpus/<name>/ and the case
# to the unit tests of the code it broke.
#
# Usage: scripts/fuzz.sh [seconds per target] [target name regex]
#   QORHS_FUZZ_SECONDS  seconds per target when not given (default 60)
#   QORHS_FUZZ_BUILD    build folder (default build-fuzz)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Compiler-cache entries hold paths relative to the checkout, so a fresh
# clone elsewhere reuses them.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
# Test programs compile with a precompiled header, which the cache takes only
# with these relaxations (the header is made just before its users).
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
seconds=${1:-${QORHS_FUZZ_SECONDS:-60}}
filter=${2:-.}
build=${QORHS_FUZZ_BUILD:-$root/build-fuzz}
jobs=$(nproc)

if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ not found (scripts/setup.sh installs it)" >&2
  exit 1
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQORHS_FUZZ=ON -DQORHS_SANITIZE=ON -DQORHS_BENCH=OFF >/dev/null
mapfile -t targets < <(ninja -C "$build" -t targets all | sed -n 's#^.*/\(fuzz_[A-Za-z0-9_]*\): CXX_EXECUTABLE_LINKER.*#\1#p' |
  sort -u | grep -E -- "$filter")
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no target matches '$filter'" >&2
  exit 1
fi
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
echo "== fuzzing ${#targets[@]} targets, ${seconds}s each"
printf '%-24s %10s %10s %8s %8s\n' target inputs inputs/s cov points
status=0
for exe in "${targets[@]}"; do
  name=${exe#fuzz_}
  path=$(find "$build/fuzz" -type f -name "$exe" | head -n 1)
  work="$build/corpus/$name"
  crashes="$build/crashes/$name"
  mkdir -p "$work" "$crashes"
  log="$build/fuzz-$name.log"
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
  printf '%-24s %10s %10s %8s %8s\n' "$name" "${runs:--}" "${rate:--}" "${cov:--}" "${points:--}"
  if [ "$rc" -ne 0 ]; then
    echo "fuzz: $name failed (exit $rc); input kept in $crashes/, log in $log" >&2
    grep -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error)' "$log" | head -n 5 >&2 || true
    status=1
  fi
done
exit $status
