#!/usr/bin/env python3
"""Measures concealment quality over the lost stretches of a stream.

Usage: jbuf_conceal_measure.py REF TEST SILENCE REPEAT STRETCHES

REF is the loss-free jitter-buffer output, TEST its output with losses,
SILENCE and REPEAT the loss-free output with each lost stretch replaced by
zeros or by the packet before it (all raw 16-bit little-endian, 8 kHz).
STRETCHES lists "start length" pairs (samples of REF) one a line.

Time stretching moves samples, so each stretch of TEST is first aligned to
REF by cross-correlating 40 ms of context before it (offsets of +-600).
Prints one line per method: name, segmental SNR (dB, 10 ms segments, each
limited to -10..35 dB) and log-spectral distance (dB, 16 ms frames every 4 ms).
"""
import sys

import numpy as np


def load(path):
    return np.fromfile(path, dtype="<i2").astype(np.float64)


def segmental_snr(ref, test):
    values = []
    for at in range(0, len(ref) - 79, 80):
        r = ref[at:at + 80]
        e = r - test[at:at + 80]
        sig = np.sum(r * r)
        if sig < 80 * 100.0:  # skip near-silent segments
            continue
        snr = 10 * np.log10(sig / max(np.sum(e * e), 1.0))
        values.append(min(35.0, max(-10.0, snr)))
    return values


def lsd(ref, test):
    values = []
    window = np.hanning(128)
    for at in range(0, len(ref) - 127, 32):
        r = ref[at:at + 128]
        if np.sum(r * r) < 128 * 100.0:
            continue
        pr = np.abs(np.fft.rfft(r * window)) ** 2 + 1e3
        pt = np.abs(np.fft.rfft(test[at:at + 128] * window)) ** 2 + 1e3
        d = 10 * np.log10(pr) - 10 * np.log10(pt)
        values.append(float(np.sqrt(np.mean(d * d))))
    return values


def align(ref, test, start, length):
    ctx = 320
    if start - ctx < 0:
        return 0
    a = ref[start - ctx:start]
    best, best_off = -np.inf, 0
    for off in range(-600, 601):
        b0 = start - ctx + off
        if b0 < 0 or b0 + ctx + length > len(test):
            continue
        b = test[b0:b0 + ctx]
        den = np.sqrt(np.sum(a * a) * np.sum(b * b))
        c = np.sum(a * b) / den if den > 0 else -1
        if c > best:
            best, best_off = c, off
    return best_off


def main():
    ref, test, silence, repeat = (load(p) for p in sys.argv[1:5])
    stretches = []
    with open(sys.argv[5]) as f:
        for line in f:
            if line.strip():
                s, n = line.split()
                stretches.append((int(s), int(n)))
    results = {"jbuf": ([], []), "silence": ([], []), "repeat": ([], [])}
    for start, length in stretches:
        if start + length + 600 > len(ref) or start < 400:
            continue
        r = ref[start:start + length]
        off = align(ref, test, start, length)
        t = test[start + off:start + off + length]
        for name, cand in (("jbuf", t), ("silence", silence[start:start + length]),
                           ("repeat", repeat[start:start + length])):
            results[name][0].extend(segmental_snr(r, cand))
            results[name][1].extend(lsd(r, cand))
    for name in ("jbuf", "silence", "repeat"):
        snr, dist = results[name]
        print(f"{name} {np.mean(snr) if snr else 0.0:.3f} {np.mean(dist) if dist else 0.0:.3f} {len(snr)}")


if __name__ == "__main__":
    main()
