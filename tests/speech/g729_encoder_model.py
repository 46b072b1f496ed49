#!/usr/bin/env python3
"""Independent model of the G.729 Annex A encoder, for checking ours.

Written from the fixed-point description of ITU-T G.729 / G.729 Annex A: the
140 Hz pre-processing filter, LP analysis (window, autocorrelation with its
overflow loop, lag window, Levinson-Durbin with the unstable-filter fallback),
LP to LSP on the 50-point grid, the two-stage switched-MA LSP quantiser,
interpolation, the perceptual weighting A(z/0.75), the decimated open-loop
pitch search, and per subframe the target, the reduced-complexity closed-loop
fractional pitch search, the pitch gain with taming, the fast algebraic
codebook search, the gain quantiser with pre-selection and the memory updates.
With --vad it adds the G.729 Annex B encoder side (g729_dtx_model.py): the
voice-activity detector on every frame, and for inactive frames the SID
decision, the SID LSF and energy quantisers, the comfort-noise excitation and
the weighted-speech and filter memories driven by it.

Our primitives deliberately follow a few rules of their own where the text of
the standard saturates or breaks ties another way. The model follows ours by
default; --standard NAME[,NAME...] (or --standard all) selects the standard's:
  cb-wrap     codebook search: candidate energies are kept to their low 16 bits
              (the standard's L_mac and round saturate them at 32767); with
              the search's scaling (a quarter of the energy in the first
              phase, a sixteenth in the second) that needs a response whose
              energy reaches 2^31
  ol-wrap     open-loop pitch: the favouring of shorter lags adds scores with
              16-bit wrap-around (the standard's add saturates)
  syn-wrap    zero-state synthesis (impulse response, filtered adaptive vector)
              keeps the low 16 bits (the standard saturates)
  res-wrap    LP residual keeps the low 16 bits (the standard saturates)
  pre-wrap    the 0.7 pre-emphasis of the weighting filter's coefficients wraps
  upd-wrap    target update xn - gp*y1 wraps (the standard's sub saturates)
  sharp-wrap  pitch sharpening of the impulse response wraps
  mem-wrap    weighted-error memory: products summed exactly and saturated once,
              kept to 16 bits without saturation when 2*gc leaves 16 bits (the
              standard saturates each product and the sum)
  corr-wrap   closed-loop pitch: integer-lag correlations summed exactly then
              limited, fraction correlations wrap, the adaptive vector is formed
              exactly and kept to 16 bits unless |u[0] + u[1]| >= 9656 (the
              standard saturates every L_mac)
  pg-ovf      pitch gain: the overflow tests look at the whole sums (the
              standard at the saturation flag of the running L_mac)
  inv-16384   gain quantiser: the denominator 16384 gives the inverse -32768
              (the standard's div_s gives 32767, negated -32767)
  presel      gain pre-selection: X only limited below, Y only above, then kept
              to 16 bits, and a predicted gain of 0 uses the same test as a
              positive one (the standard saturates both and flips the test)
  gain-wrap   gain quantiser sums wrap in 32 bits (the standard saturates)
  exc-exact   excitation gp*v + gc*c formed exactly and saturated once (the
              standard saturates the products and the sum on the way)
  wegt-wrap   LSP quantiser weights 10*d^2 + 1 kept to 16 bits (the standard
              saturates them at 32767; only for lsf[8] above 25518); also
              the SID LSF quantiser's weights
  vad-lagwin  the detector's low-band energy reads the autocorrelations
              before the lag window (the standard hands the detector the
              lag-windowed lags 1..12; the energy moves by a unit or two)

The weighting factors 0.75^i come from the standard's recursion and are
checked against WeightingPowers075.txt.

Rules of ours that cannot change the encoder's result and are not modelled:
the pre-processing sum wraps (its terms cannot reach 2^31); LP to LSP,
autocorrelation and lag window sums wrap (bounded by the energy); Levinson
calls |r[0]| or |alpha| below 65536 unstable (both are normalised); the matrix
of the codebook search is zero for a response energy below 32768 (h[0] is
4096); LSP to LPC wraps some sums (only for LSPs far from any filter); the
gain quantiser takes -32767 as the inverse of a denominator <= 0 (the
standard's div_s is undefined there, the model does the same). With
detection: the filter-distance test raises its shifts when the exact sum
leaves 32 bits (the standard when any partial L_mac sum saturates; the same
unless a partial sum overflows and the total does not); the SID energy is
scaled by 820, 52, 26 with an undoubled split multiply (the standard's
Mpy_32_16 by 410, 26, 13 may differ in the last bit of a value that is then
taken to a 5-bit log index; the model uses the standard's form).

With --basic the model is that of the G.729 main-body encoder at 8 kbit/s
(g729_basic_model.py), which shares this model's front end, LSP quantiser,
pitch gain, codebook correlations, gain quantiser and taming.

Usage: g729_encoder_model.py DATA_DIR PCM FRAMES [--vad | --basic]
                             [--standard NAMES] [--frames-out FILE]
                             [--record FILE]
  --record (with --basic): writes the inputs and results of the weighting
          filter and the searches, one line per call (name, frame,
          subframe, values), for the recorded cases of the level tests
  PCM:    the encoder's input, 80 native 16-bit samples per frame
  FRAMES: our encoder's output, 10 bytes per frame; with --vad per frame a
          type byte (3 speech, 1 SID, 0 untransmitted) and its 10, 2 or 0
          bytes
Exit 0 when every frame matches; else prints the first difference, exit 1.
"""
import array
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from g729_model_common import *  # noqa: E402,F401,F403
from g729_dtx_model import LAG_HL_11_12, Dtx, Vad, lsp_lsf_q15  # noqa: E402
import g729_dtx_model  # noqa: E402

RULES = ['cb-wrap', 'ol-wrap', 'syn-wrap', 'res-wrap', 'pre-wrap', 'upd-wrap', 'sharp-wrap', 'mem-wrap',
         'corr-wrap', 'pg-ovf', 'inv-16384', 'presel', 'gain-wrap', 'exc-exact',
         'wegt-wrap', 'vad-lagwin']
STANDARD = set()


def ours(rule):
    return rule not in STANDARD




# ---- tables ----------------------------------------------------------------
# lag window, high and low parts of the Q31 factors (factor = high * 65536 + low * 2)
LAG_H = [32728, 32619, 32438, 32187, 31867, 31480, 31029, 30517, 29946, 29321]
LAG_L = [11904, 17280, 30720, 25856, 24192, 28992, 24384, 7360, 19520, 14784]
MAP1 = [5, 1, 4, 7, 3, 0, 6, 2]
MAP2 = [4, 6, 0, 2, 12, 14, 8, 10, 15, 11, 9, 13, 7, 3, 1, 5]
THR1 = [10808, 12374, 19778, 32567]
THR2 = [14087, 16188, 20274, 21321, 23525, 25232, 27873, 30542]
COEF = [[31881, 26416], [31548, 27816]]
L_COEF = [[2089405952, 1731217536], [2067549984, 1822990272]]
INV_COEF = -17103
HP_A = [4096, 7807, -3733]
HP_B = [1899, -3798, 1899]
L_THRESH_ERR = 983040000
GPCLIP, GPCLIP2, GP0999 = 15564, 481, 16383


# ---- filters ---------------------------------------------------------------
def weight_az(a):
    return [a[0]] + [round16(L_mult(a[i + 1], g)) for i, g in enumerate(_TABLES.gamma)]


# ---- LP analysis -----------------------------------------------------------
PATHS = {'rescaled': 0, 'tamed': 0}


def autocorr(t, x, lags=10):
    """Autocorrelations of lags 0..lags as (high, low) pairs, and their
    exponent (1, plus 4 per rescaling of the window, minus the
    normalisation)."""
    y = [mult_r(s, w) for s, w in zip(x, t.window)]
    scaled = 0
    exponent = 1
    while True:
        total = 1 + 2 * sum(v * v for v in y)
        if total <= 0x7FFFFFFF:
            break
        y = [v >> 2 for v in y]
        scaled = 1
        exponent += 4
    PATHS['rescaled'] += scaled
    norm = norm_l(total)
    r = [total << norm]
    for k in range(1, lags + 1):
        r.append(L_shl(2 * sum(a * b for a, b in zip(y, y[k:])), norm))
    return [L_Extract(v) for v in r], exponent - norm


def lag_window(r):
    hl = list(zip(LAG_H, LAG_L)) + LAG_HL_11_12
    return [r[0]] + [L_Extract(Mpy_32(r[i][0], r[i][1], *hl[i - 1])) for i in range(1, len(r))]


def levinson(r):
    """Returns (a, rc, residual energy) or None for an unstable filter."""
    rh = [v[0] for v in r]
    rl = [v[1] for v in r]
    t1 = L_Comp(rh[1], rl[1])
    t0 = Div_32(L_abs(t1), rh[0], rl[0])
    if t1 > 0:
        t0 = L_negate(t0)
    kh, kl = L_Extract(t0)
    rc = [kh]
    ah, al = [0] * 11, [0] * 11
    ah[1], al[1] = L_Extract(L_shr(t0, 4))
    t0 = L_sub(0x7FFFFFFF, L_abs(Mpy_32(kh, kl, kh, kl)))
    hi, lo = L_Extract(t0)
    t0 = Mpy_32(rh[0], rl[0], hi, lo)
    alp_exp = norm_l(t0)
    alp_h, alp_l = L_Extract(L_shl(t0, alp_exp))
    for i in range(2, 11):
        t0 = 0
        for j in range(1, i):
            t0 = L_add(t0, Mpy_32(rh[j], rl[j], ah[i - j], al[i - j]))
        t0 = L_add(L_shl(t0, 4), L_Comp(rh[i], rl[i]))
        t2 = Div_32(L_abs(t0), alp_h, alp_l)
        if t0 > 0:
            t2 = L_negate(t2)
        t2 = L_shl(t2, alp_exp)
        kh, kl = L_Extract(t2)
        rc.append(kh)
        if abs_s(kh) > 32750:
            return None
        anh, anl = list(ah), list(al)
        for j in range(1, i):
            anh[j], anl[j] = L_Extract(L_add(Mpy_32(kh, kl, ah[i - j], al[i - j]), L_Comp(ah[j], al[j])))
        anh[i], anl[i] = L_Extract(L_shr(t2, 4))
        t0 = L_sub(0x7FFFFFFF, L_abs(Mpy_32(kh, kl, kh, kl)))
        hi, lo = L_Extract(t0)
        t0 = Mpy_32(alp_h, alp_l, hi, lo)
        j = norm_l(t0)
        alp_h, alp_l = L_Extract(L_shl(t0, j))
        alp_exp = add(alp_exp, j)
        ah, al = anh, anl
    return [4096] + [round16(L_shl(L_Comp(ah[i], al[i]), 1)) for i in range(1, 11)], rc[:2], shr(alp_h, alp_exp)


def chebps(x, f, q10):
    b2h, b2l = (128 if q10 else 256), 0
    acc = L_mac(L_mult(x, 256 if q10 else 512), f[1], 4096)
    b1h, b1l = L_Extract(acc)
    for i in range(2, 5):
        acc = L_shl(Mpy_32_16(b1h, b1l, x), 1)
        acc = L_msu(L_mac(acc, b2h, -32768), b2l, 1)
        acc = L_mac(acc, f[i], 4096)
        b2h, b2l = b1h, b1l
        b1h, b1l = L_Extract(acc)
    acc = Mpy_32_16(b1h, b1l, x)
    acc = L_msu(L_mac(acc, b2h, -32768), b2l, 1)
    acc = L_mac(acc, f[5], 2048)
    return extract_h(L_shl(acc, 7 if q10 else 6))


def az_lsp(t, a, old_lsp, grid=None, bisections=2):
    """LP to LSP on a cosine grid (Annex A's 50 points by default) with the
    given number of bisections per bracketing cell."""
    grid = t.grid if grid is None else grid
    cells = len(grid) - 1

    def polys(scale, base):
        f1, f2 = [base], [base]
        for i in range(5):
            OVERFLOW[0] = 0
            x = extract_h(L_mac(L_mult(a[i + 1], scale), a[10 - i], scale))
            f1.append(sub(x, f1[i]))
            x = extract_h(L_msu(L_mult(a[i + 1], scale), a[10 - i], scale))
            f2.append(add(x, f2[i]))
            if OVERFLOW[0]:
                return None
        return f1, f2
    q10 = False
    p = polys(16384, 2048)
    if p is None:
        q10, p = True, polys(8192, 1024)
    f1, f2 = p
    lsp, coef, nf, j = [], f1, 0, 0
    xlow = grid[0]
    ylow = chebps(xlow, coef, q10)
    while nf < 10 and j < cells:
        j += 1
        xhigh, yhigh = xlow, ylow
        xlow = grid[j]
        ylow = chebps(xlow, coef, q10)
        if L_mult(ylow, yhigh) <= 0:
            for _ in range(bisections):
                xmid = add(shr(xlow, 1), shr(xhigh, 1))
                ymid = chebps(xmid, coef, q10)
                if L_mult(ylow, ymid) <= 0:
                    yhigh, xhigh = ymid, xmid
                else:
                    ylow, xlow = ymid, xmid
            x = sub(xhigh, xlow)
            y = sub(yhigh, ylow)
            if y == 0:
                xint = xlow
            else:
                sign = y
                y = abs_s(y)
                e = norm_s(y)
                y = div_s(16383, shl(y, e))
                y = extract_l(L_shr(L_mult(x, y), sub(20, e)))
                if sign < 0:
                    y = negate(y)
                xint = sub(xlow, extract_l(L_shr(L_mult(ylow, y), 11)))
            lsp.append(xint)
            xlow = xint
            nf += 1
            coef = f2 if coef is f1 else f1
            ylow = chebps(xlow, coef, q10)
    return lsp if nf == 10 else list(old_lsp)


# ---- LSP quantiser ---------------------------------------------------------
def lsp_lsf2(t, lsp):
    lsf = [0] * 10
    ind = 63
    for i in range(9, -1, -1):
        while sub(t.cos[ind], lsp[i]) < 0:
            ind -= 1
            if ind <= 0:
                break
        acc = L_mult(t.slope_acos[ind], sub(lsp[i], t.cos[ind]))
        freq = add(shl(ind, 9), extract_l(L_shr(acc, 12)))
        lsf[i] = mult(freq, 25736)
    return lsf


def get_wegt(flsp):
    buf = [sub(flsp[1], 9221)] + [sub(sub(flsp[i + 1], flsp[i - 1]), 8192) for i in range(1, 9)]
    buf.append(sub(15485, flsp[8]))
    w = []
    for b in buf:
        if b > 0:
            w.append(2048)
        else:
            tmp = extract_h(L_shl(L_mult(b, b), 2))
            if ours('wegt-wrap'):
                w.append(low16(((5 * tmp) >> 1) + 2048))
            else:
                w.append(add(extract_h(L_shl(L_mult(tmp, 20480), 2)), 2048))
    for i in (4, 5):
        w[i] = extract_h(L_shl(L_mult(w[i], 19661), 1))
    s = norm_s(max(w))
    return [shl(v, s) for v in w]


class LspQuantiser:
    def __init__(self, t):
        self.t = t
        self.freq_prev = [list(INITIAL_LSF) for _ in range(4)]

    def quantise(self, lsp):
        t = self.t
        lsf = lsp_lsf2(t, lsp)
        w = get_wegt(lsf)
        result = []
        for mode in range(2):
            rbuf = lsf_residual(lsf, self.freq_prev, t.fg[mode], FG_SUM_INV[mode])
            # first stage: all squares are positive, so the saturating L_mac
            # sum is the exact sum limited to 32 bits
            best, cand = 0x7FFFFFFF, 0
            for i, row in enumerate(t.lspcb1):
                d = min(2 * sum((sub(r, c)) ** 2 for r, c in zip(rbuf, row)), 0x7FFFFFFF)
                if d < best:
                    best, cand = d, i
            buf = [sub(rbuf[j], t.lspcb1[cand][j]) for j in range(10)]
            picks = []
            for lo_j, hi_j in ((0, 5), (5, 10)):
                best, index = 0x7FFFFFFF, 0
                for k, row in enumerate(t.lspcb2):
                    dist = 0
                    for j in range(lo_j, hi_j):
                        tmp = sub(buf[j], row[j])
                        dist = L_mac(dist, mult(w[j], tmp), tmp)
                    if dist < best:
                        best, index = dist, k
                picks.append(index)
            code = [add(t.lspcb1[cand][j], t.lspcb2[picks[0] if j < 5 else picks[1]][j]) for j in range(10)]
            expand(code, 10)
            expand(code, 5)
            dist = 0
            for j in range(10):
                tmp = mult(sub(code[j], rbuf[j]), FG_SUM[mode][j])
                tmp2 = extract_h(L_shl(L_mult(w[j], tmp), 4))
                dist = L_mac(dist, tmp2, tmp)
            result.append((dist, cand, picks))
        mode = 1 if result[1][0] < result[0][0] else 0
        _, cand, picks = result[mode]
        lsfq = self.decode(mode, cand, picks[0], picks[1])
        return lsf_lsp2(t, lsfq), [(mode << 7) | cand, (picks[0] << 5) | picks[1]]

    def decode(self, mode, c0, c1, c2):
        t = self.t
        buf = [add(t.lspcb1[c0][j], t.lspcb2[c1 if j < 5 else c2][j]) for j in range(10)]
        expand(buf, 10)
        expand(buf, 5)
        q, self.freq_prev = lsf_compose(t, self.freq_prev, mode, buf)
        return q


# ---- pitch -----------------------------------------------------------------
def pitch_ol_fast(t, wsp):
    """wsp: 143 past and 80 current weighted-speech samples."""
    energy = 2 * sum(v * v for v in wsp[0::2])
    if energy > 0x7FFFFFFF:
        s = [v >> 3 for v in wsp]
    elif energy < 1048576:
        s = [low16(v << 3) if ours('ol-wrap') else shl(v, 3) for v in wsp]
    else:
        s = list(wsp)
    cur = s[143::2]

    def corr(lag):
        return mac_chain(0, cur, s[143 - lag::2][:40])

    def section(first, end, step):
        best, lag = -0x80000000, first
        for i in range(first, end, step):
            c = corr(i)
            if c > best:  # equal correlations keep the shorter lag
                best, lag = c, i
        return best, lag

    def normalise(m, lag):
        e = mac_chain(1, s[143 - lag::2][:40], s[143 - lag::2][:40])
        e = Inv_sqrt(t.inv_sqrt, e)
        mh, ml = L_Extract(m)
        eh, el = L_Extract(e)
        return extract_l(Mpy_32(mh, ml, eh, el))

    m1, t1 = section(20, 40, 1)
    m2, t2 = section(40, 80, 1)
    m3, t3 = section(80, 143, 2)
    i = t3
    c = corr(i + 1)
    if c > m3:
        m3, t3 = c, i + 1
    c = corr(i - 1)
    if c > m3:
        m3, t3 = c, i - 1
    max1, max2, max3 = normalise(m1, t1), normalise(m2, t2), normalise(m3, t3)
    plus = (lambda a, b: low16(a + b)) if ours('ol-wrap') else add
    i = sub(shl(t2, 1), t3)
    if abs_s(i) < 5:
        max2 = plus(max2, shr(max3, 2))
    if abs_s(add(i, t2)) < 7:
        max2 = plus(max2, shr(max3, 2))
    i = sub(shl(t1, 1), t2)
    if abs_s(i) < 5:
        max1 = plus(max1, mult(max2, 6554))
    if abs_s(add(i, t1)) < 7:
        max1 = plus(max1, mult(max2, 6554))
    if max1 < max2:
        max1, t1 = max2, t2
    if max1 < max3:
        t1 = t3
    return t1


def cor_h_x(h, x):
    y32 = []
    peak = 0
    for i in range(40):
        if ours('corr-wrap'):
            v = wrap32(2 * sum(a * b for a, b in zip(x[i:], h)))
            m = v if v >= 0 else wrap32(-v)
        else:
            v = mac_chain(0, x[i:], h)
            m = L_abs(v)
        y32.append(v)
        if m > peak:
            peak = m
    j = min(norm_l(peak), 16)
    return [extract_l(L_shr(v, 18 - j)) for v in y32]


def dot40(a, b):
    if ours('corr-wrap'):
        return wrap32(sum(x * y for x, y in zip(a, b)))
    return mac_chain(0, a, b)


def pitch_fr3_fast(exc, base, xn, h, t0_min, t0_max, first):
    dn = cor_h_x(h, xn)
    best, t0 = -0x80000000, t0_min
    for t in range(t0_min, t0_max + 1):
        past = exc[base - t:base - t + 40]
        if ours('corr-wrap'):
            c = max(min(2 * sum(a * b for a, b in zip(dn, past)), 0x7FFFFFFF), -0x80000000)
        else:
            c = mac_chain(0, dn, past)
        if c > best:
            best, t0 = c, t
    pred_lt_3(exc, base, t0, 0, ours('corr-wrap'))
    best = dot40(dn, exc[base:base + 40])
    frac = 0
    if first and t0 > 84:
        return t0, 0
    keep = exc[base:base + 40]
    pred_lt_3(exc, base, t0, -1, ours('corr-wrap'))
    c = dot40(dn, exc[base:base + 40])
    if c > best:
        best, frac = c, -1
        keep = exc[base:base + 40]
    pred_lt_3(exc, base, t0, 1, ours('corr-wrap'))
    c = dot40(dn, exc[base:base + 40])
    if c > best:
        frac = 1
    else:
        exc[base:base + 40] = keep
    return t0, frac


def g_pitch(xn, y1):
    """Returns gain, (yy, 15 - exp_yy, xy, 15 - exp_xy)."""
    if ours('pg-ovf'):
        energy = sum(v * v for v in y1)
        big = energy >= 0x3FFFFFFF
    else:
        OVERFLOW[0] = 0
        acc = 1
        for v in y1:
            acc = L_mac(acc, v, v)
        big = OVERFLOW[0] == 1
    scaled = [v >> 2 for v in y1]
    s = min(1 + 2 * sum(v * v for v in (scaled if big else y1)), 0x7FFFFFFF)
    exp_yy = norm_l(s)
    yy = round16(L_shl(s, exp_yy))
    if big:
        exp_yy -= 4
    if ours('pg-ovf'):
        c = sum(a * b for a, b in zip(xn, y1))
        big = c >= 0x3FFFFFFF or c <= -0x40000000
        s = 2 * sum(a * b for a, b in zip(xn, scaled)) if big else 2 * c
        s = max(min(s, 0x7FFFFFFF), -0x80000000)
    else:
        OVERFLOW[0] = 0
        acc = 0
        for a, b in zip(xn, y1):
            acc = L_mac(acc, a, b)
        big = OVERFLOW[0] == 1
        s = mac_chain(0, xn, scaled) if big else acc
    exp_xy = norm_l(s)
    xy = round16(L_shl(s, exp_xy))
    if big:
        exp_xy -= 2
    coeff = (yy, sub(15, exp_yy), xy, sub(15, exp_xy))
    if xy < 4:
        return 0, coeff
    gain = shr(div_s(shr(xy, 1), yy), sub(exp_xy, exp_yy))
    return min(gain, 19661), coeff


# ---- algebraic codebook ----------------------------------------------------
def cor_h(h):
    energy = mac_chain(0, h, h)
    if extract_h(energy) > 32000:
        hs = [shr(v, 1) for v in h]
    else:
        k = shr(norm_l(energy), 1)
        hs = [shl(v, k) for v in h]
    rr = [[0] * 40 for _ in range(40)]
    for p in range(40):
        for q in range(p, 40):
            # cumulative L_mac from the start of h; the scaling keeps it in range
            c = 2 * sum(a * b for a, b in zip(hs[:40 - q], hs[q - p:]))
            rr[p][q] = rr[q][p] = extract_h(min(c, 0x7FFFFFFF))
    return rr


def acelp_fast(dn, rr):
    """Depth-first search of the four pulses; returns (positions, signs)."""
    wrap = ours('cb-wrap')
    sign = [32767 if d >= 0 else -32768 for d in dn]
    sign_inv = [-32768 if d >= 0 else 32767 for d in dn]
    dn = [d if d >= 0 else negate(d) for d in dn]
    # the cross terms of the track pairs 0-1 .. 2-4 take the pulses' signs
    c = [row[:] for row in rr]
    for p in range(40):
        ps = sign if sign[p] >= 0 else sign_inv
        for q in range(40):
            if p % 5 < q % 5 and p % 5 <= 2:
                c[p][q] = c[q][p] = mult(rr[p][q], ps[q])

    # energies: L_mac chains with the factors 1/2, 1/4, 1/8, 1/16 in Q15
    def chain(acc, terms):
        if wrap:
            return acc + sum(2 * a * b for a, b in terms)
        for a, b in terms:
            acc = L_mac(acc, a, b)
        return acc

    def energy(acc):
        return low16((acc + 0x8000) >> 16) if wrap else round16(acc)

    def better(sq2, alp16, sq, alp):
        if wrap:
            return alp * sq2 > sq * alp16
        return L_msu(L_mult(alp, sq2), sq, alp16) > 0

    def two_best(track):
        out, prev = [], -1
        for _ in range(2):
            best, pick = -1, 0
            for j in range(track, 40, 5):
                if dn[j] > best and j != prev:
                    best, pick = dn[j], j
            prev = pick
            out.append(pick)
        return out

    def pair(first, second):
        # phase A: one of the two best pulses of track `first` with any of `second`
        sq, alp, ps, ix, iy = -1, 1, 0, 0, 0
        for i0 in two_best(first):
            alp1 = L_mult(c[i0][i0], 8192)
            for i1 in range(second, 40, 5):
                ps2 = add(dn[i0], dn[i1])
                alp16 = energy(chain(alp1, [(c[i0][i1], 16384), (c[i1][i1], 8192)]))
                sq2 = mult(ps2, ps2)
                if better(sq2, alp16, sq, alp):
                    sq, ps, alp, ix, iy = sq2, ps2, alp16, i0, i1
        return ps, alp, ix, iy

    def completion(ps, alp, i0, i1, third, fourth):
        # phase B: the two remaining pulses on tracks `third` and `fourth`
        ps0, alp0 = ps, L_mult(alp, 8192)
        sq, alp, ix, iy = -1, 1, i0, i1
        tmp = []
        for i3 in range(fourth, 40, 5):
            acc = chain(L_mult(c[i0][i3], 8192), [(c[i1][i3], 8192), (c[i3][i3], 4096)])
            tmp.append((acc + 0x8000) >> 16 if wrap else round16(acc))
        for i2 in range(third, 40, 5):
            ps1 = add(ps0, dn[i2])
            alp1 = chain(alp0, [(c[i2][i0], 4096), (c[i2][i1], 4096), (c[i2][i2], 2048)])
            for k, i3 in enumerate(range(fourth, 40, 5)):
                ps2 = add(ps1, dn[i3])
                alp16 = energy(chain(alp1, [(c[i2][i3], 4096), (tmp[k], 16384)]))
                sq2 = mult(ps2, ps2)
                if better(sq2, alp16, sq, alp):
                    sq, alp, ix, iy = sq2, alp16, i2, i3
        return sq, alp, ix, iy

    psk, alpk = -1, 1
    ip = [0, 1, 2, 3]
    for track in (3, 4):
        # search 1: tracks 2 and 3/4 first, then tracks 0 and 1
        ps, alp, i0, i1 = pair(2, track)
        sq, alp, ix, iy = completion(ps, alp, i0, i1, 0, 1)
        if better(sq, alp, psk, alpk):
            psk, alpk = sq, alp
            ip = [ix, iy, i0, i1]
        # search 2: tracks 3/4 and 0 first, then tracks 1 and 2
        ps, alp, i0, i1 = pair(track, 0)
        sq, alp, ix, iy = completion(ps, alp, i0, i1, 1, 2)
        if better(sq, alp, psk, alpk):
            psk, alpk = sq, alp
            ip = [i1, ix, iy, i0]
    return ip, [sign[p] for p in ip]


def sharpen(v, t0, g):
    for i in range(t0, 40):
        if ours('sharp-wrap'):
            v[i] = low16(v[i] + ((v[i - t0] * g) >> 15))
        else:
            v[i] = add(v[i], mult(v[i - t0], g))


# ---- gains -----------------------------------------------------------------
def norm_round(acc):
    e = norm_l(acc)
    return round16(L_shl(acc, e)), e


def corr_xy2(xn, y1, y2):
    s = [shr(v, 3) for v in y2]
    out = []
    for a, b, q in ((s, s, 19), (xn, s, 10), (y1, s, 10)):
        if ours('gain-wrap'):
            plain = sum(x * y for x, y in zip(a, b))
            if a is s:
                plain = min(plain, 0x7FFFFFFF)
            acc = wrap32(2 * plain + 1)
        else:
            acc = mac_chain(1, a, b)
        out.append(norm_round(acc) + (q - 16,))
    (y2y2, e0, q0), (xny2, e1, q1), (y1y2, e2, q2) = out
    return [y2y2, negate(xny2), y1y2], [e0 + q0, e1 + q1 - 1, e2 + q2 - 1]


def gbk_presel(best_gain, gcode0):
    wrap = ours('presel')
    cfbg = L_mult(COEF[0][0], best_gain[0])
    acc_h = extract_h(L_add(cfbg, L_shr(L_COEF[1][1], 15)))
    acc = L_sub(L_shl(best_gain[1], 7), L_mult(acc_h, gcode0))
    if wrap:
        acc_h = low16(max(acc >> 14, -32768))
    else:
        acc_h = extract_h(L_shl(acc, 2))
    tmp_x = L_mult(acc_h, INV_COEF)
    acc_h = extract_h(L_sub(cfbg, L_shr(L_COEF[0][1], 10)))
    acc_h = low16((acc_h * gcode0) >> 15) if wrap else mult(acc_h, gcode0)
    acc = L_sub(L_mult(acc_h, COEF[1][0]), L_shr(L_mult(COEF[0][0], best_gain[1]), 3))
    if wrap:
        acc_h = low16(min(acc >> 14, 32767))
    else:
        acc_h = extract_h(L_shl(acc, 2))
    tmp_y = L_mult(acc_h, INV_COEF)
    if gcode0 > 0 or wrap:
        cand1 = 0
        while cand1 < 4 and tmp_y > L_shr(L_mult(THR1[cand1], gcode0), 3):
            cand1 += 1
        cand2 = 0
        while cand2 < 8 and tmp_x > L_shr(L_mult(THR2[cand2], gcode0), 5):
            cand2 += 1
    else:
        cand1 = 0
        while cand1 < 4 and tmp_y < L_shr(L_mult(THR1[cand1], gcode0), 3):
            cand1 += 1
        cand2 = 0
        while cand2 < 8 and tmp_x < L_shr(L_mult(THR2[cand2], gcode0), 5):
            cand2 += 1
    return cand1, cand2


def best_gain_term(terms, inv, exp_inv, shift):
    """Optimum gain (l1 - l2) * inv with l1, l2 aligned to a common exponent."""
    l1, x1, l2, x2 = terms
    plus = (lambda a, b: wrap32(a - b)) if ours('gain-wrap') else L_sub
    if x1 > x2:
        acc, exp = plus(L_shr(l1, x1 - x2 + 1), L_shr(l2, 1)), x2 - 1
    else:
        acc, exp = plus(L_shr(l1, 1), L_shr(l2, x2 - x1 + 1)), x1 - 1
    sft = norm_l(acc)
    nume = extract_h(L_shl(acc, sft))
    exp_nume = exp + sft - 16
    return extract_h(L_shr(L_mult(nume, inv), exp_nume + exp_inv - shift))


class GainQuantiser:
    def __init__(self, t):
        self.t = t
        self.past_qua_en = [-14336] * 4

    def quantise(self, code, g, e, tame):
        gcode0, exp_gcode0 = gain_predict(self.t, self.past_qua_en, code)
        l1, x1 = L_mult(g[0], g[2]), e[0] + e[2] - 1
        l2, x2 = L_mult(g[4], g[4]), 2 * e[4] + 1
        if x1 > x2:
            acc, exp = L_sub(L_shr(l1, x1 - x2), l2), x2
        else:
            acc, exp = L_sub(l1, L_shr(l2, x2 - x1)), x1
        sft = norm_l(acc)
        denom = extract_h(L_shl(acc, sft))
        exp_denom = exp + sft - 16
        if denom <= 0:
            inv = -32767  # the standard leaves a degenerate system undefined
        elif denom == 16384 and ours('inv-16384'):
            inv = -32768
        else:
            inv = negate(div_s(16384, denom))
        exp_inv = 29 - exp_denom
        bg0 = best_gain_term((L_mult(g[2], g[1]), e[2] + e[1], L_mult(g[3], g[4]), e[3] + e[4] + 1), inv, exp_inv, 24)
        if tame and bg0 > GPCLIP2:
            bg0 = GPCLIP2
        bg1 = best_gain_term((L_mult(g[0], g[3]), e[0] + e[3], L_mult(g[1], g[4]), e[1] + e[4] + 1), inv, exp_inv, 17)
        if exp_gcode0 >= 4:
            g4 = shr(gcode0, exp_gcode0 - 4)
        else:
            g4 = extract_h(L_shl(gcode0, 20 - exp_gcode0))
        cand1, cand2 = gbk_presel([bg0, bg1], g4)
        exp_min = [e[0] + 13, e[1] + 14, e[2] + 2 * exp_gcode0 - 21, e[3] + exp_gcode0 - 3, e[4] + exp_gcode0 - 4]
        e_min = min(exp_min)
        hi, lo = [], []
        for k in range(5):
            h, l = L_Extract(L_shr(L_deposit_h(g[k]), exp_min[k] - e_min))
            hi.append(h)
            lo.append(l)
        best, index1, index2 = 0x7FFFFFFF, cand1, cand2
        wrap = ours('gain-wrap')
        for i in range(cand1, cand1 + 4):
            for j in range(cand2, cand2 + 8):
                gp = add(GBK1[i][0], GBK2[j][0])
                if tame and gp >= GP0999:
                    continue
                gc = mult(gcode0, extract_l(L_shr(GBK1[i][1] + GBK2[j][1], 1)))
                terms = (mult(gp, gp), gp, mult(gc, gc), gc, mult(gc, gp))
                if wrap:
                    dist = wrap32(sum(2 * (h * v + ((l * v) >> 15)) for h, l, v in zip(hi, lo, terms)))
                else:
                    dist = 0
                    for h, l, v in zip(hi, lo, terms):
                        dist = L_add(dist, Mpy_32_16(h, l, v))
                if dist < best:
                    best, index1, index2 = dist, i, j
        gain_pit = add(GBK1[index1][0], GBK2[index2][0])
        gbk12 = GBK1[index1][1] + GBK2[index2][1]
        acc = L_shl(L_mult(extract_l(L_shr(gbk12, 1)), gcode0), 4 - exp_gcode0)
        gain_code = extract_h(acc)
        exp, frac = Log2(gbk12)
        tmp = extract_h(L_shl(L_Comp(sub(exp, 13), frac), 13))
        self.past_qua_en = [mult(tmp, 24660)] + self.past_qua_en[:3]
        return gain_pit, gain_code, (MAP1[index1] << 4) | MAP2[index2]


# ---- encoder ---------------------------------------------------------------
class Encoder:
    def __init__(self, t, vad=False):
        self.t = t
        self.hp = [0, 0, 0, 0]  # y1, y2, x0, x1
        self.speech = [0] * 240
        self.exc = [0] * (154 + 80)
        self.wsp = [0] * (143 + 80)
        self.mem_w = [0] * 10
        self.mem_w0 = [0] * 10
        self.old_rc = [0, 0]
        self.vad = Vad(t) if vad else None
        self.dtx = Dtx(t, az_lsp, lsp_lsf2, get_wegt) if vad else None
        self.lsp_old = list(INITIAL_LSP)
        self.lsp_old_q = list(INITIAL_LSP)
        self.old_a = [4096] + [0] * 10
        self.lsq = LspQuantiser(t)
        self.gq = GainQuantiser(t)
        self.sharp = 3277
        self.exc_err = [0x4000] * 4

    def stable_levinson(self, r):
        """Levinson-Durbin on (high, low) pairs or 16-bit high halves; an
        unstable result takes the last stable filter and reflection
        coefficients (and no residual energy)."""
        if not isinstance(r[0], tuple):
            r = [(v, 0) for v in r]
        lp = levinson(r)
        if lp is None:
            return self.old_a, self.old_rc, None
        self.old_a, self.old_rc = lp[0], lp[1]
        return lp

    def inactive(self, past_vad):
        """An inactive frame: SID or nothing, comfort-noise excitation, and the
        weighted-speech and filter memories driven by it."""
        kind, fields, aq = self.dtx.encode(self, past_vad)
        exc, wsp, speech = self.exc, self.wsp, self.speech
        for sf in range(2):
            aps = weight_az(aq[sf])
            ap1 = self.preemphasis(aps)
            res = residu(aq[sf], speech, 120 + 40 * sf, not ours('res-wrap'))
            out = syn_filt(ap1, res, self.mem_w, True)
            wsp[143 + 40 * sf:183 + 40 * sf] = out
            self.mem_w = out[-10:]
            err = [sub(v, e) for e, v in zip(exc[154 + 40 * sf:194 + 40 * sf], res)]
            self.mem_w0 = syn_filt(aps, err, self.mem_w0, True)[-10:]
        self.sharp = 3277
        self.exc = exc[80:] + [0] * 80
        self.wsp = wsp[80:] + [0] * 80
        return (SID if kind == 2 else UNTRANSMITTED), fields

    def preemphasis(self, aps):
        if ours('pre-wrap'):
            return [4096] + [low16(aps[i] - ((aps[i - 1] * 22938) >> 15)) for i in range(1, 11)]
        return [4096] + [sub(aps[i], mult(aps[i - 1], 22938)) for i in range(1, 11)]

    def pre_process(self, pcm):
        y1, y2, x0, x1 = self.hp
        out = []
        for v in pcm:
            x2, x1, x0 = x1, x0, v
            hi1, lo1 = L_Extract(y1)
            hi2, lo2 = L_Extract(y2)
            acc = L_add(Mpy_32_16(hi1, lo1, HP_A[1]), Mpy_32_16(hi2, lo2, HP_A[2]))
            acc = L_mac(L_mac(L_mac(acc, x0, HP_B[0]), x1, HP_B[1]), x2, HP_B[2])
            acc = L_shl(acc, 3)
            out.append(round16(acc))
            y2, y1 = y1, acc
        self.hp = [y1, y2, x0, x1]
        return out

    def test_err(self, t0, frac):
        t1 = t0 + 1 if frac > 0 else t0
        zone1 = self.t.zone[max(t1 - 50, 0)]
        zone2 = self.t.zone[t1 + 8]
        return 1 if max(self.exc_err[zone1:zone2 + 1]) > L_THRESH_ERR else 0

    def update_exc_err(self, gain_pit, t0):
        def step(x):
            hi, lo = L_Extract(x)
            return L_add(0x4000, L_shl(Mpy_32_16(hi, lo, gain_pit), 1))
        worst = -1
        if t0 < 40:
            v = step(self.exc_err[0])
            worst = max(worst, v, step(v))
        else:
            for z in range(self.t.zone[t0 - 40], self.t.zone[t0 - 1] + 1):
                worst = max(worst, step(self.exc_err[z]))
        self.exc_err = [worst] + self.exc_err[:3]

    def frame(self, pcm):
        t = self.t
        self.speech = self.speech[80:] + self.pre_process(pcm)
        speech = self.speech
        r, exponent = autocorr(t, speech, 12 if self.vad else 10)
        windowed = lag_window(r)
        a, rc, _ = self.stable_levinson(windowed[:11])
        lsp_new = az_lsp(t, a, self.lsp_old)
        if self.vad:
            vad = self.vad.detect(rc[1], lsp_lsf_q15(t, lsp_new),
                                  r if ours('vad-lagwin') else windowed, exponent, speech)
            self.dtx.push([v[0] for v in r[:11]], exponent, vad)
            past_vad = self.vad.past_vad
            self.vad.ppast_vad, self.vad.past_vad = past_vad, vad
            if vad == 0:
                return self.inactive(past_vad)
            self.dtx.noise.seed = 11111
        lsp_q, fields = self.lsq.quantise(lsp_new)
        mid = [add(shr(lsp_q[i], 1), shr(self.lsp_old_q[i], 1)) for i in range(10)]
        aq = [lsp_to_lpc(mid), lsp_to_lpc(lsp_q)]
        ap = [weight_az(aq[0]), weight_az(aq[1])]
        self.lsp_old, self.lsp_old_q = lsp_new, lsp_q
        exc, wsp = self.exc, self.wsp
        saturate = not ours('res-wrap')
        exc[154:194] = residu(aq[0], speech, 120, saturate)
        exc[194:234] = residu(aq[1], speech, 160, saturate)
        for sf in range(2):
            out = syn_filt(self.preemphasis(ap[sf]), exc[154 + 40 * sf:194 + 40 * sf], self.mem_w, True)
            wsp[143 + 40 * sf:183 + 40 * sf] = out
            self.mem_w = out[-10:]
        t_op = pitch_ol_fast(t, wsp)
        t0_min = max(t_op - 3, 20)
        t0_max = t0_min + 6
        if t0_max > 143:
            t0_max, t0_min = 143, 137
        zero_state = not ours('syn-wrap')
        for sf in range(2):
            base = 154 + 40 * sf
            aps = ap[sf]
            h = syn_filt(aps, [4096] + [0] * 39, [0] * 10, zero_state)
            xn = syn_filt(aps, exc[base:base + 40], self.mem_w0, True)
            t0, frac = pitch_fr3_fast(exc, base, xn, h, t0_min, t0_max, sf == 0)
            if sf == 0:
                index = 3 * t0 - 58 + frac if t0 <= 85 else t0 + 112
                parity = (1 + sum((index >> b) & 1 for b in range(2, 8))) & 1
                fields += [index, parity]
                t0_min = max(t0 - 5, 20)
                t0_max = t0_min + 9
                if t0_max > 143:
                    t0_max, t0_min = 143, 134
            else:
                i = t0 - t0_min
                fields.append(3 * i + 2 + frac)
            y1 = syn_filt(aps, exc[base:base + 40], [0] * 10, zero_state)
            gain_pit, g_coeff = g_pitch(xn, y1)
            gp0 = gain_pit
            taming = self.test_err(t0, frac)
            PATHS['tamed'] += taming
            if taming and gain_pit > GPCLIP:
                gain_pit = GPCLIP
            if ours('upd-wrap'):
                xn2 = [low16(x - ((y * gain_pit) >> 14)) for x, y in zip(xn, y1)]
            else:
                xn2 = [sub(x, extract_h(L_shl(L_mult(y, gain_pit), 1))) for x, y in zip(xn, y1)]
            sharp2 = shl(self.sharp, 1)
            if t0 < 40:
                sharpen(h, t0, sharp2)
            ip, signs = acelp_fast(cor_h_x(h, xn2), cor_h(h))
            code = [0] * 40
            y2 = [0] * 40
            for k in range(4):
                code[ip[k]] = shr(signs[k], 2)
                for n in range(ip[k], 40):
                    if k == 0:
                        y2[n] = h[n - ip[k]] if signs[k] > 0 else negate(h[n - ip[k]])
                    elif signs[k] > 0:
                        y2[n] = add(y2[n], h[n - ip[k]])
                    else:
                        y2[n] = sub(y2[n], h[n - ip[k]])
            positions = ip[0] // 5 + ((ip[1] // 5) << 3) + ((ip[2] // 5) << 6) + \
                ((2 * (ip[3] // 5) + ip[3] % 5 - 3) << 9)
            sign_word = sum(1 << k for k in range(4) if signs[k] > 0)
            fields += [positions, sign_word]
            if t0 < 40:
                sharpen(code, t0, sharp2)
            yy, e_yy, xy, e_xy = g_coeff
            if gp0 == 0:  # no pitch contribution: the correlation's exponent is -15
                e_xy = -15
            g, e = corr_xy2(xn, y1, y2)
            gain_pit, gain_code, word = self.gq.quantise(
                code, [yy, negate(xy)] + g, [negate(e_yy), negate(add(e_xy, 1))] + e, taming)
            fields.append(word)
            self.update_exc_err(gain_pit, t0)
            self.sharp = min(max(gain_pit, 3277), 13017)
            for i in range(40):
                if ours('exc-exact'):
                    v = (exc[base + i] * gain_pit + code[i] * gain_code + 8192) >> 14
                    exc[base + i] = max(min(v, 32767), -32768)
                else:
                    acc = L_mac(L_mult(exc[base + i], gain_pit), code[i], gain_code)
                    exc[base + i] = round16(L_shl(acc, 1))
            mem = []
            for i in range(30, 40):
                if ours('mem-wrap'):
                    p = (y1[i] * gain_pit) >> 14
                    if -16384 <= gain_code <= 16383:
                        w = max(min(p + ((y2[i] * 2 * gain_code) >> 14), 32767), -32768)
                    else:
                        w = low16(p + ((y2[i] * gain_code) >> 13))
                    mem.append(max(min(xn[i] - w, 32767), -32768))
                else:
                    tmp = extract_h(L_shl(L_mult(y1[i], gain_pit), 1))
                    k = extract_h(L_shl(L_mult(y2[i], gain_code), 2))
                    mem.append(sub(xn[i], add(tmp, k)))
            self.mem_w0 = mem
        self.exc = exc[80:] + [0] * 80
        self.wsp = wsp[80:] + [0] * 80
        return SPEECH, fields


NAMES = ['L0', 'L1', 'P1', 'P0', 'C1', 'S1', 'GA/GB 1', 'P2', 'C2', 'S2', 'GA/GB 2']
WIDTHS = [8, 10, 8, 1, 13, 4, 7, 5, 13, 4, 7]


def unpack(frame):
    bits = int.from_bytes(frame, 'big')
    out, shift = [], 80
    for w in WIDTHS:
        shift -= w
        out.append((bits >> shift) & ((1 << w) - 1))
    return out


def pack(fields):
    bits = 0
    for v, w in zip(fields, WIDTHS):
        bits = (bits << w) | v
    return bits.to_bytes(10, 'big')


_TABLES = None


SPEECH, SID, UNTRANSMITTED = 3, 1, 0
SID_NAMES = ['LSF switch', 'LSF stage 1', 'LSF stage 2', 'energy']
SID_WIDTHS = [1, 5, 4, 5]


def read_stream(data, count, vad):
    """Our encoder's frames: 10 bytes each, or with --vad a type byte (3
    speech, 1 SID, 0 untransmitted) followed by 10, 2 or 0 bytes."""
    if not vad:
        if len(data) != 10 * count:
            return None
        return [(SPEECH, unpack(data[10 * n:10 * n + 10])) for n in range(count)]
    out, at = [], 0
    while at < len(data):
        kind = data[at]
        size = {SPEECH: 10, SID: 2, UNTRANSMITTED: 0}.get(kind)
        if size is None or at + 1 + size > len(data):
            return None
        body = data[at + 1:at + 1 + size]
        out.append((kind, unpack(body) if kind == SPEECH else unpack_sid(body) if kind == SID else []))
        at += 1 + size
    return out if len(out) == count else None


def unpack_sid(frame):
    bits, out, shift = int.from_bytes(frame, 'big'), [], 16
    for w in SID_WIDTHS:
        shift -= w
        out.append((bits >> shift) & ((1 << w) - 1))
    return out


def pack_frame(kind, fields, vad):
    if not vad:
        return pack(fields)
    if kind == SID:
        bits = 0
        for v, w in zip(fields, SID_WIDTHS):
            bits = (bits << w) | v
        return bytes([SID]) + (bits << 1).to_bytes(2, 'big')
    return bytes([kind]) + (pack(fields) if kind == SPEECH else b'')


def main():
    global _TABLES
    args = sys.argv[1:]
    frames_out = None
    if '--standard' in args:
        k = args.index('--standard')
        names = args[k + 1].split(',')
        del args[k:k + 2]
        for n in names:
            if n != 'all' and n not in RULES:
                print('unknown rule ' + n)
                return 2
        STANDARD.update(RULES if 'all' in names else names)
    vad = '--vad' in args
    if vad:
        args.remove('--vad')
    basic = '--basic' in args
    if basic:
        args.remove('--basic')
        if vad or STANDARD:
            print('--basic takes neither --vad nor --standard')
            return 2
    record_path = None
    if '--record' in args:
        k = args.index('--record')
        record_path = args[k + 1]
        del args[k:k + 2]
    if '--frames-out' in args:
        k = args.index('--frames-out')
        frames_out = args[k + 1]
        del args[k:k + 2]
    data_dir, pcm_path, frames_path = args[:3]
    _TABLES = Tables(data_dir)
    if basic:
        import g729_basic_model
        encoder = g729_basic_model.BasicEncoder(_TABLES)
        if record_path:
            encoder.record = []
    else:
        encoder = Encoder(_TABLES, vad)
    pcm = array.array('h', open(pcm_path, 'rb').read())
    count = len(pcm) // 80
    frames = read_stream(open(frames_path, 'rb').read(), count, vad)
    if frames is None:
        print('the frame stream does not hold %d frames' % count)
        return 1
    differing = 0
    written = bytearray()
    kinds = {SPEECH: 0, SID: 0, UNTRANSMITTED: 0}
    for n in range(count):
        kind, expected = encoder.frame(list(pcm[80 * n:80 * n + 80]))
        kinds[kind] += 1
        written += pack_frame(kind, expected, vad)
        got_kind, got = frames[n]
        if (kind, expected) != (got_kind, got):
            if differing == 0:
                if kind != got_kind:
                    print('frame %d field type: model %d, encoder %d' % (n, kind, got_kind))
                else:
                    names = NAMES if kind == SPEECH else SID_NAMES
                    k = next(i for i in range(len(expected)) if expected[i] != got[i])
                    print('frame %d field %s: model %d, encoder %d (model %s, encoder %s)'
                          % (n, names[k], expected[k], got[k], expected, got))
            differing += 1
    if frames_out:
        open(frames_out, 'wb').write(bytes(written))
    if basic and record_path:
        open(record_path, 'w').write('\n'.join(encoder.record) + '\n')
    if basic:
        paths = dict(g729_basic_model.PATHS, rescaled=g729_basic_model.annex.PATHS['rescaled'])
        print('main-body paths: ' + ', '.join('%s %d' % kv for kv in paths.items()))
    else:
        print('paths: autocorrelation rescaled in %d frames, taming in %d subframes' % (PATHS['rescaled'], PATHS['tamed']))
    if vad:
        print('types: %d speech, %d SID, %d untransmitted; filter change found in %d frames, energy change in %d'
              % (kinds[SPEECH], kinds[SID], kinds[UNTRANSMITTED], g729_dtx_model.PATHS['changed'],
                 g729_dtx_model.PATHS['energy']))
    print('%d frames, %d differ' % (count, differing))
    return 0 if differing == 0 else 1


if __name__ == '__main__':
    sys.exit(main())
