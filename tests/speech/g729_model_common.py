"""Shared pieces of the independent models of the G.729 decoder and encoder:
the basic fixed-point operators of ITU-T G.729 (16/32-bit, saturating), the
double-precision helpers, log2, power of 2 and inverse square root, the
constant tables, and the steps both sides run (filters, LSF composition and
conversion, LSP to LPC, adaptive vector, gain prediction).
"""
import os
from itertools import accumulate

OVERFLOW = [0]


def sat16(x):
    if x > 32767:
        OVERFLOW[0] = 1
        return 32767
    if x < -32768:
        OVERFLOW[0] = 1
        return -32768
    return x


def sat32(x):
    if x > 0x7FFFFFFF:
        OVERFLOW[0] = 1
        return 0x7FFFFFFF
    if x < -0x80000000:
        OVERFLOW[0] = 1
        return -0x80000000
    return x


def low16(x): return ((x & 0xFFFF) ^ 0x8000) - 0x8000
def wrap32(x): return ((x & 0xFFFFFFFF) ^ 0x80000000) - 0x80000000
def add(a, b): return sat16(a + b)
def sub(a, b): return sat16(a - b)
def mult(a, b): return sat16((a * b) >> 15)
def L_mult(a, b): return sat32(2 * a * b)
def L_mac(acc, a, b): return sat32(acc + L_mult(a, b))
def L_msu(acc, a, b): return sat32(acc - L_mult(a, b))
def L_add(a, b): return sat32(a + b)
def L_sub(a, b): return sat32(a - b)
def extract_h(x): return x >> 16
def extract_l(x): return ((x & 0xFFFF) ^ 0x8000) - 0x8000
def L_deposit_h(x): return x << 16


def L_shl(x, n):
    if n < 0:
        return L_shr(x, -n)
    for _ in range(n):
        if x > 0x3FFFFFFF:
            OVERFLOW[0] = 1
            return 0x7FFFFFFF
        if x < -0x40000000:
            OVERFLOW[0] = 1
            return -0x80000000
        x *= 2
    return x


def L_shr(x, n):
    if n < 0:
        return L_shl(x, -n)
    if n >= 31:
        return -1 if x < 0 else 0
    return x >> n


def L_shr_r(x, n):
    if n > 31:
        return 0
    out = L_shr(x, n)
    if n > 0 and (x & (1 << (n - 1))):
        out += 1
    return out


def shr(x, n):
    if n < 0:
        return sat16(x << -n)
    if n >= 15:
        return -1 if x < 0 else 0
    return x >> n


def round16(x): return extract_h(L_add(x, 0x8000))


def norm_l(x):
    if x == 0:
        return 0
    if x == -1:
        return 31
    if x < 0:
        x = ~x
    n = 0
    while x < 0x40000000:
        x <<= 1
        n += 1
    return n


def div_s(a, b):
    if a == 0:
        return 0
    if a == b:
        return 32767
    out, num = 0, a
    for _ in range(15):
        out <<= 1
        num <<= 1
        if num >= b:
            num -= b
            out += 1
    return out


def L_Extract(x):
    hi = extract_h(x)
    return hi, extract_l(L_msu(L_shr(x, 1), hi, 16384))


def Mpy_32_16(hi, lo, n): return L_mac(L_mult(hi, n), mult(lo, n), 1)


def mult_r(a, b): return sat16((a * b + 16384) >> 15)
def negate(a): return 32767 if a == -32768 else -a
def abs_s(a): return 32767 if a == -32768 else abs(a)
def L_negate(x): return 0x7FFFFFFF if x == -0x80000000 else -x
def L_abs(x): return 0x7FFFFFFF if x == -0x80000000 else abs(x)


def shl(x, n):
    if n < 0:
        return shr(x, -n)
    return sat16(x << n) if n < 16 else (0 if x == 0 else sat16(x * 65536))


def norm_s(x):
    if x == 0:
        return 0
    if x == -1:
        return 15
    if x < 0:
        x = ~x
    n = 0
    while x < 0x4000:
        x <<= 1
        n += 1
    return n


def Mpy_32(hi1, lo1, hi2, lo2):
    return L_mac(L_mac(L_mult(hi1, hi2), mult(hi1, lo2), 1), mult(lo1, hi2), 1)


def Div_32(num, denom_hi, denom_lo):
    approx = div_s(0x3FFF, denom_hi)
    hi, lo = L_Extract(L_sub(0x7FFFFFFF, Mpy_32_16(denom_hi, denom_lo, approx)))
    hi, lo = L_Extract(Mpy_32_16(hi, lo, approx))
    n_hi, n_lo = L_Extract(num)
    return L_shl(Mpy_32(n_hi, n_lo, hi, lo), 2)


def mac_chain(acc, xs, ys):
    """acc followed by L_mac(acc, x, y) over the pairs, saturating at every step."""
    prods = [2 * a * b for a, b in zip(xs, ys)]
    if 0x80000000 not in prods:
        parts = list(accumulate(prods, initial=acc))
        if max(parts) <= 0x7FFFFFFF and min(parts) >= -0x80000000:
            return parts[-1]
    for a, b in zip(xs, ys):
        acc = L_mac(acc, a, b)
    return acc


def L_Comp(hi, lo): return L_mac(L_deposit_h(hi), lo, 1)



def load(data_dir, name):
    values = []
    with open(os.path.join(data_dir, 'g729', name + '.txt')) as f:
        for line in f:
            if line.strip() and not line.startswith('#'):
                values += [int(v) for v in line.split()]
    return values


TABLOG = [0, 1455, 2866, 4236, 5568, 6863, 8124, 9352, 10549, 11716, 12855, 13967, 15054, 16117, 17156, 18172,
          19167, 20142, 21097, 22033, 22951, 23852, 24735, 25603, 26455, 27291, 28113, 28922, 29716, 30497, 31266,
          32023, 32767]
def Log2(x):
    if x <= 0:
        return 0, 0
    e = norm_l(x)
    x = L_shl(x, e)
    exp = sub(30, e)
    x = L_shr(x, 9)
    i = sub(extract_h(x), 32)
    a = extract_l(L_shr(x, 1)) & 0x7FFF
    y = L_msu(L_deposit_h(TABLOG[i]), sub(TABLOG[i], TABLOG[i + 1]), a)
    return exp, extract_h(y)


def Pow2(table, exponent, fraction):
    x = L_mult(fraction, 32)
    i = extract_h(x)
    a = extract_l(L_shr(x, 1)) & 0x7FFF
    x = L_msu(L_deposit_h(table[i]), sub(table[i], table[i + 1]), a)
    return L_shr_r(x, sub(30, exponent))


def Inv_sqrt(table, x):
    if x <= 0:
        return 0x3FFFFFFF
    e = norm_l(x)
    x = L_shl(x, e)
    e = sub(30, e)
    if e & 1 == 0:
        x = L_shr(x, 1)
    e = add(shr(e, 1), 1)
    x = L_shr(x, 9)
    i = sub(extract_h(x), 16)
    a = extract_l(L_shr(x, 1)) & 0x7FFF
    y = L_msu(L_deposit_h(table[i]), sub(table[i], table[i + 1]), a)
    return L_shr(y, e)


# ---- tables ----------------------------------------------------------------
FG_SUM = [[7798, 8447, 8205, 8293, 8126, 8477, 8447, 8703, 9043, 8604],
          [14585, 18333, 19772, 17344, 16426, 16459, 15155, 15220, 16043, 15708]]
FG_SUM_INV = [[17210, 15888, 16357, 16183, 16516, 15833, 15888, 15421, 14840, 15597],
              [9202, 7320, 6788, 7738, 8170, 8154, 8856, 8818, 8366, 8544]]
INTER_3L = [29443, 25207, 14701, 3143, -4402, -5850, -2783, 1211, 3130, 2259, 0, -1652, -1666, -464, 756,
            1099, 550, -245, -634, -451, 0, 308, 296, 78, -120, -165, -79, 34, 91, 70, 0]
GBK1 = [[1, 1516], [1551, 2425], [1831, 5022], [57, 5404], [1921, 9291], [3242, 9949], [356, 14756], [2678, 27162]]
GBK2 = [[826, 2005], [1994, 0], [5142, 592], [6160, 2395], [8091, 4861], [9120, 525], [10573, 2966], [11569, 1196],
        [13260, 3256], [14194, 1630], [15132, 4914], [15161, 14276], [15434, 237], [16112, 3392], [17299, 1861],
        [18973, 5935]]
PRED = [5571, 4751, 2785, 1556]
INITIAL_LSF = [2339, 4679, 7018, 9358, 11698, 14037, 16377, 18717, 21056, 23396]
INITIAL_LSP = [30000, 26000, 21000, 15000, 8000, 0, -8000, -15000, -21000, -26000]
GAMMA1 = 24576


class Tables:
    def __init__(self, data_dir):
        self.data_dir = data_dir
        cb1 = load(data_dir, 'LsfCodebookStage1')
        cb2 = load(data_dir, 'LsfCodebookStage2')
        fg = load(data_dir, 'LsfPredictorCoefficients')
        self.lspcb1 = [cb1[10 * i:10 * i + 10] for i in range(128)]
        self.lspcb2 = [cb2[10 * i:10 * i + 10] for i in range(32)]
        self.fg = [[fg[(m * 4 + k) * 10:(m * 4 + k) * 10 + 10] for k in range(4)] for m in range(2)]
        self.cos = load(data_dir, 'LsfCosineTable')
        self.slope_cos = load(data_dir, 'LsfCosineSlopeTable')
        self.slope_acos = load(data_dir, 'LsfArccosSlopeTable')
        self.grid = load(data_dir, 'LspSearchGrid50')
        self.window = load(data_dir, 'LpcAnalysisWindow')
        self.zone = load(data_dir, 'TamingZoneTable')
        self.pow2 = load(data_dir, 'Power2Table')
        self.inv_sqrt = load(data_dir, 'InverseSqrtTable')
        # Factors of A(z/0.75) by the standard's recursion; the table must agree.
        fac, self.gamma = GAMMA1, []
        for _ in range(10):
            self.gamma.append(fac)
            fac = round16(L_mult(fac, GAMMA1))
        powers = load(data_dir, 'WeightingPowers075')
        assert powers[1:] == self.gamma, 'weighting factors differ from 0.75^i'


# ---- steps shared by decoder and encoder -----------------------------------
def syn_filt(a, x, mem, saturate=True):
    """1/A(z) in Q12 over x with the last 10 outputs in mem; saturating as the
    standard's L_msu/L_shl/round, or with the 32-bit sum kept to 16 bits."""
    y = list(mem)
    a1 = a[1:]
    for v in x:
        if saturate:
            acc = mac_chain(L_mult(v, a[0]), [-c for c in a1], y[:-11:-1])
            out = round16(L_shl(acc, 3))
        else:
            acc = v * a[0] - sum(c * s for c, s in zip(a1, y[:-11:-1]))
            out = low16((wrap32(acc) + 2048) >> 12)
        y.append(out)
    return y[len(mem):]


def residu(a, x, start, saturate=True):
    out = []
    for i in range(start, start + 40):
        if saturate:
            acc = mac_chain(0, a, x[i - 10:i + 1][::-1])
            out.append(round16(L_shl(acc, 3)))
        else:
            acc = sum(c * s for c, s in zip(a, x[i - 10:i + 1][::-1]))
            out.append(low16((wrap32(acc) + 2048) >> 12))
    return out


def lsf_lsp2(t, lsf):
    out = []
    for v in lsf:
        freq = mult(v, 20861)
        ind = min(shr(freq, 8), 63)
        acc = L_mult(t.slope_cos[ind], freq & 0xFF)
        out.append(add(t.cos[ind], extract_l(L_shr(acc, 13))))
    return out


def expand(buf, gap):
    for j in range(1, 10):
        tmp = shr(add(sub(buf[j - 1], buf[j]), gap), 1)
        if tmp > 0:
            buf[j - 1] = sub(buf[j - 1], tmp)
            buf[j] = add(buf[j], tmp)


def lsf_residual(lsf, freq_prev, fg, fg_sum_inv):
    """Target of the LSF quantiser: what the MA predictor leaves of lsf,
    scaled back by the inverse of the predictor's sum."""
    out = []
    for j in range(10):
        acc = L_deposit_h(lsf[j])
        for k in range(4):
            acc = L_msu(acc, freq_prev[k][j], fg[k][j])
        out.append(extract_h(L_shl(L_mult(extract_h(acc), fg_sum_inv[j]), 3)))
    return out


def lsf_compose(t, freq_prev, mode, buf, fg=None, fg_sum=FG_SUM):
    """Quantised LSFs from the code vector buf and the MA predictor history
    (the speech predictor unless fg and fg_sum are given); returns them with
    the updated history (newest first), then the ordering, the lower and
    upper limits and the minimum distance of 321."""
    fg = t.fg if fg is None else fg
    q = []
    for j in range(10):
        acc = L_mult(buf[j], fg_sum[mode][j])
        for k in range(4):
            acc = L_mac(acc, freq_prev[k][j], fg[mode][k][j])
        q.append(extract_h(acc))
    for j in range(9):
        if q[j + 1] < q[j]:
            q[j], q[j + 1] = q[j + 1], q[j]
    q[0] = max(q[0], 40)
    for j in range(9):
        if q[j + 1] - q[j] < 321:
            q[j + 1] = add(q[j], 321)
    q[9] = min(q[9], 25681)
    return q, [buf] + freq_prev[:3]


def lsp_to_lpc(lsp):
    def polynomial(q):
        f = [L_mult(4096, 2048), L_msu(0, q[0], 512), 0, 0, 0, 0]
        for i in range(2, 6):
            f[i] = f[i - 2]
            for k in range(i, 1, -1):
                hi, lo = L_Extract(f[k - 1])
                f[k] = L_sub(L_add(f[k], f[k - 2]), L_shl(Mpy_32_16(hi, lo, q[i - 1]), 1))
            f[1] = L_msu(f[1], q[i - 1], 512)
        return f
    f1, f2 = polynomial(lsp[0::2]), polynomial(lsp[1::2])
    for i in range(5, 0, -1):
        f1[i] = L_add(f1[i], f1[i - 1])
        f2[i] = L_sub(f2[i], f2[i - 1])
    a = [4096] + [0] * 10
    for i in range(1, 6):
        a[i] = extract_l(L_shr_r(L_add(f1[i], f2[i]), 13))
        a[11 - i] = extract_l(L_shr_r(L_sub(f1[i], f2[i]), 13))
    return a


def pred_lt_3(exc, base, t0, frac, wrap=False):
    """Adaptive vector at exc[base:base + 40] from the past, 1/3 resolution.
    wrap: sums formed exactly and kept to 16 bits unless |u[0] + u[1]| >= 9656
    (our rule; the standard saturates every L_mac)."""
    x0, phase = base - t0, -frac
    if phase < 0:
        phase += 3
        x0 -= 1
    c1 = INTER_3L[phase::3][:10]
    c2 = INTER_3L[3 - phase::3][:10]
    for j in range(40):
        p = x0 + j
        left = exc[p - 9:p + 1][::-1]
        right = exc[p + 1:p + 11]
        if wrap and abs(exc[p] + exc[p + 1]) < 9656:
            s = 2 * (sum(a * b for a, b in zip(left, c1)) + sum(a * b for a, b in zip(right, c2)))
            exc[base + j] = low16((s + 32768) >> 16)
        else:
            acc = 0
            for i in range(10):
                acc = L_mac(acc, left[i], c1[i])
                acc = L_mac(acc, right[i], c2[i])
            exc[base + j] = round16(acc)


def gain_predict(t, past_qua_en, code):
    acc = sum(2 * v * v for v in code)
    exp, frac = Log2(min(acc, 0x7FFFFFFF))
    acc = L_shl(L_mac(Mpy_32_16(exp, frac, -24660), 32588, 32), 10)
    for i in range(4):
        acc = L_mac(acc, PRED[i], past_qua_en[i])
    acc = L_shr(L_mult(extract_h(acc), 5439), 8)
    exp, frac = L_Extract(acc)
    return extract_l(Pow2(t.pow2, 14, frac)), sub(14, exp)
