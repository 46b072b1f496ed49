"""Independent model of the G.729 main-body encoder at 8 kbit/s (the road of
8 kbit/s frames without voice-activity detection), for checking ours.

Written from the main body of ITU-T G.729 and the rules of our primitives
where they state their arithmetic: the LSPs on the 60-point grid with four
bisections; the adaptive perceptual weighting A(z/g1)/A(z/g2) (log-area
ratios of the first two reflection coefficients, the smoothing flag, g2 from
the closest pair of LSFs) as a pole-zero filter whose two stages round and
wrap; the open-loop pitch over every lag in three sections with normalised
maxima and the 0.85 preference for shorter lags; per subframe the impulse
response of the weighted synthesis filter, the target through the error and
weighted-error memories, the closed-loop pitch from normalised correlations
(recursive update of the filtered past excitation, the y/4 scale above 2^25,
ties to the longer lag) refined to thirds by interpolating the correlations,
the full algebraic codebook search with its threshold and the fourth-pulse
budget shared by the frame's two subframes, and the synthesis whose memory
is kept when an output saturates.

The front end, the LSP quantiser, the pitch gain, the backward-filtered
target and the correlation matrix, the gain quantiser, the taming and the
filtered codeword are those of g729_encoder_model.py (the Annex A model),
which the two roads share. The correlation matrix there scales the impulse
response by the standard's rule, which differs from ours only for a response
whose energy is below 32768 (ours then uses zeros); the response of this road
starts at 4096, so that never happens.

--record collects, per call, the inputs and results of the weighting filter,
the open-loop and closed-loop pitch searches, the pitch gain and the
codebook search; tests/data/g729/BasicRoadRecordedCalls.txt was made so.
"""
import g729_encoder_model as annex
from g729_model_common import (INITIAL_LSP, Inv_sqrt, add, load, low16, lsp_to_lpc, negate, pred_lt_3, shl, shr,
                               wrap32)
from g729_dtx_model import lsp_lsf_q15

PATHS = {'unstable': 0, 'ol-down': 0, 'ol-up': 0, 'cl-quarter': 0, 'short-lag': 0, 'tamed': 0,
         'budget-out': 0, 'synth-clamped': 0, 'smooth-off': 0}

# 1/3-resolution correlation interpolation filter (Q15).
INTER_CORR = [29519, 24906, 13896, 2755, -3459, -3969, -1561, 534, 1023, 516, 0, -194, 0]


def sat16(v):
    return max(min(v, 32767), -32768)


def sat32(v):
    return max(min(v, 0x7FFFFFFF), -0x80000000)


# ---- filters ---------------------------------------------------------------
def bandwidth_expansion(a, g):
    """a[i] * g^i (Q15 factor), each power and product rounded and kept to
    16 bits."""
    out, f = [a[0]], g
    for i in range(1, 11):
        out.append(low16((f * a[i] + 16384) >> 15))
        f = low16((g * f + 16384) >> 15)
    return out


def pole_zero(num, den, x, mem):
    """N(z)/D(z) over 40 samples; x holds 10 past and 40 new inputs, mem the
    last 10 outputs. Both stages round and keep 16 bits."""
    w = list(mem)
    y = []
    for n in range(40):
        acc = sum(num[k] * x[10 + n - k] for k in range(11))
        e = low16(wrap32(acc + 2048) >> 12)
        acc = den[0] * e - sum(den[k] * w[10 + n - k] for k in range(1, 11))
        v = low16(wrap32(acc + 2048) >> 12)
        y.append(v)
        w.append(v)
    return y, y[-10:]


def synthesis(a, x, mem=None):
    """1/A(z) (Q12). Without a memory the outputs wrap; with one they are
    saturated, and the second result tells whether any was."""
    y = list(mem) if mem is not None else []
    start = len(y)
    clamped = False
    for v in x:
        acc = a[0] * v - sum(a[j] * y[-j] for j in range(1, min(10, len(y)) + 1))
        out = wrap32(acc + 2048) >> 12
        if mem is None:
            out = low16(out)
        elif out != sat16(out):
            out, clamped = sat16(out), True
        y.append(out)
    return y[start:], clamped


def residual40(a, x, start):
    return [low16(wrap32(sum(a[k] * x[n - k] for k in range(11)) + 2048) >> 12) for n in range(start, start + 40)]


def convolve(x, h):
    return [low16(wrap32(sum(x[i] * h[k - i] for i in range(k + 1))) >> 12) for k in range(40)]


# ---- weighting factors -----------------------------------------------------
def log_area(rc):
    mag = 32767 if rc == -32768 else abs(rc)
    x = mag >> 4
    if mag <= 20799:
        lar = x
    elif mag <= 29055:
        lar = ((x >> 1) * 4567 * 2 - 3271557) >> 11
    elif mag <= 31119:
        lar = ((x >> 1) * 11776 * 2 - 16357786) >> 11
    else:
        lar = sat32((x >> 1) * 27443 * 2 - 46808433) >> 11
    if rc < 0:
        lar = 32767 if lar == -32768 else -lar
    return lar


def weighting_factors(state, lar, lsf):
    if state.smooth == 1:
        if lar[0] < -3562 and lar[1] > 1336:
            state.smooth = 0
    elif lar[0] > -3116 or lar[1] < 890:
        state.smooth = 1
    if state.smooth == 1:
        return 30802, 19661
    PATHS['smooth-off'] += 1
    doubled = [low16(v << 1) for v in lsf]
    d = min(doubled[i + 1] - doubled[i] for i in range(9))
    return 32113, max(min((1024 - ((d * 19302) >> 15)) << 5, 22938), 13107)


# ---- open-loop pitch -------------------------------------------------------
def mul_q31(a, b):
    ah, al = a >> 16, (a >> 1) & 0x7FFF
    bh, bl = b >> 16, (b >> 1) & 0x7FFF
    return low16(2 * (ah * bh + ((ah * bl) >> 15) + ((al * bh) >> 15)))


def open_loop_pitch(t, x):
    """x: 143 past and 80 current weighted-speech samples."""
    energy = min(sum(v * v for v in x), 0x7FFFFFFF)
    if energy > 2 ** 30 - 1:
        PATHS['ol-down'] += 1
        s = [v >> 3 for v in x]
    elif energy >= 524288:
        s = list(x)
    else:
        PATHS['ol-up'] += 1
        s = [low16(v << 3) for v in x]
    cur = s[143:]

    def section(first, last):
        best, lag = None, first
        for lag_t in range(first, last + 1):
            c = wrap32(sum(a * b for a, b in zip(cur, s[143 - lag_t:223 - lag_t])))
            if best is None or c > best:
                best, lag = c, lag_t
        m = 0x7FFFFFFF if best >= 2 ** 30 else (-0x80000000 if best < -2 ** 30 else 2 * best)
        e = min(sum(v * v for v in s[143 - lag:223 - lag]), 0x7FFFFFFF)
        return mul_q31(m, Inv_sqrt(t.inv_sqrt, min(2 * e, 0x7FFFFFFF))), lag

    (r1, t1), (r2, t2), (r3, t3) = section(80, 143), section(40, 79), section(20, 39)
    w, lag = low16((r1 * 27853) >> 15), t1
    if w < r2:
        lag, w = t2, low16((r2 * 27853) >> 15)
    if w < r3:
        lag = t3
    return lag


# ---- closed-loop pitch -----------------------------------------------------
def interpolate_corr(corr, t0, j):
    """The normalised correlations (a dict by lag) at t0 + j/3."""
    f, c = j, t0
    if f < 0:
        f += 3
        c -= 1
    p = [corr.get(c - 4 + k, 0) for k in range(9)]
    s = (p[1] * INTER_CORR[9 + f] + p[2] * INTER_CORR[6 + f] + p[3] * INTER_CORR[3 + f] + p[4] * INTER_CORR[f]
         + p[5] * INTER_CORR[3 - f] + p[6] * INTER_CORR[6 - f] + p[7] * INTER_CORR[9 - f] + p[8] * INTER_CORR[12 - f])
    return low16(wrap32(s + 16384) >> 15)


def lag_range(centre, second):
    if not second:
        tmin = centre - 3 if centre - 3 > 20 else 20
        tmax = tmin + 6
        if tmax > 143:
            tmin, tmax = 137, 143
    else:
        tmin = centre - 5 if centre - 5 > 20 else 20
        tmax = tmin + 9
        if tmax > 143:
            tmin, tmax = 134, 143
    return tmin, tmax


def closed_loop_pitch(t, centre, x, h, exc, base, second):
    """Lag and fraction; the adaptive vector is written to exc[base:base+40]."""
    tmin, tmax = lag_range(centre, second)
    t1, t2 = tmin - 4, tmax + 4
    y = convolve(exc[base - t1:base - t1 + 40], h)
    if min(sum(v * v for v in y), 0x7FFFFFFF) > 2 ** 25:
        PATHS['cl-quarter'] += 1
        y = [v >> 2 for v in y]
        sigma, rho = 2, 14
    else:
        sigma, rho = 0, 12
    corr = {}
    for lag in range(t1, t2 + 1):
        energy = min(2 * min(sum(v * v for v in y), 0x7FFFFFFF), 0x7FFFFFFF)
        n = Inv_sqrt(t.inv_sqrt, energy)
        c = wrap32(sum(a * b for a, b in zip(x, y)))
        c_hi, c_lo = low16(c >> 15), c & 0x7FFF
        n_hi, n_lo = n >> 16, (n >> 1) & 0x7FFF
        corr[lag] = low16(2 * (c_hi * n_hi + ((c_hi * n_lo) >> 15) + ((c_lo * n_hi) >> 15)))
        if lag != t2:
            s = exc[base - lag - 1]
            if s != 0:
                y = [s >> sigma] + [low16(y[k - 1] + ((s * h[k]) >> rho)) for k in range(1, 40)]
            else:
                y = [0] + y[:39]
    t0 = tmin
    for lag in range(tmin, tmax + 1):
        if corr[lag] >= corr[t0]:  # equal correlations: the longer lag
            t0 = lag
    frac = 0
    if second or t0 <= 84:
        best, j_best = None, -2
        for j in range(-2, 3):
            v = interpolate_corr(corr, t0, j)
            if best is None or v > best:
                best, j_best = v, j
        if j_best == -2:
            t0, frac = t0 - 1, 1
        elif j_best == 2:
            t0, frac = t0 + 1, -1
        else:
            frac = j_best
    pred_lt_3(exc, base, t0, frac, True)
    return t0, frac


# ---- algebraic codebook ----------------------------------------------------
def search_codebook(dn, rr, budget, second):
    """Full 17-bit search. rr[p][q]: the response's correlations shifted right
    by 15. Returns code, sign word, position word and the budget left."""
    def factor(p, q):
        if dn[p] >= 0 and dn[q] >= 0:
            return 32766
        if dn[p] < 0 and dn[q] < 0:
            return 32767
        return -32767

    def r(p, q):
        return rr[p][p] if p == q else (rr[p][q] * factor(p, q)) >> 15

    mag = [32767 if d == -32768 else abs(d) for d in dn]
    top = [max(mag[5 * i + k] for i in range(8)) for k in range(3)]
    mean = low16(sum(mag[5 * i + k] for i in range(8) for k in range(3)) >> 3)
    thr = low16(mean + ((low16(top[0] + top[1] + top[2] - mean) * 13107) >> 15))
    count = low16((budget if second else 30) + 75)
    budget = count
    best_s, best_e, pick = 0, 32767, (0, 0, 0, 0)
    stop = False
    for i0 in range(8):
        p0 = 5 * i0
        for i1 in range(8):
            p1 = 5 * i1 + 1
            eps1 = wrap32(low16(r(p0, p0)) + r(p1, p1) + 2 * r(p0, p1))
            for i2 in range(8):
                p2 = 5 * i2 + 2
                pi2 = low16(mag[p0] + mag[p1] + mag[p2])
                if pi2 <= thr:
                    continue
                eps2 = wrap32(eps1 + r(p2, p2) + 2 * r(p0, p2) + 2 * r(p1, p2))
                for l3 in range(8):
                    for track in (3, 4):
                        p3 = 5 * l3 + track
                        acc = wrap32(eps2 + r(p3, p3) + 2 * r(p0, p3) + 2 * r(p1, p3) + 2 * r(p2, p3))
                        alpha = low16((acc & 0xFFFFFFFF) >> 4)
                        pi = low16(pi2 + mag[p3])
                        sq = low16((pi * pi) >> 15)
                        if wrap32(wrap32(best_s * alpha) - wrap32(best_e * sq)) < 0:
                            best_s, best_e, pick = sq, alpha, (i0, i1, i2, 2 * l3 + track - 3)
                count = low16(count - 1)
                budget = count
                if count <= 0:
                    PATHS['budget-out'] += 1
                    stop = True
                    break
            if stop:
                break
        if stop:
            break
    i0, i1, i2, u = pick
    positions = [5 * i0, 5 * i1 + 1, 5 * i2 + 2, 5 * (u >> 1) + 3 + (u & 1)]
    code = [0] * 40
    signs = 0
    for k, p in enumerate(positions):
        code[p] = 8191 if dn[p] >= 0 else -8192
        if dn[p] >= 0:
            signs |= 1 << k
    return code, positions, signs, i0 + 8 * i1 + 64 * i2 + 512 * u, budget


def filtered_codeword(positions, code, h):
    y = [0] * 40
    for p in positions:
        for n in range(p, 40):
            y[n] = sat16(y[n] - h[n - p] if code[p] < 0 else y[n] + h[n - p])
    return y


# ---- encoder ---------------------------------------------------------------
class BasicEncoder(annex.Encoder):
    def __init__(self, t):
        super().__init__(t, vad=False)
        self.grid60 = load(t.data_dir, 'LspSearchGrid60')
        self.lsp_old = list(INITIAL_LSP)
        self.lsp_old_q = list(INITIAL_LSP)
        self.mem_err = [0] * 10
        self.mem_syn = [0] * 10
        self.prev_lar = [0, 0]
        self.smooth = 1
        self.budget = 0
        self.synth = [0] * 80
        self.frames = 0
        self.record = None  # a list that collects the inputs and results of the searches

    def note(self, name, sub, *groups):
        if self.record is not None:
            values = [v for g in groups for v in (g if isinstance(g, list) else [g])]
            self.record.append(' '.join([name, str(self.frames), str(sub)] + [str(v) for v in values]))

    def stable_levinson(self, r):
        lp = super().stable_levinson(r)
        PATHS['unstable'] += lp[2] is None
        return lp

    def frame(self, pcm):
        t = self.t
        self.speech = self.speech[80:] + self.pre_process(pcm)
        sp = self.speech
        r, _ = annex.autocorr(t, sp, 10)
        a2, rc, _ = self.stable_levinson(annex.lag_window(r))
        lsp_new = annex.az_lsp(t, a2, self.lsp_old, self.grid60, 4)
        lsp_q, fields = self.lsq.quantise(lsp_new)
        lsp_int = [add(shr(x, 1), shr(y, 1)) for x, y in zip(lsp_new, self.lsp_old)]
        a = [lsp_to_lpc(lsp_int), a2]
        lsf = [lsp_lsf_q15(t, lsp_int), lsp_lsf_q15(t, lsp_new)]
        aq = [lsp_to_lpc([add(shr(x, 1), shr(y, 1)) for x, y in zip(lsp_q, self.lsp_old_q)]), lsp_to_lpc(lsp_q)]
        self.lsp_old, self.lsp_old_q = lsp_new, lsp_q

        lar_new = [log_area(rc[0]), log_area(rc[1])]
        lar_int = [low16(p + q) >> 1 for p, q in zip(self.prev_lar, lar_new)]
        self.prev_lar = lar_new
        gammas = [weighting_factors(self, lar_int, lsf[0]), weighting_factors(self, lar_new, lsf[1])]
        ap = [(bandwidth_expansion(a[k], g1), bandwidth_expansion(a[k], g2)) for k, (g1, g2) in enumerate(gammas)]

        wsp, exc = self.wsp, self.exc
        for k in range(2):
            mem = self.mem_w
            out, self.mem_w = pole_zero(ap[k][0], ap[k][1], sp[110 + 40 * k:160 + 40 * k], mem)
            self.note('weighting', k, ap[k][0], ap[k][1], sp[110 + 40 * k:160 + 40 * k], mem, out)
            wsp[143 + 40 * k:183 + 40 * k] = out
        top = open_loop_pitch(t, wsp)
        self.note('openloop', 0, wsp, top)

        t0_first = 0
        for k in range(2):
            base = 154 + 40 * k
            ap1, ap2 = ap[k]
            h = synthesis(ap2, synthesis(aq[k], ap1 + [0] * 29)[0])[0]
            exc[base:base + 40] = residual40(aq[k], sp, 120 + 40 * k)
            err, _ = synthesis(aq[k], exc[base:base + 40], self.mem_err)
            xn, _ = pole_zero(ap1, ap2, self.mem_err + err, self.mem_w0)

            past = exc[base - 154:base + 40]
            t0, frac = closed_loop_pitch(t, top if k == 0 else t0_first, xn, h, exc, base, k == 1)
            self.note('pitch', k, top if k == 0 else t0_first, xn, h, past, t0, frac)
            if k == 0:
                t0_first = t0
                index = 3 * t0 - 58 + frac if t0 <= 85 else t0 + 112
                fields += [index, (1 + sum((index >> b) & 1 for b in range(2, 8))) & 1]
            else:
                fields.append(3 * (t0 - lag_range(t0_first, True)[0]) + 2 + frac)
            PATHS['short-lag'] += t0 < 40

            y1 = convolve(exc[base:base + 40], h)
            gain_pit, g_coeff = annex.g_pitch(xn, y1)
            self.note('adaptive', k, xn, h, exc[base:base + 40], y1, gain_pit)
            gp0 = gain_pit
            taming = self.test_err(t0, frac)
            PATHS['tamed'] += taming
            if taming and gain_pit > 15564:
                gain_pit = 15564
            sharp2 = shl(self.sharp, 1)
            if t0 < 40:
                annex.sharpen(h, t0, sharp2)
            xn2 = [low16(x - ((y * gain_pit) >> 14)) for x, y in zip(xn, y1)]

            budget = self.budget
            code, positions, signs, word, self.budget = search_codebook(
                annex.cor_h_x(h, xn2), annex.cor_h(h), self.budget, k == 1)
            self.note('codebook', k, h, xn2, budget, signs, word, self.budget)
            y2 = filtered_codeword(positions, code, h)
            fields += [word, signs]
            if t0 < 40:
                annex.sharpen(code, t0, sharp2)

            yy, e_yy, xy, e_xy = g_coeff
            if gp0 == 0:
                e_xy = -15
            g, e = annex.corr_xy2(xn, y1, y2)
            gain_pit, gain_code, gain_word = self.gq.quantise(
                code, [yy, negate(xy)] + g, [negate(e_yy), negate(add(e_xy, 1))] + e, taming)
            fields.append(gain_word)
            self.update_exc_err(gain_pit, t0)
            self.sharp = min(max(gain_pit, 3277), 13017)
            for i in range(40):
                exc[base + i] = sat16((exc[base + i] * gain_pit + code[i] * gain_code + 8192) >> 14)

            syn, clamped = synthesis(aq[k], exc[base:base + 40], self.mem_syn)
            PATHS['synth-clamped'] += clamped
            if not clamped:
                self.mem_syn = syn[-10:]
            self.synth[40 * k:40 * k + 40] = syn
            self.mem_err = [sat16(s - y) for s, y in zip(sp[150 + 40 * k:160 + 40 * k], syn[30:])]
            mem = []
            for i in range(30, 40):
                p = (y1[i] * gain_pit) >> 14
                if -16384 <= gain_code <= 16383:
                    w = sat16(p + ((y2[i] * 2 * gain_code) >> 14))
                else:
                    w = low16(p + ((y2[i] * gain_code) >> 13))
                mem.append(sat16(xn[i] - w))
            self.mem_w0 = mem
        self.exc = exc[80:] + [0] * 80
        self.wsp = wsp[80:] + [0] * 80
        self.frames += 1
        return annex.SPEECH, fields
