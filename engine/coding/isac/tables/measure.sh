#!/usr/bin/env bash
# Makes the measurement signals (espeak-ng speech in five voices at three
# rates, sox noises and tones, 16 kHz), runs the masking analysis over them
# and regenerates ../lpc_tables.cpp and ../isac_tables.cpp.
#
# Usage: engine/coding/isac/tables/measure.sh   (from the repository root)
set -euo pipefail
root=$(cd "$(dirname "$0")/../../../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
text="The quick brown fox jumps over the lazy dog. Please call me back tomorrow morning at nine, or leave a message after the tone. Numbers: one, two, three, four, five."
i=0
for voice in en en-us de fr es; do
  for rate in 110 170 230; do
    i=$((i + 1))
    espeak-ng -v "$voice" -s "$rate" -w "$work/sp$i.wav" "$text"
    sox -D "$work/sp$i.wav" -r 16000 -c 1 -e signed -b 16 -L "$work/sp$i.raw"
  done
done
raw="-r 16000 -c 1 -e signed -b 16 -L"
sox -D -R -n $raw "$work/n1.raw" synth 3 whitenoise vol 0.05
sox -D -R -n $raw "$work/n2.raw" synth 3 pinknoise vol 0.2
sox -D -R -n $raw "$work/n3.raw" synth 3 brownnoise vol 0.3
sox -D -n $raw "$work/t1.raw" synth 2 sine 300 sine 1200 vol 0.3
sox -D -n $raw "$work/t2.raw" synth 2 sawtooth 140 vol 0.3

# The measuring program needs the analysis but none of the LPC tables it
# helps to design: empty stand-ins complete the link.
isac="$root/engine/coding/isac"
python3 - "$isac/lpc_tables.h" > "$work/empty_tables.cpp" <<'PY'
import re, sys
print('#include "engine/coding/isac/lpc_tables.h"')
for line in open(sys.argv[1]):
    m = re.match(r"extern (const .*);", line.strip())
    if m:
        print(m.group(1) + " = {};")
PY
g++ -std=c++20 -O2 -I"$root" -I"$root/platform/include" "$isac/tables/measure_lpc.cpp" \
  $(ls "$isac"/*.cpp | grep -v lpc_tables.cpp) "$root"/engine/coding/signal/*.cpp "$work/empty_tables.cpp" \
  -o "$work/measure_lpc"
"$work/measure_lpc" "$work"/*.raw > "$work/lars.txt"
python3 "$isac/tables/make_isac_tables.py" > "$isac/isac_tables.cpp"
python3 "$isac/tables/make_lpc_tables.py" "$work/lars.txt" > "$isac/lpc_tables.cpp"
