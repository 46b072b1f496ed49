#!/usr/bin/env python3
"""Prints the strongest frequency (Hz, one decimal) of a 16-bit PCM WAV file,
measured over its middle, skipping the first and last half second."""
import sys
import wave

import numpy as np


def main():
    with wave.open(sys.argv[1], "rb") as w:
        rate = w.getframerate()
        channels = w.getnchannels()
        data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64)
    if channels > 1:
        data = data[::channels]
    data = data[rate // 2: len(data) - rate // 2]
    if len(data) < rate // 2:
        print("0.0")
        return
    window = np.hanning(len(data))
    spectrum = np.abs(np.fft.rfft(data * window))
    peak = int(np.argmax(spectrum[1:])) + 1
    # Parabolic interpolation between the bins around the peak.
    if 0 < peak < len(spectrum) - 1:
        a, b, c = spectrum[peak - 1], spectrum[peak], spectrum[peak + 1]
        shift = 0.5 * (a - c) / (a - 2 * b + c) if (a - 2 * b + c) != 0 else 0.0
    else:
        shift = 0.0
    print("%.1f" % ((peak + shift) * rate / len(data)))


if __name__ == "__main__":
    main()
