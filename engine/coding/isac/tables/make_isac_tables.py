#!/usr/bin/env python3
"""Writes ../isac_tables.cpp: the iSAC tables that are designed rather than
given row by row. Run once; the output is checked in. The method for every
table is described in README.md beside this script.

Usage: python3 make_isac_tables.py > ../isac_tables.cpp
"""
import math

OUT = []


def emit(s=""):
    OUT.append(s)


def fmt_list(values, per_line, fmt):
    lines = []
    for i in range(0, len(values), per_line):
        lines.append("    " + ", ".join(fmt(v) for v in values[i:i + per_line]) + ",")
    return "\n".join(lines)


# ---------------------------------------------------------------------------
# Masking analysis window: fixed points, shape-preserving cubic (Fritsch-
# Carlson / PCHIP) between them, the cubic n(n+1)(n+2)/6 rise up to index 10.
# ---------------------------------------------------------------------------
KNOTS = [(10, 2.18e-06), (50, 0.00023946), (100, 0.00195799), (150, 0.00600973),
         (200, 0.00949098), (201, 0.00949294), (220, 0.0084728), (240, 0.00456935),
         (250, 0.0015569), (255, 0.00015881)]


def pchip_slopes(xs, ys):
    n = len(xs)
    h = [xs[i + 1] - xs[i] for i in range(n - 1)]
    d = [(ys[i + 1] - ys[i]) / h[i] for i in range(n - 1)]
    m = [0.0] * n
    for i in range(1, n - 1):
        if d[i - 1] * d[i] <= 0:
            m[i] = 0.0
        else:
            w1 = 2 * h[i] + h[i - 1]
            w2 = h[i] + 2 * h[i - 1]
            m[i] = (w1 + w2) / (w1 / d[i - 1] + w2 / d[i])
    return m, d


def window():
    c = 2.18e-06 / (10 * 11 * 12 / 6.0)
    xs = [k for k, _ in KNOTS]
    ys = [v for _, v in KNOTS]
    m, d = pchip_slopes(xs, ys)
    # End slopes: at 10 the slope of the cubic rise, at 255 the last chord.
    m[0] = c * (3 * 10 * 10 + 6 * 10 + 2) / 6.0
    m[-1] = d[-1]
    w = []
    for n in range(256):
        if n <= 10:
            w.append(c * n * (n + 1) * (n + 2) / 6.0)
            continue
        i = max(j for j in range(len(xs) - 1) if xs[j] <= n)
        if n == xs[-1]:
            w.append(ys[-1])
            continue
        h = xs[i + 1] - xs[i]
        t = (n - xs[i]) / h
        h00 = 2 * t ** 3 - 3 * t ** 2 + 1
        h10 = t ** 3 - 2 * t ** 2 + t
        h01 = -2 * t ** 3 + 3 * t ** 2
        h11 = t ** 3 - t ** 2
        w.append(h00 * ys[i] + h10 * h * m[i] + h01 * ys[i + 1] + h11 * h * m[i + 1])
    for k, v in KNOTS:
        w[k] = v
    return w


# ---------------------------------------------------------------------------
# Cumulative tables: symbol weights from a model, each symbol at least
# `floor` counts, scaled to the total the table must span.
# ---------------------------------------------------------------------------
def cdf_from_weights(weights, total=65535, floor=2, fixed=None):
    """fixed: {symbol: count} kept exactly; the rest share what remains."""
    fixed = fixed or {}
    free = [i for i in range(len(weights)) if i not in fixed]
    budget = total - sum(fixed.values()) - floor * len(free)
    wsum = sum(weights[i] for i in free)
    counts = {}
    acc = 0.0
    given = 0
    for i in free:
        acc += weights[i] / wsum * budget
        c = int(round(acc)) - given
        given += c
        counts[i] = floor + c
    counts.update(fixed)
    cdf = [0]
    for i in range(len(weights)):
        cdf.append(cdf[-1] + counts[i])
    assert cdf[-1] == total, cdf[-1]
    assert all(cdf[i + 1] > cdf[i] for i in range(len(weights)))
    return cdf


def laplace(n, centre, spread):
    return [math.exp(-abs(i - centre) / spread) for i in range(n)]


# ---------------------------------------------------------------------------
# Pitch gains: the combined index (i0, i1, i2) names a point of the
# transform domain (coefficients 0..2 on a 0.125 grid, coefficient 3 zero);
# its four gains are sin() of the inverse transform, in Q12, kept within
# 0..0.45.
# ---------------------------------------------------------------------------
T = [[-0.5, -0.5, -0.5, -0.5],
     [0.67082039, 0.2236068, -0.2236068, -0.67082039],
     [0.5, -0.5, -0.5, 0.5],
     [0.2236068, -0.67082039, 0.67082039, -0.2236068]]
GAIN_LOWER = [-7, -2, -1]


def pitch_gain_tables():
    rows = [[], [], [], []]
    points = []
    for idx in range(144):
        i0, r = divmod(idx, 18)
        i1, i2 = divmod(r, 3)
        c = [(i0 + GAIN_LOWER[0]) * 0.125, (i1 + GAIN_LOWER[1]) * 0.125, (i2 + GAIN_LOWER[2]) * 0.125]
        points.append(c)
        for j in range(4):
            s = sum(T[k][j] * c[k] for k in range(3))
            g = int(math.floor(4096 * math.sin(s) + 0.5))
            rows[j].append(min(1843, max(0, g)))
    return rows, points


def pitch_gain_cdf(points):
    # Unvoiced frames dominate (all gains near zero: index 133); voiced ones
    # spread over moderate mean gains with small slopes across the frame.
    weights = []
    for c0, c1, c2 in points:
        mean_gain = -c0 / 2.0
        w = 0.6 * math.exp(-0.5 * (mean_gain / 0.03) ** 2) + 0.4 * math.exp(-0.5 * ((mean_gain - 0.2) / 0.12) ** 2)
        w *= math.exp(-0.5 * (c1 / 0.12) ** 2) * math.exp(-0.5 * (c2 / 0.08) ** 2)
        weights.append(w)
    # The ends of the table are given: 0, 2, 4, 6, 64, 901 ... 65531, 65533, 65535.
    fixed = {0: 2, 1: 2, 2: 2, 3: 58, 4: 837, 142: 2, 143: 2}
    return cdf_from_weights(weights, fixed=fixed)


# ---------------------------------------------------------------------------
# Pitch lags, per voicing class.
# ---------------------------------------------------------------------------
LAG_CLASSES = [
    # name, step, lower, upper, recon2 (min, max, middle), recon4
    ("Low", 2.0, [-140, -9, 0, -4], [-20, 9, 0, 4], (-17.2138507, 17.10976611, None), (-7.76246496, 7.78434291, None)),
    ("Mid", 1.0, [-280, -17, 0, -9], [-40, 17, 0, 9], (-16.891839, 16.94086895, -0.01722509),
     (-8.60409403, 8.64160364, 0.02822649)),
    ("High", 0.5, [-552, -34, 0, -16], [-80, 32, 0, 17], (-17.07263295, 15.96662441, None),
     (-7.98331221, 8.53631648, None)),
]


def reconstruction(count, centre, levels):
    lo, hi, mid = levels
    if mid is None:
        return [lo + (hi - lo) * i / (count - 1) for i in range(count)]
    out = []
    for i in range(count):
        if i <= centre:
            out.append(lo + (mid - lo) * i / centre)
        else:
            out.append(mid + (hi - mid) * (i - centre) / (count - 1 - centre))
    out[centre] = mid
    return out


def lag_tables():
    result = []
    for name, step, lower, upper, r2, r4 in LAG_CLASSES:
        counts = [upper[k] - lower[k] + 1 for k in range(4)]
        cdfs = []
        # Coefficient 1 is -2 x the mean lag: a log-normal spread of mean
        # lags around 60 samples (8 kHz), at least two counts per symbol.
        w = []
        for i in range(counts[0]):
            lag = -(i + lower[0]) * step / 2.0
            w.append(math.exp(-0.5 * (math.log(lag / 60.0) / 0.45) ** 2))
        cdfs.append(cdf_from_weights(w))
        # Coefficients 2 and 4 are the lag slopes across the frame: Laplacian
        # around zero change with a spread of about 2.5 lag samples.
        for k in (1, 3):
            centre = -lower[k]
            cdfs.append(cdf_from_weights(laplace(counts[k], centre, 2.5 / step)))
        cdfs.insert(2, [0, 65535])
        rec2 = reconstruction(counts[1], -lower[1], r2)
        rec4 = reconstruction(counts[3], -lower[3], r4)
        result.append((name, cdfs, rec2, rec4))
    return result


# ---------------------------------------------------------------------------
# Spectrum envelope: reflection-coefficient indices and the gain index.
# ---------------------------------------------------------------------------
def spectrum_tables():
    rc = []
    # The first reflection coefficient of a speech envelope leans to large
    # magnitudes; the later ones gather around the middle interval.
    centres = [3.0, 6.0, 4.5, 5.5, 5.0, 5.0]
    spreads = [2.0, 1.6, 1.3, 1.1, 1.0, 0.9]
    for k in range(6):
        rc.append(cdf_from_weights(laplace(11, centres[k], spreads[k]), floor=20))
    gain = cdf_from_weights([math.exp(-0.5 * ((i - 11.0) / 3.0) ** 2) for i in range(18)], floor=20)
    return rc, gain


def main():
    emit("// iSAC tables designed for this codec (window shape between its fixed")
    emit("// points, pitch-gain and pitch-lag tables, spectrum-envelope cumulative")
    emit("// tables). Written by tables/make_isac_tables.py; see tables/README.md.")
    emit('#include "engine/coding/isac/isac_tables.h"')
    emit()
    w = window()
    emit("const double kIsacMaskingWindowTable[kIsacMaskingWindow] = {")
    emit(fmt_list(w, 4, lambda v: "%.10e" % v))
    emit("};")
    emit()
    rows, points = pitch_gain_tables()
    for j in range(4):
        emit("const int16_t kIsacPitchGain%d[144] = {" % (j + 1))
        emit(fmt_list(rows[j], 12, str))
        emit("};")
    cdf = pitch_gain_cdf(points)
    emit("const uint16_t kIsacPitchGainCdf[145] = {")
    emit(fmt_list(cdf, 12, str))
    emit("};")
    emit()
    for name, cdfs, rec2, rec4 in lag_tables():
        for k, c in enumerate(cdfs):
            emit("const uint16_t kIsacPitchLagCdf%d%s[%d] = {" % (k + 1, name, len(c)))
            emit(fmt_list(c, 12, str))
            emit("};")
        emit("const double kIsacPitchLagMean2%s[%d] = {" % (name, len(rec2)))
        emit(fmt_list(rec2, 4, lambda v: "%.8f" % v))
        emit("};")
        emit("const double kIsacPitchLagMean4%s[%d] = {" % (name, len(rec4)))
        emit(fmt_list(rec4, 4, lambda v: "%.8f" % v))
        emit("};")
        emit()
    rc, gain = spectrum_tables()
    emit("const uint16_t kIsacSpecRcCdf[6][12] = {")
    for c in rc:
        emit("    {" + ", ".join(str(v) for v in c) + "},")
    emit("};")
    emit("const uint16_t kIsacSpecGainCdf[19] = {")
    emit(fmt_list(gain, 19, str))
    emit("};")
    print("\n".join(OUT))


if __name__ == "__main__":
    main()
