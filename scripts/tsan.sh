#!/usr/bin/env bash
# ThreadSanitizer run of the tests that drive code from several threads: the
# window manager, the audio system and devices, the slot tables of the
# platform base, completion ports and sockets, the ALSA backend's stream
# threads, the voice engine (with its lossy UDP call through a relay) and
# the threaded audio-coding and RTP tests, the SIP user agent, the
# container's call delivery and its directory contact queries, the script
# list and database classes, the
# COM table's proxies handed between threads and the media file module
# driven from a player and a control thread, the sound recording jobs'
# capture threads, the play and ring-tone jobs' threads,
# the media graph's feed thread decoding streamed media for the device
# and its sample grabber,
# the skin image cache loaded and swept from several threads, the video
# receiver fed and drained from two threads, the AVI recorder's thread
# stopped while frames and audio arrive and the video file player asked
# from two threads, the socket helpers with their servers and the instance
# commands between threads, the container window router serving another
# thread's messages and window-record look-ups racing the records' removal.
# Builds only those
# tests in a -DQORHS_TSAN=ON tree and runs them, each bounded in time, as
# many at a time as there are processors. Usage: scripts/tsan.sh [build-dir]
case "${1:-}" in -h | --help) sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0 ;; esac
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Compiler-cache entries hold paths relative to the checkout, so a fresh
# clone elsewhere reuses them.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
# Test programs compile with a precompiled header, which the cache takes only
# with these relaxations (the header is made just before its users).
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
dir=${1:-$root/build-tsan}
jobs=$(nproc)
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQORHS_TSAN=ON -DQORHS_SANITIZE=OFF \
  -DQORHS_BENCH=OFF >/dev/null
# Whole executables, or the threaded suites of one (filters below).
targets=(tests/platform/user/tests_platform_user tests/platform/audio/tests_platform_audio
  tests/engine/device/tests_engine_device tests/platform/base/tests_platform_base
  tests/platform/net/tests_platform_net tests/engine/voice/tests_engine_voice
  tests/engine/coding/tests_engine_coding tests/engine/rtp/tests_engine_rtp
  tests/sip/tests_sip tests/htmlhost/tests_htmlhost tests/platform/audio/tests_platform_audio_peer
  tests/script/tests_script tests/platform/com/tests_platform_com
  tests/engine/media/tests_engine_media tests/sound/tests_sound tests/ui/skin/tests_ui_skin
  tests/engine/video/tests_engine_video tests/services/tests_services
  tests/engine/voice/tests_engine_voice_peer tests/ui/tests_ui)
# The tooltip control relays its tools' messages from their own threads.
targets+=(tests/platform/controls/tests_platform_controls)
# URL monikers hand a transfer thread's notifications to the binding thread;
# downloads run on threads of their own, behaviour images on the image thread.
targets+=(tests/platform/inet/tests_platform_inet_peer tests/htmlhost/tests_htmlhost_peer)
# Web pictures of a page are downloaded on threads of their own; web pages
# and their parts are fetched on workers that answer on the window thread.
targets+=(tests/browser/tests_browser_peer tests/browser/tests_browser)
# The display connection is opened on a helper thread with a time limit.
targets+=(tests/platform/display/tests_platform_display_peer tests/platform/display/tests_platform_display)
ninja -C "$dir" -j "$jobs" "${targets[@]}"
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
  case $name in
    tests_platform_base) filter=(--gtest_filter='*Handle*:*Slot*:Heap.CompactionBesideBusyThreads') ;;
    tests_platform_net) filter=(--gtest_filter='Iocp*:Socket*:OverlappedStream*') ;;
    tests_services) filter=(--gtest_filter='SockHelp*:RecServer*:Smtp*:HttpProxy*:IPCChannel*:PipeSend*:HttpServer*:HttpEventQueue*:WsServer*:HostMonitor*:NetworkMonitor*:InstanceCommand*:ShellWatcher*') ;;
    tests_engine_coding | tests_engine_rtp) filter=(--gtest_filter='*Threads*') ;;
    tests_platform_audio_peer) filter=(--gtest_filter='AlsaBackend*:MediaGraph*:StreamedMedia*') ;;
    tests_platform_inet_peer) filter=(--gtest_filter='MonikerPeer*') ;;
    tests_htmlhost_peer) filter=(--gtest_filter='DownloadPeer*:ContactsQueryPeer*') ;;
    tests_browser_peer) filter=(--gtest_filter='WebImage*') ;;
    tests_browser)
      filter=(--gtest_filter='BrowserControlTest.WebPages*:BrowserControlTest.PartsAddedLater*:BrowserControlTest.LeavingAPage*:BrowserControlTest.Credentials*')
      ;;
    tests_engine_voice_peer) filter=(--gtest_filter='LossyCall*') ;;
    tests_script) filter=(--gtest_filter='ListObject*:SQLiteObject*') ;;
    # The recorder's single-threaded failure-point loops take minutes here.
    tests_sip) filter=(--gtest_filter='-RecordingFaults.*') ;;
    tests_platform_com) filter=(--gtest_filter='ComThread*:ProxyChain*') ;;
    tests_ui) filter=(--gtest_filter='Router*:MotionThreads*:Capture*:Slide*:ProxySlide*:WindowRecordThreads*') ;;
    tests_engine_media) filter=(--gtest_filter='MediaFileThreads*') ;;
    tests_platform_controls) filter=(--gtest_filter='ToolTip*:CommDlg*') ;;
    tests_sound) filter=(--gtest_filter='RecordJob*:PlayJob*:RingTone*') ;;
    tests_ui_skin) filter=(--gtest_filter='SkinImageCacheThreads*:SkinLayerThreads*:Splash*') ;;
    tests_engine_video)
      filter=(--gtest_filter='VideoReceiverThreads*:VideoCodingModuleThreads*:JitterBufferTest.StopWakes*:JitterBufferTest.WaitEnds*:VideoReceiverTest.RenderWait*')
      ;;
  esac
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
