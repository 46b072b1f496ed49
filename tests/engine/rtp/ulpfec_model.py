#!/usr/bin/env python3
"""Independent model of ULPFEC recovery (RFC 5109 sections 7 and 10.4, one
protection level). Reads lines from stdin:
    M <hex>   a received media RTP packet
    F <hex>   an FEC packet's payload (FEC header onward)
    S <hex>   the SSRC (8 hex digits) of the stream
and prints, for every FEC packet that misses exactly one protected packet,
"R <seq> <hex>" with the rebuilt RTP packet."""
import sys


def protected_seqs(fec):
    long_mask = bool(fec[0] & 0x40)
    base = (fec[2] << 8) | fec[3]
    mask = fec[12:12 + (6 if long_mask else 2)]
    seqs = []
    for i in range(len(mask) * 8):
        if mask[i // 8] & (0x80 >> (i % 8)):
            seqs.append((base + i) & 0xFFFF)
    return seqs


def recover(fec, media, ssrc):
    long_mask = bool(fec[0] & 0x40)
    level_header = 8 if long_mask else 4
    prot_len = (fec[10] << 8) | fec[11]
    level_payload = fec[10 + level_header:10 + level_header + prot_len]
    seqs = protected_seqs(fec)
    missing = [s for s in seqs if s not in media]
    if len(missing) != 1:
        return None
    # RFC 5109 10.4: each packet contributes the first 64 bits of its RTP
    # header followed by its 16-bit length after the fixed header, then
    # everything after the fixed header.
    bits = bytearray(fec[0:10])
    payload = bytearray(level_payload)
    for s in seqs:
        if s == missing[0]:
            continue
        pkt = media[s]
        length = len(pkt) - 12
        head = bytearray(pkt[0:8]) + bytes([length >> 8, length & 0xFF])
        for i in range(10):
            bits[i] ^= head[i]
        body = pkt[12:]
        if len(body) > len(payload):
            payload.extend(b'\0' * (len(body) - len(payload)))
        for i, b in enumerate(body):
            payload[i] ^= b
    out = bytearray(12)
    out[0] = 0x80 | (bits[0] & 0x3F)
    out[1] = bits[1]
    out[2] = missing[0] >> 8
    out[3] = missing[0] & 0xFF
    out[4:8] = bits[4:8]
    out[8:12] = ssrc
    length = (bits[8] << 8) | bits[9]
    body = bytes(payload[:length])
    body += b'\0' * (length - len(body))
    return missing[0], bytes(out) + body


def main():
    media = {}
    fecs = []
    ssrc = b'\0\0\0\0'
    for line in sys.stdin:
        parts = line.split()
        if len(parts) != 2:
            continue
        kind, data = parts[0], bytes.fromhex(parts[1])
        if kind == 'M':
            media[(data[2] << 8) | data[3]] = data
        elif kind == 'F':
            fecs.append(data)
        elif kind == 'S':
            ssrc = data
    for fec in fecs:
        result = recover(fec, media, ssrc)
        if result:
            print('R %d %s' % (result[0], result[1].hex()))


main()
