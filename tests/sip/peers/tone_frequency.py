#!/usr/bin/env python3
"""Prints the strongest frequency (Hz, one decimal) of a 16-bit PCM WAV file.

tone_frequency.py FILE
    measured over the file's middle, skipping its first and last half second.
tone_frequency.py FILE --after HZ F1 F2
    prints the amplitudes (the peak value of a sine) at F1 and F2 Hz of all
    that follows the last half second whose strongest frequency is HZ
    (within 5 Hz), from half a second after it: what a recording holds
    after an earlier tone.
"""
import sys
import wave

import numpy as np


def strongest(samples, rate):
    window = np.hanning(len(samples))
    spectrum = np.abs(np.fft.rfft(samples * window))
    peak = int(np.argmax(spectrum[1:])) + 1
    shift = 0.0
    # Parabolic interpolation between the bins around the peak.
    if 0 < peak < len(spectrum) - 1:
        a, b, c = spectrum[peak - 1], spectrum[peak], spectrum[peak + 1]
        if a - 2 * b + c != 0:
            shift = 0.5 * (a - c) / (a - 2 * b + c)
    return (peak + shift) * rate / len(samples)


def main():
    with wave.open(sys.argv[1], "rb") as w:
        rate = w.getframerate()
        channels = w.getnchannels()
        data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64)
    if channels > 1:
        data = data[::channels]
    if len(sys.argv) > 5 and sys.argv[2] == "--after":
        earlier = float(sys.argv[3])
        step = rate // 2
        parts = [data[i:i + step] for i in range(0, len(data) - step + 1, step)]
        last = -1
        for i, part in enumerate(parts):
            if np.sqrt(np.mean(part ** 2)) > 1 and abs(strongest(part, rate) - earlier) <= 5:
                last = i
        rest = data[(last + 2) * step:]
        t = np.arange(len(rest)) / rate
        amplitudes = []
        for f in (float(sys.argv[4]), float(sys.argv[5])):
            z = np.sum(rest * np.exp(-2j * np.pi * f * t)) if len(rest) >= step else 0
            amplitudes.append(2 * abs(z) / max(len(rest), 1))
        print("%.1f %.1f" % tuple(amplitudes))
        return
    data = data[rate // 2: len(data) - rate // 2]
    if len(data) < rate // 2:
        print("0.0")
        return
    print("%.1f" % strongest(data, rate))


if __name__ == "__main__":
    main()
