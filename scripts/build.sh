#!/usr/bin/env bash
# Configures and builds one tree, then prints the CPU-seconds the build took.
# Usage: scripts/build.sh [build-dir] [extra cmake args...] [-- target...]
# (no targets: everything).
case "${1:-}" in -h | --help) sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0 ;; esac
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Compiler-cache entries hold paths relative to the checkout, so a fresh
# clone elsewhere reuses them.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
# Test programs compile with a precompiled header, which the cache takes only
# with these relaxations (the header is made just before its users).
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
dir=${1:-$root/build}
shift || true
args=()
targets=()
while [ $# -gt 0 ]; do
  if [ "$1" = "--" ]; then
    shift
    targets=("$@")
    break
  fi
  args+=("$1")
  shift
done
jobs=${QORHS_JOBS:-$(nproc)}
cmake -S "$root" -B "$dir" -G Ninja "${args[@]}" >/dev/null
if [ ${#targets[@]} -gt 0 ]; then
  cmake --build "$dir" -j "$jobs" --target "${targets[@]}"
else
  cmake --build "$dir" -j "$jobs"
  # Test programs list their cases when CTest first runs after a build and
  # write the lists beside them; two CTest runs starting together would both
  # write them. Listing here, once, leaves the runs nothing to write.
  if [ -f "$dir/CTestTestfile.cmake" ]; then
    ctest --test-dir "$dir" -N >/dev/null
  fi
fi
# CPU time of everything this script waited for (cmake, ninja, the compilers).
# `times` runs in this shell (a pipe would run it in a subshell that has
# waited for nothing), so its output goes through a file.
times_file=$(mktemp)
times >"$times_file"
awk -v dir="$dir" 'NR == 2 {
  split($1, u, /[ms]/); split($2, s, /[ms]/);
  user = u[1] * 60 + u[2]; sys = s[1] * 60 + s[2];
  printf "build CPU-seconds: %.1f (user %.1f + system %.1f) for %s\n", user + sys, user, sys, dir }' "$times_file"
rm -f "$times_file"
