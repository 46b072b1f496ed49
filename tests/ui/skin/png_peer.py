#!/usr/bin/env python3
"""Writes the PNG files of the skin image peer test with zlib and struct.

Usage: png_peer.py FOLDER. Each file's pixel (x, y) follows the pattern the
test computes: red = 40 * x, green = 30 * y + 5, blue = 200 - 10 * x,
alpha = 255 - 60 * x (RGBA files), opaque for RGB and palette files.
"""
import struct
import sys
import zlib

W, H = 4, 3


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(color_type, rows, extra=b""):
    head = struct.pack(">IIBBBBB", W, H, 8, color_type, 0, 0, 0)
    raw = b"".join(b"\x00" + r for r in rows)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head) + extra + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def rgba(x, y):
    return (40 * x, 30 * y + 5, 200 - 10 * x, 255 - 60 * x)


folder = sys.argv[1]
with open(folder + "/rgba.png", "wb") as f:
    f.write(png(6, [bytes(v for x in range(W) for v in rgba(x, y)) for y in range(H)]))
with open(folder + "/rgb.png", "wb") as f:
    f.write(png(2, [bytes(v for x in range(W) for v in rgba(x, y)[:3]) for y in range(H)]))
# Palette: one entry per pixel, with a tRNS chunk giving the alpha of each.
palette = [rgba(x, y) for y in range(H) for x in range(W)]
plte = chunk(b"PLTE", bytes(v for p in palette for v in p[:3]))
trns = chunk(b"tRNS", bytes(p[3] for p in palette))
with open(folder + "/palette.png", "wb") as f:
    f.write(png(3, [bytes(y * W + x for x in range(W)) for y in range(H)], plte + trns))
