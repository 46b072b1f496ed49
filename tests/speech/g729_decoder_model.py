#!/usr/bin/env python3
"""Independent model of the G.729 Annex A decoder, for checking ours.

Written from the fixed-point description of ITU-T G.729 / G.729 Annex A: the
16/32-bit basic operators with their saturation, LSP decoding with the
switched MA predictor, interpolation, LSP to LPC, adaptive and fixed
codebooks, gain decoding, synthesis with its overflow rule, concealment of
lost frames and parity errors, the reduced-complexity post-filter and the
100 Hz output high-pass filter with doubling. One deliberate rule of our
post-filter's lag search is followed: equal correlations keep the smaller
lag (the standard's text keeps the larger one); --ties-last selects that.

Usage: g729_decoder_model.py DATA_DIR FRAMES PCM [--ties-last]
  FRAMES: 11 bytes per frame (the 10-byte 8 kbit/s frame, then 1 when lost)
  PCM:    the decoder's output, 80 native 16-bit samples per frame
Exit 0 when every frame matches; else prints the first difference, exit 1.
"""
import array
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from g729_model_common import *  # noqa: E402,F401,F403

# ---- tables ----------------------------------------------------------------
# codebook index to gain row, first and second stage
IMAP1 = [5, 1, 7, 4, 2, 0, 6, 3]
IMAP2 = [2, 14, 3, 13, 0, 15, 1, 12, 6, 10, 7, 9, 4, 11, 5, 8]


def weight(a, gamma):
    out, factor = [a[0]], gamma
    for i in range(1, 11):
        out.append(round16(L_mult(a[i], factor)))
        factor = round16(L_mult(factor, gamma))
    return out


# ---- decoder ---------------------------------------------------------------
class Decoder:
    def __init__(self, tables, ties_last):
        self.t = tables
        self.ties_last = ties_last
        self.freq_prev = [list(INITIAL_LSF) for _ in range(4)]
        self.prev_lsf = list(INITIAL_LSF)
        self.prev_ma = 0
        self.lsp_old = list(INITIAL_LSP)
        self.exc = [0] * (143 + 11 + 80)
        self.mem_syn = [0] * 10
        self.sharp = 3277
        self.old_t0 = 60
        self.seed = 21845
        self.past_qua_en = [-14336] * 4
        self.gain_pit = self.gain_code = 0
        # post-filter and output filter
        self.syn_hist = [0] * 10
        self.res2 = [0] * 143
        self.scal = [0] * 143
        self.mem_syn_pst = [0] * 10
        self.mem_pre = 0
        self.past_gain = 4096
        self.x0 = self.x1 = self.y1 = self.y2 = 0

    def lsf(self, w1, w2, erased):
        t = self.t
        if not erased:
            mode, c0, c1, c2 = (w1 >> 7) & 1, w1 & 127, (w2 >> 5) & 31, w2 & 31
            buf = [add(t.lspcb1[c0][j], t.lspcb2[c1 if j < 5 else c2][j]) for j in range(10)]
            expand(buf, 10)
            expand(buf, 5)
            q, self.freq_prev = lsf_compose(t, self.freq_prev, mode, buf)
            self.prev_lsf, self.prev_ma = list(q), mode
            return q
        buf = []
        for j in range(10):
            acc = L_deposit_h(self.prev_lsf[j])
            for k in range(4):
                acc = L_msu(acc, self.freq_prev[k][j], t.fg[self.prev_ma][k][j])
            acc = L_mult(extract_h(acc), FG_SUM_INV[self.prev_ma][j])
            buf.append(extract_h(L_shl(acc, 3)))
        self.freq_prev = [buf] + self.freq_prev[:3]
        return list(self.prev_lsf)

    def random(self):
        self.seed = extract_l(L_add(L_shr(L_mult(self.seed, 31821), 1), 13849))
        return self.seed

    def gains(self, code, index, bad):
        if bad:
            self.gain_pit = min(mult(self.gain_pit, 29491), 29491)
            self.gain_code = mult(self.gain_code, 32111)
            acc = 0
            for v in self.past_qua_en:
                acc = L_add(acc, v)
            average = max(sub(extract_l(L_shr(acc, 2)), 4096), -14336)
            self.past_qua_en = [average] + self.past_qua_en[:3]
            return
        i1, i2 = IMAP1[index >> 4], IMAP2[index & 15]
        self.gain_pit = add(GBK1[i1][0], GBK2[i2][0])
        gcode0, exp_gcode0 = gain_predict(self.t, self.past_qua_en, code)
        gbk12 = GBK1[i1][1] + GBK2[i2][1]
        acc = L_shl(L_mult(extract_l(L_shr(gbk12, 1)), gcode0), 4 - exp_gcode0)
        self.gain_code = extract_h(acc)
        exp, frac = Log2(gbk12)
        tmp = extract_h(L_shl(L_Comp(sub(exp, 13), frac), 13))
        self.past_qua_en = [mult(tmp, 24660)] + self.past_qua_en[:3]

    def frame(self, f, bad):
        lsp_new = lsf_lsp2(self.t, self.lsf(f[0], f[1], bad))
        mid = [add(shr(lsp_new[i], 1), shr(self.lsp_old[i], 1)) for i in range(10)]
        az = [lsp_to_lpc(mid), lsp_to_lpc(lsp_new)]
        self.lsp_old = lsp_new
        synth, lags, t0 = [], [], 0
        for sf in range(2):
            base = 154 + 40 * sf
            index = f[2] if sf == 0 else f[7]
            bad_lag = bad + f[3] if sf == 0 else bad
            if bad_lag:
                t0, frac = self.old_t0, 0
                self.old_t0 = min(self.old_t0 + 1, 143)
            else:
                if sf == 0:
                    if index < 197:
                        t0 = add(mult(add(index, 2), 10923), 19)
                        frac = add(sub(index, 3 * t0), 58)
                    else:
                        t0, frac = sub(index, 112), 0
                else:
                    t_min = max(t0 - 5, 20)
                    if t_min + 9 > 143:
                        t_min = 134
                    i = sub(mult(add(index, 2), 10923), 1)
                    t0 = add(i, t_min)
                    frac = sub(sub(index, 2), 3 * i)
                self.old_t0 = t0
            lags.append(t0)
            pred_lt_3(self.exc, base, t0, frac)
            # fixed codebook and pitch sharpening
            if bad:
                positions = self.random() & 0x1FFF
                signs = self.random() & 0xF
            else:
                positions, signs = (f[4], f[5]) if sf == 0 else (f[8], f[9])
            code = [0] * 40
            pulses = [5 * (positions & 7), 5 * ((positions >> 3) & 7) + 1, 5 * ((positions >> 6) & 7) + 2,
                      5 * ((positions >> 10) & 7) + 3 + ((positions >> 9) & 1)]
            for k in range(4):
                code[pulses[k]] = 8191 if (signs >> k) & 1 else -8192
            if t0 < 40:
                for i in range(t0, 40):
                    code[i] = add(code[i], mult(code[i - t0], self.sharp << 1))
            self.gains(code, f[6] if sf == 0 else f[10], bad)
            self.sharp = min(max(self.gain_pit, 3277), 13017)
            for i in range(40):
                acc = L_mac(L_mult(self.exc[base + i], self.gain_pit), code[i], self.gain_code)
                self.exc[base + i] = round16(L_shl(acc, 1))
            OVERFLOW[0] = 0
            out = syn_filt(az[sf], self.exc[base:base + 40], self.mem_syn)
            if OVERFLOW[0]:
                self.exc = [shr(v, 2) for v in self.exc]
                out = syn_filt(az[sf], self.exc[base:base + 40], self.mem_syn)
            self.mem_syn = out[-10:]
            synth += out
        self.exc = self.exc[80:] + [0] * 80
        return self.post(synth, az, lags)

    def post(self, synth, az, lags):
        full = self.syn_hist + synth
        out = []
        for sf in range(2):
            t_min = lags[sf] - 3
            t_max = t_min + 6
            if t_max > 143:
                t_max, t_min = 143, 137
            ap3, ap4 = weight(az[sf], 18022), weight(az[sf], 22938)
            res2 = residu(ap3, full, 10 + 40 * sf)
            res = self.res2 + res2
            scal = self.scal + [shr(v, 2) for v in res2]
            # pitch post-filter over the residual, integer lags
            cor_max, t0 = -0x80000000, t_min
            for i in range(t_min, t_max + 1):
                cor = 0
                for j in range(40):
                    cor = L_mac(cor, scal[143 + j], scal[143 + j - i])
                if (L_sub(cor, cor_max) >= 0) if self.ties_last else (cor > cor_max):
                    cor_max, t0 = cor, i
            ener = ener0 = 1
            for j in range(40):
                ener = L_mac(ener, scal[143 - t0 + j], scal[143 - t0 + j])
                ener0 = L_mac(ener0, scal[143 + j], scal[143 + j])
            cor_max = max(cor_max, 0)
            j = norm_l(max(cor_max, ener, ener0))
            cmax, en, en0 = (round16(L_shl(v, j)) for v in (cor_max, ener, ener0))
            if L_sub(L_mult(cmax, cmax), L_shr(L_mult(en, en0), 1)) < 0:
                pst = list(res2)
            else:
                if cmax > en:
                    g0, gain = 21845, 10923
                else:
                    cmax, en = shr(mult(cmax, 16384), 1), shr(en, 1)
                    i = add(cmax, en)
                    gain, g0 = (div_s(cmax, i), 0) if i > 0 else (0, 32767)
                    if i > 0:
                        g0 = sub(32767, gain)
                pst = [add(mult(g0, res[143 + i]), mult(gain, res[143 + i - t0])) for i in range(40)]
            # tilt compensation from the impulse response of ap3 / ap4
            h = syn_filt(ap4, ap3 + [0] * 11, [0] * 10)
            acc = 0
            for i in range(22):
                acc = L_mac(acc, h[i], h[i])
            temp1 = extract_h(acc)
            acc = 0
            for i in range(21):
                acc = L_mac(acc, h[i], h[i + 1])
            temp2 = extract_h(acc)
            mu = 0 if temp2 <= 0 else div_s(mult(temp2, 26214), temp1)
            last = pst[39]
            for i in range(39, 0, -1):
                pst[i] = sub(pst[i], mult(mu, pst[i - 1]))
            pst[0] = sub(pst[0], mult(mu, self.mem_pre))
            self.mem_pre = last
            o = syn_filt(ap4, pst, self.mem_syn_pst)
            self.mem_syn_pst = o[-10:]
            # gain control
            acc = 0
            for v in o:
                acc = L_mac(acc, shr(v, 2), shr(v, 2))
            if acc == 0:
                self.past_gain = 0
            else:
                exp = sub(norm_l(acc), 1)
                gain_out = round16(L_shl(acc, exp))
                acc = 0
                for v in full[10 + 40 * sf:50 + 40 * sf]:
                    acc = L_mac(acc, shr(v, 2), shr(v, 2))
                if acc == 0:
                    g0 = 0
                else:
                    i = norm_l(acc)
                    gain_in = round16(L_shl(acc, i))
                    s = L_shr(L_shl(div_s(gain_out, gain_in), 7), sub(exp, i))
                    g0 = mult(round16(L_shl(Inv_sqrt(self.t.inv_sqrt, s), 9)), 3276)
                g = self.past_gain
                for i in range(40):
                    g = add(mult(g, 29491), g0)
                    o[i] = extract_h(L_shl(L_mult(o[i], g), 3))
                self.past_gain = g
            out += o
            self.res2, self.scal = res[40:183], scal[40:183]
        self.syn_hist = full[-10:]
        # 100 Hz high-pass filter and doubling
        for i in range(80):
            x2, self.x1, self.x0 = self.x1, self.x0, out[i]
            hi1, lo1 = L_Extract(self.y1)
            hi2, lo2 = L_Extract(self.y2)
            acc = L_add(Mpy_32_16(hi1, lo1, 15836), Mpy_32_16(hi2, lo2, -7667))
            acc = L_mac(L_mac(L_mac(acc, self.x0, 7699), self.x1, -15398), x2, 7699)
            acc = L_shl(acc, 2)
            out[i] = round16(L_shl(acc, 1))
            self.y2, self.y1 = self.y1, acc
        return out


def fields(frame):
    bits = int.from_bytes(frame, 'big')
    widths = [8, 10, 8, 1, 13, 4, 7, 5, 13, 4, 7]
    out, shift = [], 80
    for w in widths:
        shift -= w
        out.append((bits >> shift) & ((1 << w) - 1))
    parity = 1 + sum((out[2] >> b) & 1 for b in range(2, 8))
    out[3] = (parity + out[3]) & 1  # 0: the parity checks
    return out


def main():
    data_dir, frames_path, pcm_path = sys.argv[1:4]
    decoder = Decoder(Tables(data_dir), '--ties-last' in sys.argv[4:])
    frames = open(frames_path, 'rb').read()
    pcm = array.array('h', open(pcm_path, 'rb').read())
    count = len(frames) // 11
    if len(pcm) != 80 * count:
        print('expected %d samples, got %d' % (80 * count, len(pcm)))
        return 1
    differing = 0
    for k in range(count):
        frame = frames[11 * k:11 * k + 11]
        expected = decoder.frame(fields(frame[:10]), frame[10])
        got = list(pcm[80 * k:80 * k + 80])
        if expected != got:
            if differing == 0:
                i = next(n for n in range(80) if expected[n] != got[n])
                print('frame %d sample %d: model %s, decoder %s' % (k, i, expected[i:i + 6], got[i:i + 6]))
            differing += 1
    print('%d frames, %d differ' % (count, differing))
    return 0 if differing == 0 else 1


if __name__ == '__main__':
    sys.exit(main())
