#!/usr/bin/env bash
# Sets up the machine, builds what an example application needs and starts it:
#
#     bash scripts/run.sh            the hello example (build/examples/hello)
#     bash scripts/run.sh phone      the phone example (build/examples/phone);
#                                    (examples/phone/phone.def names its SIP server)
#     bash scripts/run.sh ARGS...    the container executable with ARGS
#                                    (for example: scripts/run.sh --version)
#     bash scripts/run.sh --help     this text
#
# An example's folder holds the container copied under the example's name,
# its settings file and its package. The script prints the exit code and
# where the example's log is.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
case "${1:-}" in
  -h | --help)
    sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"
    exit 0
    ;;
esac
example=hello
if [ "${1:-}" = phone ] && [ $# -eq 1 ]; then
  example=phone
  shift
fi
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build" -- "example_$example"
if [ $# -gt 0 ]; then
  exec "$root/build/startup/qorhs" "$@"
fi
app="$root/build/examples/$example"
set +e
"$app/$example"
code=$?
set -e
echo "$example exited with code $code; its log: $app/$example.log"
exit $code
