#!/usr/bin/env python3
"""Draws the application icon (a brand-purple rounded square with a white
ring) as RGBA PNGs: icons/32x32.png, icons/128x128.png, icons/128x128@2x.png."""
import math
import os
import struct
import sys
import zlib

PURPLE = (0x7C, 0x1A, 0xFF)


def pixel(x, y, n):
    # 4x4 supersampling for smooth edges.
    cover_bg = cover_ring = 0
    for sy in range(4):
        for sx in range(4):
            px = (x + (sx + 0.5) / 4) / n
            py = (y + (sy + 0.5) / 4) / n
            r = 0.2
            dx = max(abs(px - 0.5) - (0.5 - r), 0)
            dy = max(abs(py - 0.5) - (0.5 - r), 0)
            if math.hypot(dx, dy) <= r:
                cover_bg += 1
                d = math.hypot(px - 0.5, py - 0.5)
                if 0.2 <= d <= 0.32:
                    cover_ring += 1
    a = cover_bg / 16
    w = cover_ring / 16 / a if a else 0
    rgb = tuple(round(c * (1 - w) + 255 * w) for c in PURPLE)
    return (*rgb, round(a * 255))


def png(n):
    rows = b"".join(b"\0" + b"".join(bytes(pixel(x, y, n)) for x in range(n)) for y in range(n))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", n, n, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "icons")
    os.makedirs(out, exist_ok=True)
    for name, n in (("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256)):
        with open(os.path.join(out, name), "wb") as f:
            f.write(png(n))


if __name__ == "__main__":
    main()
