#!/usr/bin/env bash
# ThreadSanitizer run of the tests that drive code from several threads
# (cmake/tsan_suites.txt lists the programs, the filters of their threaded
# suites and the sources those live in: the window manager, the audio system
# and devices, the platform base's slot tables, completion ports and sockets,
# the voice engine, the threaded coding and RTP tests, the SIP user agent, the
# container's call delivery and contact queries, script lists and databases,
# the COM table's proxies, the media file module, the sound jobs, the media
# graph's feed thread, the skin image cache, the video receiver, the socket
# helpers and their servers, instance commands, the window router, the
# tooltip control, URL monikers, downloads and web pictures, the display
# connection). Builds only those programs, from only those sources, in a
# -DQORHS_TSAN=ON tree and runs them, each bounded in time, as many at a time
# as there are processors.
# Usage: scripts/tsan.sh [--build | --run] [build-dir]
#   --build only builds, --run only runs what an earlier --build built.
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
dir=${1:-$root/build-tsan}
jobs=$(nproc)
# The programs and the filters of their threaded suites.
targets=()
declare -A filters=()
while read -r program filter _; do
  targets+=("$program")
  filters[$program]=$filter
done < <(grep '^tests/' "$root/cmake/tsan_suites.txt")
if [ "$phase" != run ]; then
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQORHS_TSAN=ON -DQORHS_SANITIZE=OFF \
    -DQORHS_BENCH=OFF >/dev/null
  ninja -C "$dir" -j "$jobs" "${targets[@]}"
fi
[ "$phase" != build ] || exit 0
echo "== threaded tests under ThreadSanitizer"
export TZ=UTC QORHS_REGISTRY=:memory:
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
# Address-space randomisation on newer kernels can break TSan's fixed memory
# layout; run without it where setarch allows.
run=()
if setarch "$(uname -m)" -R true 2>/dev/null; then run=(setarch "$(uname -m)" -R); fi
# Runs one test executable (with its filter) into <name>.tsan.log.
run_one() {
  local t=$1 name=${1##*/} filter=()
  if [ "${filters[$t]}" != "*" ]; then filter=(--gtest_filter="${filters[$t]}"); fi
  timeout 300 "${run[@]}" "$dir/$t" --gtest_brief=1 "${filter[@]}" >"$dir/$name.tsan.log" 2>&1
}
# The executables run as many at a time as there are processors; each
# result is printed as it finishes.
fail=0
declare -A running=()
reap() {
  local pid rc=0 name
  wait -n -p pid "${!running[@]}" || rc=$?
  name=${running[$pid]##*/}
  unset "running[$pid]"
  if [ "$rc" -eq 0 ]; then
    echo "tsan: $name passed"
  else
    echo "tsan: $name FAILED (log: $dir/$name.tsan.log)"
    tail -n 60 "$dir/$name.tsan.log"
    fail=1
  fi
}
for t in "${targets[@]}"; do
  while [ ${#running[@]} -ge "$jobs" ]; do reap; done
  run_one "$t" &
  running[$!]=$t
done
while [ ${#running[@]} -gt 0 ]; do reap; done
exit $fail
