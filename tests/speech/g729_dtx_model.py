"""Independent model of the G.729 Annex B encoder side, for checking ours:
the voice-activity detector (parameters, minimum tracking, initialisation
phase, boundary decision, smoothing, background update; no music detector),
the autocorrelation history, the SID decision with its two filter-distance
tests and the energy test, the SID gain and LSF quantisers, and the
comfort-noise excitation that keeps the encoder's memories in step with the
decoder's. Used by g729_encoder_model.py --vad. The comfort-noise generator
(random parameters, Gaussian vector, its scaling and the pulse gain from the
discriminant) follows our generator's documented rules; its Gaussian vectors
are generated, not read from precomputed tables.
"""
from g729_model_common import *  # noqa: F401,F403

# Correlation of the low-band filter (lags 0..12).
LBF_CORR = [7869, 7011, 4838, 2299, 321, -660, -782, -484, -164, 3, 39, 21, 4]
# Background-update coefficient sets, chosen by the update count.
UPDATE_SETS = [(24576, 8192, 26214, 6554, 19661, 13017), (31130, 1638, 30147, 2621, 21299, 11469),
               (31785, 983, 30802, 1966, 22938, 9830), (32440, 328, 31457, 1311, 24576, 8192),
               (32604, 164, 32440, 328, 24576, 8192), (32604, 164, 32702, 66, 24576, 8192)]
# Lag-window factors of lags 11 and 12 (high, low) for the detector's low-band energy.
LAG_HL_11_12 = [(28645, 22092), (27923, 12924)]

SID_GAIN = [2, 5, 8, 13, 20, 32, 50, 64, 80, 101, 127, 160, 201, 253, 318, 401, 505, 635, 800, 1007, 1268, 1596,
            2010, 2530, 3185, 4009, 5048, 6355, 8000, 10071, 12679, 15962]
SID_FG_SUM = [[7798, 8447, 8205, 8293, 8126, 8477, 8447, 8703, 9043, 8604],
              [10514, 12402, 12833, 11914, 11447, 11670, 11132, 11311, 11844, 11447]]
SID_FG_SUM_INV = [[17210, 15888, 16357, 16183, 16516, 15833, 15888, 15421, 14840, 15597],
                  [12764, 10821, 10458, 11264, 11724, 11500, 12056, 11865, 11331, 11724]]
SID_STAGE1_ROWS = [96, 52, 20, 54, 86, 114, 82, 68, 36, 121, 48, 92, 18, 120, 94, 124, 50, 125, 4, 100, 28, 76, 12,
                   117, 81, 22, 90, 116, 127, 21, 108, 66]
SID_STAGE2_LOW = [31, 21, 9, 3, 10, 2, 19, 26, 4, 3, 11, 29, 15, 27, 21, 12]
SID_STAGE2_HIGH = [16, 1, 0, 0, 8, 25, 22, 20, 19, 23, 20, 31, 4, 31, 20, 31]
SID_STAGE1_FACTOR = [8644, 16572]
THRESH_CHANGED, THRESH_CURRENT = 4855, 3161

PATHS = {'changed': 0, 'energy': 0}


def lsp_lsf_q15(t, lsp):
    """LSPs to normalised frequencies (Q15, 0.5 at pi) for the detector."""
    lsf = [0] * 10
    ind = 63
    for i in range(9, -1, -1):
        while sub(t.cos[ind], lsp[i]) < 0 and ind > 0:
            ind -= 1
        acc = L_mult(sub(lsp[i], t.cos[ind]), t.slope_acos[ind])
        lsf[i] = add(round16(L_shl(acc, 3)), shl(ind, 8))
    return lsf


def log_energy(x, exponent):
    e, f = Log2(x)
    acc = L_mac(Mpy_32_16(e, f, 9864), 9864, sub(exponent, 2))
    return sub(extract_h(L_shl(acc, 11)), 4875)


def make_decision(dSLE, dSE, SD, dSZC):
    """The boundary decision: 1 (active) as soon as one line is crossed."""
    tests = [
        (lambda: L_add(L_shr(L_mac(L_mult(dSZC, -14680), 8192, -28521), 8), L_deposit_h(SD)), 1),
        (lambda: L_add(L_shr(L_mac(L_mult(dSZC, 19065), 8192, -19446), 7), L_deposit_h(SD)), 1),
        (lambda: L_add(L_shr(L_mac(L_mult(dSZC, 20480), 8192, 16384), 2), L_deposit_h(dSE)), -1),
        (lambda: L_add(L_shr(L_mac(L_mult(dSZC, -16384), 8192, 19660), 2), L_deposit_h(dSE)), -1),
        (lambda: L_mac(L_mult(dSE, 32767), 1024, 30802), -1),
        (lambda: L_mac(L_mac(L_mult(SD, -28160), 64, 19988), dSE, 512), -1),
        (lambda: L_mac(L_mult(SD, 32767), 32, -30199), 1),
        (lambda: L_add(L_shr(L_mac(L_mult(dSZC, -20480), 8192, 22938), 2), L_deposit_h(dSE)), -1),
        (lambda: L_add(L_shr(L_mac(L_mult(dSZC, 23831), 4096, 31576), 2), L_deposit_h(dSE)), -1),
        (lambda: L_mac(L_mult(dSE, 32767), 2048, 17367), -1),
        (lambda: L_mac(L_mac(L_mult(SD, -22400), 32, 25395), dSLE, 256), -1),
        (lambda: L_add(L_mac(L_mult(dSE, -30427), 256, -29959), L_deposit_h(dSLE)), 1),
        (lambda: L_add(L_mac(L_mult(dSE, -23406), 512, 28087), L_deposit_h(dSLE)), -1),
        (lambda: L_mac(L_mac(L_mult(dSE, 24576), 1024, 29491), dSLE, 16384), -1),
    ]
    for f, sign in tests:
        v = f()
        if (sign > 0 and v > 0) or (sign < 0 and v < 0):
            return 1
    return 0


class Vad:
    def __init__(self, t):
        self.t = t
        self.factor = load(t.data_dir, 'VadFactorTable')
        self.shift = load(t.data_dir, 'VadShiftTable')
        self.mean_lsf = [0] * 10
        self.min_buf = [0] * 16
        self.prev_min = self.next_min = self.min = 32767
        self.mean_e = self.mean_se = self.mean_sle = self.mean_szc = 0
        self.prev_energy = 32767
        self.count_sil = self.count_update = self.count_ext = 0
        self.flag = 1
        self.less_count = 0
        self.frm_count = 0
        self.past_vad = self.ppast_vad = 1

    def detect(self, rc1, lsf, r, exponent, x):
        """r: 13 autocorrelations as (high, low) pairs; x the 240-sample window."""
        self.frm_count = 256 if self.frm_count == 32767 else self.frm_count + 1
        frm = self.frm_count
        energy = log_energy(L_Comp(*r[0]), exponent)
        acc = 0
        for i in range(1, 13):
            acc = L_mac(acc, r[i][0], LBF_CORR[i])
        acc = L_mac(L_shl(acc, 1), r[0][0], LBF_CORR[0])
        energy_low = log_energy(acc, exponent)
        acc = 0
        for i in range(10):
            d = sub(lsf[i], self.mean_lsf[i])
            acc = L_mac(acc, d, d)
        sd = extract_h(acc)
        zc = 0
        for i in range(121, 201):
            if mult(x[i - 1], x[i]) < 0:
                zc = add(zc, 410)

        if frm < 129:
            if energy < self.min:
                self.min = energy
            if frm & 7 == 0:
                self.min_buf[(frm >> 3) - 1] = self.min
                self.min = 32767
        if frm & 7 == 0:
            self.prev_min = min(self.min_buf)
        if frm >= 129:
            if frm & 7 == 1:
                self.min, self.next_min = self.prev_min, 32767
            self.min = min(self.min, energy)
            self.next_min = min(self.next_min, energy)
            if frm & 7 == 0:
                self.min_buf = self.min_buf[1:] + [self.next_min]
                self.prev_min = min(self.min_buf)

        marker = 1
        if frm <= 32:
            if energy < 3072:
                marker = 0
                self.less_count += 1
            else:
                self.mean_e = extract_h(L_mac(L_deposit_h(self.mean_e), energy, 1024))
                self.mean_szc = extract_h(L_mac(L_deposit_h(self.mean_szc), zc, 1024))
                self.mean_lsf = [extract_h(L_mac(L_deposit_h(m), v, 1024)) for m, v in zip(self.mean_lsf, lsf)]
        if frm >= 32:
            if frm == 32:
                factor = self.factor[self.less_count]
                shift = self.shift[self.less_count]
                self.mean_e = extract_h(L_shl(L_mult(self.mean_e, factor), shift))
                self.mean_szc = extract_h(L_shl(L_mult(self.mean_szc, factor), shift))
                self.mean_lsf = [extract_h(L_shl(L_mult(m, factor), shift)) for m in self.mean_lsf]
                self.mean_se = sub(self.mean_e, 2048)
                self.mean_sle = sub(self.mean_e, 2458)
            dSE = sub(self.mean_se, energy)
            dSLE = sub(self.mean_sle, energy_low)
            dSZC = sub(self.mean_szc, zc)
            marker = 0 if energy < 3072 else make_decision(dSLE, dSE, sd, dSZC)
            v_flag = 0
            if self.past_vad == 1 and marker == 0 and add(dSE, 410) < 0 and energy > 3072:
                marker, v_flag = 1, 1
            if self.flag == 1:
                if self.ppast_vad == 1 and self.past_vad == 1 and marker == 0 and \
                        abs_s(sub(self.prev_energy, energy)) <= 614:
                    self.count_ext += 1
                    marker, v_flag = 1, 1
                    if self.count_ext > 4:
                        self.count_ext, self.flag = 0, 0
            else:
                self.flag = 1
            if marker == 0:
                self.count_sil = add(self.count_sil, 1)
            if marker == 1 and self.count_sil > 10 and sub(energy, self.prev_energy) <= 614:
                marker, self.count_sil = 0, 0
            if marker == 1:
                self.count_sil = 0
            if sub(sub(energy, 614), self.mean_se) < 0 and frm > 128 and not v_flag and rc1 < 19661:
                marker = 0
            if sub(sub(energy, 614), self.mean_se) < 0 and rc1 < 24576 and sd < 83:
                self.count_update = add(self.count_update, 1)
                k = sum(1 for limit in (20, 30, 40, 50, 60) if self.count_update >= limit)
                coef, c_coef, coefzc, c_coefzc, coefsd, c_coefsd = UPDATE_SETS[k]
                self.mean_se = extract_h(L_mac(L_mult(coef, self.mean_se), c_coef, energy))
                self.mean_sle = extract_h(L_mac(L_mult(coef, self.mean_sle), c_coef, energy_low))
                self.mean_szc = extract_h(L_mac(L_mult(coefzc, self.mean_szc), c_coefzc, zc))
                self.mean_lsf = [extract_h(L_mac(L_mult(coefsd, m), c_coefsd, v))
                                 for m, v in zip(self.mean_lsf, lsf)]
            if frm > 128 and ((self.mean_se < self.min and sd < 83) or sub(self.mean_se, self.min) > 2048):
                self.mean_se, self.count_update = self.min, 0
        self.prev_energy = energy
        return marker


# ---- comfort noise ---------------------------------------------------------
def random16(seed):
    return low16(seed * 31821 + 13849)


def sum_acf(acf, shifts):
    """Normalised sum of 11-lag autocorrelation sets, each with its exponent."""
    sh0 = min(shifts) + 14
    tab = [0] * 11
    for a, s in zip(acf, shifts):
        for j in range(11):
            tab[j] = L_add(tab[j], L_shl(a[j], sh0 - s))
    n = norm_l(tab[0])
    return [extract_h(L_shl(v, n)) for v in tab], sh0 + n - 16


def filter_acf(a):
    """Autocorrelation of a Q12 filter, normalised on lag 0, with its exponent."""
    acc = 0
    for v in a:
        acc = L_mac(acc, v, v)
    sh = norm_l(acc)
    out = [round16(L_shl(acc, sh))]
    for i in range(1, 11):
        acc = 0
        for j in range(11 - i):
            acc = L_mac(acc, a[j], a[j + i])
        out.append(round16(L_shl(acc, sh)))
    return out, sh


def filters_differ(ref, ref_shift, acf, alpha, thresh):
    """1 when the reference filter's prediction error on acf exceeds the
    optimal error alpha by more than the threshold."""
    sh = [0, 0]
    ind = 1
    while True:
        OVERFLOW[0] = 0
        acc = L_shr(L_mult(shr(ref[0], sh[0]), shr(acf[0], sh[1])), 1)
        for i in range(1, 11):
            acc = L_mac(acc, shr(ref[i], sh[0]), shr(acf[i], sh[1]))
        if not OVERFLOW[0]:
            break
        sh[ind] += 1
        ind = 1 - ind
    limit = L_add(mult_r(alpha, thresh), alpha)
    limit = L_shl(limit, ref_shift + 9 - sh[0] - sh[1])
    return 1 if L_sub(acc, limit) > 0 else 0


def quant_energy(x, sh):
    e, f = Log2(x)
    y = add(shl(sub(e, sh), 10), mult_r(f, 1024))
    if y <= -2721:
        return 0, -12
    if y > 22111:
        return 31, 66
    if y <= 4762:
        index = max(mult(add(y, 3401), 24), 1)
        return index, sub(shl(index, 2), 8)
    index = max(sub(shr(mult(sub(y, 340), 193), 2), 1), 6)
    return index, add(shl(index, 1), 4)


def sid_gain(ener, sh_ener, count):
    sh = min(sh_ener[:count]) + 16 - (1 if count == 2 else 0)
    x = 0
    for i in range(count):
        x = L_add(x, L_shl(ener[i], sh - sh_ener[i]))
    hi, lo = L_Extract(x)
    return quant_energy(Mpy_32_16(hi, lo, [410, 26, 13][count]), sh)


def quantise_sid_lsf(t, lsf, freq_prev, weights):
    """Two-stage tree search of the 10-bit SID LSF quantiser; returns the
    indices, the quantised LSFs and the new predictor memory."""
    w = weights(lsf)
    err = [lsf_residual(lsf, freq_prev, t.sid_fg[m], SID_FG_SUM_INV[m]) for m in range(2)]
    dist = []
    for m in range(2):
        row = []
        for q in range(32):
            v = t.lspcb1[SID_STAGE1_ROWS[q]]
            acc = 0
            for j in range(10):
                d = sub(err[m][j], v[j])
                acc = L_mac(acc, d, d)
            row.append(mult(extract_h(acc), SID_STAGE1_FACTOR[m]))
        dist.append(row)
    survivors = []
    for _ in range(4):
        best, mc, qc = 32767, 0, 0
        for m in range(2):
            q = min(range(32), key=lambda i: (dist[m][i], i))
            if dist[m][q] < best:
                best, mc, qc = dist[m][q], m, q
        dist[mc][qc] = 32767
        v = t.lspcb1[SID_STAGE1_ROWS[qc]]
        survivors.append((mc, qc, [sub(err[mc][j], v[j]) for j in range(10)]))
    best, pick = 32767, (0, 0)
    for c, (m, q1, target) in enumerate(survivors):
        for q in range(16):
            acc = 0
            for j in range(10):
                r = SID_STAGE2_LOW[q] if j < 5 else SID_STAGE2_HIGH[q]
                u = extract_h(L_shl(L_mult(SID_FG_SUM[m][j], SID_FG_SUM[m][j]), 2))
                g = mult(w[j], u)
                d = sub(target[j], t.lspcb2[r][j])
                acc = L_mac(acc, d, extract_h(L_shl(L_mult(g, d), 3)))
            d = extract_h(acc)
            if d < best:
                best, pick = d, (c, q)
    m, q1, _ = survivors[pick[0]]
    q2 = pick[1]
    r1 = SID_STAGE1_ROWS[q1]
    buf = [add(t.lspcb1[r1][j], t.lspcb2[SID_STAGE2_LOW[q2] if j < 5 else SID_STAGE2_HIGH[q2]][j])
           for j in range(10)]
    expand(buf, 10)
    expand(buf, 5)
    q, history = lsf_compose(t, freq_prev, m, buf, t.sid_fg, SID_FG_SUM)
    return [m, q1, q2], q, history


class ComfortNoise:
    """The per-subframe comfort-noise generator on the encoder's seed."""

    def __init__(self, t):
        self.t = t
        self.seed = 11111

    def parameters(self):
        self.seed = random16(self.seed)
        r = self.seed
        frac = (r & 3) - 1
        if frac == 2:
            frac = 0
        t0 = ((r >> 2) & 63) + 40
        pos = [5 * ((r >> 8) & 7), 5 * ((r >> 12) & 7) + 1]
        sign = [(r >> 11) & 1, (r >> 15) & 1]
        self.seed = random16(self.seed)
        r = self.seed
        pos.append(5 * (r & 7) + 2)
        sign.append((r >> 3) & 1)
        u = (r >> 4) & 15
        pos.append(5 * ((u >> 1) & 7) + 3 + (u & 1))
        sign.append((r >> 8) & 1)
        self.seed = random16(self.seed)
        return t0, frac, pos, sign, self.seed & 0x1FFF

    def gauss(self):
        out = []
        for _ in range(40):
            acc = 0
            for _ in range(12):
                self.seed = random16(self.seed)
                acc += self.seed
            out.append(low16(acc >> 7))
        return out

    def subframe(self, exc, base, gain):
        """Writes exc[base:base + 40]; returns the pitch gain and lag that age
        the taming errors."""
        t0, frac, pos, sign, gp = self.parameters()
        pred_lt_3(exc, base, t0, frac)
        g = self.gauss()
        inv = Inv_sqrt(self.t.inv_sqrt, sum(v * v for v in g))
        gain2 = add(gain, mult_r(gain, 19043))
        hi, lo = L_Extract(inv)
        acc = Mpy_32_16(hi, lo, gain2) >> 1
        c = norm_l(acc)
        scale = extract_h(L_shl(acc, c))
        g = [mult_r(v, scale) for v in g]
        s = c - 15
        if s < 0:
            g = [shl(v, -s) for v in g]
        elif s > 0:
            g = [shr(add(v, 1 << (s - 1)), s) for v in g]
        cur = exc[base:base + 40]
        cur = [add(mult_r(v, 2 * gp), w) for v, w in zip(cur, g)]
        peak = max(max(cur), abs_s(min(cur)))
        sh = 0 if peak == 0 else max(3 - norm_s(peak), 0)
        work = [shr(v, sh) for v in cur]
        ener = 2 * sum(v * v for v in work)
        b = 0
        for p, sg in zip(pos, sign):
            b = add(b, shr(cur[p], sh)) if sg else sub(b, shr(cur[p], sh))
        b = shr(b, 1)
        k = (gain * 40 >> 5) * gain
        delta = (k >> (2 * sh)) + 2 * b * b - ener
        if delta < 0:
            cur = list(g)
            gp = 0
            tmp = 0
            for p in pos:
                tmp |= abs_s(g[p])
            sh2 = 2 if tmp & 0x4000 else 1
            b = 0
            for p, sg in zip(pos, sign):
                b = add(b, shr(g[p], sh2)) if sg else sub(b, shr(g[p], sh2))
            delta = ((((k & 0x7FFF) * 24576) >> 15) + (k >> 15) * 24576) >> (2 * sh2 - 2)
            delta += 2 * b * b
        else:
            sh2 = sh + 1
        r = 0
        for bit in (1 << i for i in range(14, 0, -1)):
            if (r + bit) ** 2 <= delta >> 1:
                r += bit
        x1 = sub(r, b)
        x2 = negate(add(r, b))
        x = x2 if abs_s(x2) < abs_s(x1) else x1
        s = 2 - sh2
        if s > 0:
            x = (x + (1 << (s - 1))) >> s
        elif s < 0:
            x = sat16(x << -s)
        x = max(min(x, 5000), -5000)
        for p, sg in zip(pos, sign):
            cur[p] = add(cur[p], x) if sg else sub(cur[p], x)
        exc[base:base + 40] = cur
        return gp, t0


class Dtx:
    """Autocorrelation history, SID decision and quantisation, comfort noise."""

    def __init__(self, t, az_lsp, lsp_lsf2, weights):
        self.t = t
        self.az_lsp, self.lsp_lsf2, self.weights = az_lsp, lsp_lsf2, weights
        fg = load(t.data_dir, 'SidLsfPredictorCoefficients')
        t.sid_fg = [[fg[(m * 4 + k) * 10:(m * 4 + k) * 10 + 10] for k in range(4)] for m in range(2)]
        self.acf = [[0] * 11, [0] * 11]
        self.sh_acf = [40, 40]
        self.sum_acf = [[0] * 11 for _ in range(3)]
        self.sh_sum_acf = [40, 40, 40]
        self.fr_cur = 0
        self.ener = [0, 0]
        self.sh_ener = [40, 40]
        self.nb_ener = 0
        self.count_fr0 = 0
        self.flag_chang = 0
        self.prev_energy = 0
        self.ref_acf, self.ref_shift = [0] * 11, 0
        self.lsp_sid = [0] * 10
        self.cur_gain = 0
        self.sid_gain = 0
        self.noise = ComfortNoise(t)

    def update_sum(self):
        acf, shift = sum_acf(self.acf, self.sh_acf)
        self.sum_acf = [acf] + self.sum_acf[:2]
        self.sh_sum_acf = [shift] + self.sh_sum_acf[:2]

    def push(self, rh, exponent, vad):
        self.acf = [list(rh)] + self.acf[:1]
        self.sh_acf = [negate(add(16, exponent))] + self.sh_acf[:1]
        self.fr_cur += 1
        if self.fr_cur == 2:
            self.fr_cur = 0
            if vad:
                self.update_sum()

    def encode(self, enc, past_vad):
        """One inactive frame: returns (kind, SID fields, aq pair) and writes
        the comfort-noise excitation into enc.exc[154:234]."""
        t = self.t
        self.ener = self.ener[:1] + self.ener[:1]
        self.sh_ener = self.sh_ener[:1] + self.sh_ener[:1]
        cur, self.sh_ener[0] = sum_acf(self.acf, self.sh_acf)
        cur_coeff = [4096] + [0] * 10
        if cur[0] == 0:
            self.ener[0] = 0
        else:
            cur_coeff, _, err = enc.stable_levinson(cur)
            if err is not None:
                self.ener[0] = err
        fields = []
        if past_vad:
            kind = 2
            self.count_fr0 = 0
            self.nb_ener = 1
            index, energy_q = sid_gain(self.ener, self.sh_ener, 1)
        else:
            self.nb_ener = min(self.nb_ener + 1, 2)
            index, energy_q = sid_gain(self.ener, self.sh_ener, self.nb_ener)
            if filters_differ(self.ref_acf, self.ref_shift, cur, self.ener[0], THRESH_CHANGED):
                self.flag_chang = 1
                PATHS['changed'] += 1
            if abs_s(sub(self.prev_energy, energy_q)) > 2:
                self.flag_chang = 1
                PATHS['energy'] += 1
            self.count_fr0 += 1
            kind = 0
            if self.count_fr0 >= 3:
                kind = 2 if self.flag_chang else 0
                self.count_fr0 = 3
        if kind == 2:
            self.count_fr0 = self.flag_chang = 0
            past, _ = sum_acf(self.sum_acf, self.sh_sum_acf)
            if past[0] == 0:
                past_coeff = [4096] + [0] * 10
            else:
                past_coeff, _, _ = enc.stable_levinson(past)
            self.ref_acf, self.ref_shift = filter_acf(past_coeff)
            coeff = past_coeff
            if filters_differ(self.ref_acf, self.ref_shift, cur, self.ener[0], THRESH_CURRENT):
                coeff = cur_coeff
                self.ref_acf, self.ref_shift = filter_acf(cur_coeff)
            lsf = self.lsp_lsf2(t, self.az_lsp(t, coeff, enc.lsp_old_q))
            lsf[0] = max(lsf[0], 40)
            for i in range(9):
                if sub(lsf[i + 1], lsf[i]) < 642:
                    lsf[i + 1] = add(lsf[i], 642)
            lsf[9] = min(lsf[9], 25681)
            if lsf[9] < lsf[8]:
                lsf[8] = sub(lsf[9], 321)
            idx, lsfq, enc.lsq.freq_prev = quantise_sid_lsf(t, lsf, enc.lsq.freq_prev, self.weights)
            self.lsp_sid = lsf_lsp2(t, lsfq)
            self.prev_energy = energy_q
            fields = idx + [index]
            self.sid_gain = SID_GAIN[index]
        if past_vad:
            self.cur_gain = self.sid_gain
        else:
            self.cur_gain = add(mult_r(self.cur_gain, 28672), mult_r(self.sid_gain, 4096))
        exc = enc.exc
        if self.cur_gain == 0:
            exc[154:234] = [0] * 80
            enc.update_exc_err(0, 41)
            enc.update_exc_err(0, 41)
        else:
            for base in (154, 194):
                gp, t0 = self.noise.subframe(exc, base, self.cur_gain)
                enc.update_exc_err(gp, t0)
        mid = [add(shr(a, 1), shr(b, 1)) for a, b in zip(self.lsp_sid, enc.lsp_old_q)]
        aq = [lsp_to_lpc(mid), lsp_to_lpc(self.lsp_sid)]
        enc.lsp_old_q = list(self.lsp_sid)
        if self.fr_cur == 0:
            self.update_sum()
        return kind, fields, aq
