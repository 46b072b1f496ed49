#!/usr/bin/env python3
"""Writes ../lpc_tables.cpp: the iSAC LPC coding tables designed for this
codec. The method is described in README.md beside this script.

Usage: python3 make_lpc_tables.py lars.txt > ../lpc_tables.cpp
where lars.txt holds the measured LAR-domain values, one 30 ms frame of
120 values per line (measure_lpc.cpp).
"""
import math
import sys

GAIN_MEANS = [-6.86881911, -5.35075273, -6.8679268, -5.36200897, -6.86401538, -5.36921533,
              -6.86802969, -5.36893966, -6.86538097, -5.36315063, -6.85535304, -5.35155315]
SHAPE_MEANS_GIVEN = [-0.91232981, 0.26258634, -0.33716701]
GAIN_LEFT = [[-0.79742827, 0.60341375], [0.60341375, 0.79742827]]
GAIN_RIGHT_ROW0 = [0.14572837, -0.45446306, 0.61990621, -0.52197033, 0.32145074, -0.110269]
SHAPE_LEFT_ROW0 = [0.98889721, 0.00293558, -0.00035282, 0.01156321, -0.00195341, -0.00937631]
SHAPE_RIGHT_ROW0 = [0.13427386, -0.35132558, 0.52506528, -0.59419077, 0.45075085, -0.16312057]
GAIN_OFFSETS = [3, 6, 4, 6, 6, 9, 5, 16, 11, 34, 32, 47]
GAIN_MAXIMA = [6, 12, 8, 14, 10, 19, 12, 31, 22, 56, 52, 138]
GAIN_LEVEL_OFFSETS = [0, 7, 20, 29, 44, 55, 75, 88, 120, 143, 200, 253]
GAIN_STARTS = [3, 6, 4, 7, 5, 10, 6, 16, 11, 28, 26, 69]
SCALE_LO = 2.0999999046325684
SCALE_HI = 0.44999998807907104
SHAPE_LEVELS = 578
SHAPE_SINGLES = 29
SHAPE_MAX = 49
FLOOR = 4

UB_LEVELS12 = [13, 15, 19, 27, 19, 24, 32, 48]
UB_START12 = [6, 7, 9, 13, 9, 12, 16, 24]
UB_LEVELS16 = [13, 15, 17, 29, 15, 16, 20, 35, 20, 20, 27, 54, 25, 27, 33, 70]
UB_START16 = [6, 7, 8, 14, 7, 8, 10, 17, 10, 10, 13, 27, 12, 13, 16, 35]
UB_GAIN_LEVELS = [17, 20, 25, 45, 77, 170]
UB_GAIN_START = [8, 10, 12, 22, 38, 85]


def jacobi(a):
    """Eigenvalues and eigenvectors (columns) of a symmetric matrix."""
    n = len(a)
    a = [row[:] for row in a]
    v = [[1.0 if i == j else 0.0 for j in range(n)] for i in range(n)]
    for _ in range(100):
        off = sum(a[i][j] ** 2 for i in range(n) for j in range(n) if i != j)
        if off < 1e-22:
            break
        for p in range(n):
            for q in range(p + 1, n):
                if abs(a[p][q]) < 1e-300:
                    continue
                theta = (a[q][q] - a[p][p]) / (2 * a[p][q])
                t = (1 if theta >= 0 else -1) / (abs(theta) + math.sqrt(theta * theta + 1))
                c = 1 / math.sqrt(t * t + 1)
                s = t * c
                for k in range(n):
                    akp, akq = a[k][p], a[k][q]
                    a[k][p] = c * akp - s * akq
                    a[k][q] = s * akp + c * akq
                for k in range(n):
                    apk, aqk = a[p][k], a[q][k]
                    a[p][k] = c * apk - s * aqk
                    a[q][k] = s * apk + c * aqk
                for k in range(n):
                    vkp, vkq = v[k][p], v[k][q]
                    v[k][p] = c * vkp - s * vkq
                    v[k][q] = s * vkp + c * vkq
    return [a[i][i] for i in range(n)], v


def covariance(rows):
    n = len(rows[0])
    m = len(rows)
    return [[sum(r[i] * r[j] for r in rows) / m for j in range(n)] for i in range(n)]


def sorted_eigenvectors(cov, descending):
    values, vectors = jacobi(cov)
    n = len(cov)
    order = sorted(range(n), key=lambda i: values[i], reverse=descending)
    out = []
    for i in order:
        vec = [vectors[k][i] for k in range(n)]
        big = max(range(n), key=lambda k: abs(vec[k]))
        if vec[big] < 0:
            vec = [-x for x in vec]
        out.append(vec)
    return out  # list of eigenvectors


def gram_schmidt_rows(rows, fixed=1):
    out = [r[:] for r in rows[:fixed]]
    for r in rows[fixed:]:
        w = r[:]
        for u in out:
            d = sum(a * b for a, b in zip(w, u))
            w = [a - d * b for a, b in zip(w, u)]
        norm = math.sqrt(sum(a * a for a in w))
        out.append([a / norm for a in w])
    return out


def cdf_from_counts(counts, floor=FLOOR, total=65535):
    n = len(counts)
    if n == 1:
        return [0, total]
    budget = total - floor * n
    s = float(sum(counts)) or 1.0
    acc, given, cdf = 0.0, 0, [0]
    for c in counts:
        acc += c / s * budget
        step = int(round(acc)) - given
        given += step
        cdf.append(cdf[-1] + floor + step)
    cdf[-1] = total
    assert all(cdf[i] < cdf[i + 1] for i in range(n)), cdf
    return cdf


def gaussian_cdf(levels, centre, sigma):
    return cdf_from_counts([math.exp(-0.5 * ((i - centre) / sigma) ** 2) for i in range(levels)])


def main():
    frames = [[float(x) for x in line.split()] for line in open(sys.argv[1]) if line.strip()]
    # Frames whose gains are finite and positive only.
    frames = [f for f in frames if len(f) == 120 and all(math.isfinite(x) for x in f)]

    # Shape means per (subframe, coefficient), the given leading values kept.
    shape = [[f[20 * k + 2 + n] for k in range(6) for n in range(18)] for f in frames]
    means = [sum(s[i] for s in shape) / len(shape) for i in range(108)]
    means[:3] = SHAPE_MEANS_GIVEN
    scaled = []
    for s in shape:
        v = [[(s[18 * k + n] - means[18 * k + n]) * (SCALE_LO if n < 12 else SCALE_HI) for n in range(18)]
             for k in range(6)]
        scaled.append(v)

    # Left shape transform: eigenvectors of the within-subframe covariance,
    # largest variance first; the given leading entries of row 0 are kept.
    within = covariance([v[k] for v in scaled for k in range(6)])
    cols = sorted_eigenvectors(within, descending=True)
    left = [[cols[m][n] for m in range(18)] for n in range(18)]
    left[0][:6] = SHAPE_LEFT_ROW0

    def apply_left(v):
        return [[sum(v[k][n] * left[n][m] for n in range(18)) for m in range(18)] for k in range(6)]

    t_all = [apply_left(v) for v in scaled]
    # Right shape transform: eigenvectors of the across-subframe covariance
    # (pooled over coefficients), smallest variance first; row 0 given.
    across = covariance([[t[k][m] for k in range(6)] for t in t_all for m in range(18)])
    rows = sorted_eigenvectors(across, descending=False)
    right = gram_schmidt_rows([SHAPE_RIGHT_ROW0] + rows[1:])
    u_all = [[[sum(t[n][m] * right[j][n] for n in range(6)) for m in range(18)] for j in range(6)] for t in t_all]

    # Shape quantisers: index = round(u) + offset within 0..max. Ranges
    # cover the measured spread; the 29 narrowest coefficients get a single
    # level; the total is 578 levels, the last coefficient holding 50.
    spread = []
    values = []
    for i in range(108):
        j, m = divmod(i, 18)
        vs = sorted(u[j][m] for u in u_all)
        values.append(vs)
        spread.append(vs[int(0.98 * (len(vs) - 1))] - vs[int(0.02 * (len(vs) - 1))])
    singles = set(sorted(range(107), key=lambda i: spread[i])[:SHAPE_SINGLES])
    lo = [0] * 108
    hi = [0] * 108

    def ranges(q):
        for i in range(108):
            vs = values[i]
            if i in singles:
                lo[i] = hi[i] = 0
                continue
            a = min(0, int(math.floor(vs[int(q * (len(vs) - 1))] + 0.5)))
            b = max(0, int(math.floor(vs[int((1 - q) * (len(vs) - 1))] + 0.5)))
            if b - a < 1:
                b = a + 1
            if b - a > SHAPE_MAX:
                b = a + SHAPE_MAX
            lo[i], hi[i] = a, b
        lo[107] = min(lo[107], 0)
        hi[107] = lo[107] + SHAPE_MAX
        return sum(hi[i] - lo[i] + 1 for i in range(108))

    a, b = 0.0, 0.49
    for _ in range(60):
        q = (a + b) / 2
        if ranges(q) > SHAPE_LEVELS:
            a = q
        else:
            b = q
    total = ranges(b)
    # Hand out the remaining levels to the widest coefficients.
    order = sorted((i for i in range(107) if i not in singles), key=lambda i: -spread[i])
    k = 0
    while total < SHAPE_LEVELS:
        i = order[k % len(order)]
        if hi[i] - lo[i] < SHAPE_MAX:
            if k % 2:
                lo[i] -= 1
            else:
                hi[i] += 1
            total += 1
        k += 1
    assert total == SHAPE_LEVELS, total
    quant = []
    offset = 0
    levels = []
    for i in range(108):
        quant.append((-lo[i], hi[i] - lo[i], offset))
        levels.extend(float(x) for x in range(lo[i], hi[i] + 1))
        offset += hi[i] - lo[i] + 1
    assert quant[-1][2] == 528 and len(levels) == SHAPE_LEVELS

    shape_cdf, shape_start = [], []
    for i in range(108):
        j, m = divmod(i, 18)
        off, mx, _ = quant[i]
        counts = [0] * (mx + 1)
        for u in u_all:
            idx = min(mx, max(0, int(math.floor(u[j][m] + 0.5)) + off))
            counts[idx] += 1
        shape_cdf.append(cdf_from_counts(counts))
        mode = max(range(mx + 1), key=lambda x: counts[x])
        shape_start.append(min(mx + 1, max(1, mode + 1)))

    # Gains: given means, left transform and quantisers; the right
    # transform from the across-subframe covariance, row 0 given.
    gains_v = []
    for f in frames:
        v = []
        for k in range(6):
            v.append([(math.log(max(f[20 * k + h], 1e-300)) - GAIN_MEANS[2 * k + h]) * 4.0 for h in range(2)])
        gains_v.append([[v[k][0] * GAIN_LEFT[0][m] + v[k][1] * GAIN_LEFT[1][m] for m in range(2)] for k in range(6)])
    gacross = covariance([[t[k][m] - sum(t[q][m] for q in range(6)) / 6 for k in range(6)] for t in gains_v for m in range(2)])
    grows = sorted_eigenvectors(gacross, descending=False)
    gright = gram_schmidt_rows([GAIN_RIGHT_ROW0] + grows[1:])
    glevels = []
    for i in range(12):
        glevels.extend(float(x - GAIN_OFFSETS[i]) for x in range(GAIN_MAXIMA[i] + 1))
    assert len(glevels) == 392
    gain_cdf = []
    for i in range(12):
        j, m = divmod(i, 2)
        counts = [1e-3] * (GAIN_MAXIMA[i] + 1)
        for t in gains_v:
            u = sum(t[n][m] * gright[j][n] for n in range(6))
            idx = min(GAIN_MAXIMA[i], max(0, int(math.floor(u + 0.5)) + GAIN_OFFSETS[i]))
            counts[idx] += 1
        # Levels the measurement never reached share a broad prior around
        # the given start entry, so loud and quiet talkers both code well.
        prior = [math.exp(-0.5 * ((x - GAIN_STARTS[i]) / max(2.0, GAIN_MAXIMA[i] / 4.0)) ** 2) for x in range(GAIN_MAXIMA[i] + 1)]
        n = float(len(gains_v))
        gain_cdf.append(cdf_from_counts([0.5 * c / n + 0.5 * p / sum(prior) for c, p in zip(counts, prior)]))

    out = []
    e = out.append
    e("// iSAC LPC coding tables designed for this codec. Written by")
    e("// tables/make_lpc_tables.py from tables/measure_lpc.cpp measurements; see")
    e("// tables/README.md.")
    e('#include "engine/coding/isac/lpc_tables.h"')
    e("")

    def arr(name, typ, vals, fmt, per=6):
        e("const %s %s[%d] = {" % (typ, name, len(vals)))
        for i in range(0, len(vals), per):
            e("    " + ", ".join(fmt(v) for v in vals[i:i + per]) + ",")
        e("};")

    def mat(name, m):
        e("const double %s[%d][%d] = {" % (name, len(m), len(m[0])))
        for r in m:
            e("    {" + ", ".join("%.8f" % x for x in r) + "},")
        e("};")

    d8 = lambda x: "%.8f" % x
    arr("kIsacLpcGainMeans", "double", GAIN_MEANS, d8)
    arr("kIsacLpcShapeMeans", "double", means, d8)
    mat("kIsacLpcGainLeft", GAIN_LEFT)
    mat("kIsacLpcGainRight", gright)
    mat("kIsacLpcShapeLeft", left)
    mat("kIsacLpcShapeRight", right)
    e("const int16_t kIsacLpcGainQuant[12][3] = {")
    for i in range(12):
        e("    {%d, %d, %d}," % (GAIN_OFFSETS[i], GAIN_MAXIMA[i], GAIN_LEVEL_OFFSETS[i]))
    e("};")
    arr("kIsacLpcGainLevels", "double", glevels, lambda x: "%.1f" % x, 12)
    e("const int16_t kIsacLpcShapeQuant[108][3] = {")
    for q in quant:
        e("    {%d, %d, %d}," % q)
    e("};")
    arr("kIsacLpcShapeLevels", "double", levels, lambda x: "%.1f" % x, 12)
    e("")
    e("namespace {")
    for i, c in enumerate(gain_cdf):
        arr("kGainCdf%d" % i, "uint16_t", c, str, 12)
    for i, c in enumerate(shape_cdf):
        arr("kShapeCdf%d" % i, "uint16_t", c, str, 12)
    ub12 = [gaussian_cdf(n, s - 0.5, max(1.0, n / 6.0)) for n, s in zip(UB_LEVELS12, UB_START12)]
    ub16 = [gaussian_cdf(n, s - 0.5, max(1.0, n / 6.0)) for n, s in zip(UB_LEVELS16, UB_START16)]
    ubg = [gaussian_cdf(n, s - 0.5, max(1.0, n / 6.0)) for n, s in zip(UB_GAIN_LEVELS, UB_GAIN_START)]
    for i, c in enumerate(ub12):
        arr("kUb12Cdf%d" % i, "uint16_t", c, str, 12)
    for i, c in enumerate(ub16):
        arr("kUb16Cdf%d" % i, "uint16_t", c, str, 12)
    for i, c in enumerate(ubg):
        arr("kUbGainCdf%d" % i, "uint16_t", c, str, 12)
    e("}  // namespace")
    e("")
    e("const uint16_t* const kIsacLpcGainCdf[12] = {" + ", ".join("kGainCdf%d" % i for i in range(12)) + "};")
    arr("kIsacLpcGainStart", "uint16_t", GAIN_STARTS, str, 12)
    e("const uint16_t* const kIsacLpcShapeCdf[108] = {")
    for i in range(0, 108, 6):
        e("    " + ", ".join("kShapeCdf%d" % k for k in range(i, i + 6)) + ",")
    e("};")
    arr("kIsacLpcShapeStart", "uint16_t", shape_start, str, 12)
    e("const uint16_t* const kIsacLpcShapeCdfUb12[8] = {" + ", ".join("kUb12Cdf%d" % i for i in range(8)) + "};")
    arr("kIsacLpcShapeStartUb12", "uint16_t", UB_START12, str, 12)
    e("const uint16_t* const kIsacLpcShapeCdfUb16[16] = {" + ", ".join("kUb16Cdf%d" % i for i in range(16)) + "};")
    arr("kIsacLpcShapeStartUb16", "uint16_t", UB_START16, str, 12)
    e("const uint16_t* const kIsacLpcGainCdfUb[6] = {" + ", ".join("kUbGainCdf%d" % i for i in range(6)) + "};")
    arr("kIsacLpcGainStartUb", "uint16_t", UB_GAIN_START, str, 12)
    print("\n".join(out))


if __name__ == "__main__":
    main()
