#!/usr/bin/env bash
# Sets up the machine, builds the example application, runs it on a virtual
# X screen of its own (Xvfb, 1920x1080, a free display number) and saves a
# PNG picture of that screen once the example's window shows:
#
#     bash scripts/screenshot.sh [picture.png]      (default: hello.png)
#
# The example closes its window by itself after 10 seconds; the script then
# prints its exit code like scripts/run.sh.
case "${1:-}" in -h | --help) sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0 ;; esac
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-hello.png}
case "$out" in /*) ;; *) out="$PWD/$out" ;; esac

"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build" -- example_hello
app="$root/build/examples/hello"

work=$(mktemp -d)
server=""
example=""
# shellcheck disable=SC2317  # run by the trap
cleanup() {
  if [ -n "$example" ]; then kill "$example" 2>/dev/null || true; fi
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display number and writes it to descriptor 3.
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
server=$!
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
if [ ! -s "$work/display" ]; then
  echo "screenshot: Xvfb did not start:" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi
DISPLAY=":$(head -n 1 "$work/display")"
export DISPLAY

# The example chooses the X display because DISPLAY is set.
env -u QORHS_DISPLAY "$app/hello" &
example=$!
shown=""
for _ in $(seq 150); do
  shown=$(xdotool search --onlyvisible --name '^Hello$' 2>/dev/null | head -n 1 || true)
  [ -n "$shown" ] && break
  kill -0 "$example" 2>/dev/null || break
  sleep 0.2
done
if [ -z "$shown" ]; then
  echo "screenshot: the example's window did not show on $DISPLAY; its log: $app/hello.log" >&2
  exit 1
fi

xwd -root -silent | convert xwd:- "png:$out"
echo "screenshot: $out (display $DISPLAY, window $(xwininfo -id "$shown" | sed -n 's/.*-geometry //p'))"

set +e
wait "$example"
code=$?
set -e
example=""
echo "hello exited with code $code; its log: $app/hello.log"
exit $code
