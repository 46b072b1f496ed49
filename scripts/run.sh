#!/usr/bin/env bash
# Sets up the machine, builds what the example application needs and starts it
# (build/examples/hello: the container as "hello", its settings and package).
# With arguments, runs the container executable with them instead
# (for example: scripts/run.sh --version).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build" -- example_hello
if [ $# -gt 0 ]; then
  exec "$root/build/startup/qorhs" "$@"
fi
app="$root/build/examples/hello"
set +e
"$app/hello"
code=$?
set -e
echo "hello exited with code $code; its log: $app/hello.log"
exit $code
