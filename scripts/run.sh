#!/usr/bin/env bash
# Sets up the machine, builds, and runs the container executable.
# Arguments are passed to qorhs (default: --version).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build" -DQORHS_BENCH=OFF
if [ $# -eq 0 ]; then set -- --version; fi
exec "$root/build/startup/qorhs" "$@"
