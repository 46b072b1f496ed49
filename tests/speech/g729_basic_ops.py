"""Basic fixed-point operators of ITU-T G.729 (16/32-bit, saturating), the
double-precision helpers and the table-driven log2, power of 2 and inverse
square root, shared by the independent models of the G.729 decoder and encoder.
"""
import os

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


