#!/usr/bin/env python3
"""Prints the DTMF digits heard in a 16-bit PCM WAV file, in order.

dtmf_digits.py FILE

The file is read in 20 ms windows (10 ms apart); a window holds a digit when
one row and one column frequency of the keypad together carry most of its
energy. A digit is reported once per stretch of windows that hold it.
"""
import sys
import wave

import numpy as np

ROWS = (697.0, 770.0, 852.0, 941.0)
COLUMNS = (1209.0, 1336.0, 1477.0, 1633.0)
KEYS = ("123A", "456B", "789C", "*0#D")


def power(part, rate, f):
    t = np.arange(len(part)) / rate
    z = np.sum(part * np.exp(-2j * np.pi * f * t))
    return abs(z) ** 2


def main():
    with wave.open(sys.argv[1], "rb") as w:
        rate = w.getframerate()
        channels = w.getnchannels()
        data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64)
    if channels > 1:
        data = data[::channels]
    size, hop = rate // 50, rate // 100
    window = np.hanning(size)
    digits = []
    last = None
    for start in range(0, len(data) - size + 1, hop):
        part = data[start:start + size] * window
        energy = np.sum(part ** 2) * size / 2  # what the tones' powers add up to
        key = None
        if np.sqrt(np.mean(data[start:start + size] ** 2)) > 100:
            rows = [power(part, rate, f) for f in ROWS]
            columns = [power(part, rate, f) for f in COLUMNS]
            r, c = int(np.argmax(rows)), int(np.argmax(columns))
            if rows[r] + columns[c] > 0.5 * energy and min(rows[r], columns[c]) > 0.1 * energy:
                key = KEYS[r][c]
        if key is not None and key != last:
            digits.append(key)
        last = key
    print("".join(digits))


if __name__ == "__main__":
    main()
