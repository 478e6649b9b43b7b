#!/usr/bin/env python3
"""Writes small TrueType seeds for the font fuzz target: a few glyphs (a
square, a ring, a curve, a compound), a format 4 character map, metrics, a
GPOS kern feature with pair and class subtables, and a version 0 kern table.
Usage: fuzz/make_font_seed.py fuzz/corpus/fuzz_font"""
import os
import struct
import sys


def be16(*v):
    return b"".join(struct.pack(">H", x & 0xFFFF) for x in v)


def simple_glyph(contours):
    """contours: lists of (x, y, on_curve); coordinates as words."""
    pts = [p for c in contours for p in c]
    ends, n = [], 0
    for c in contours:
        n += len(c)
        ends.append(n - 1)
    xs = [p[0] for p in pts]
    ys = [p[1] for p in pts]
    out = struct.pack(">hhhhh", len(contours), min(xs), min(ys), max(xs), max(ys))
    out += be16(*ends) + be16(0)
    out += bytes(1 if p[2] else 0 for p in pts)
    px = py = 0
    for p in pts:
        out += struct.pack(">h", p[0] - px)
        px = p[0]
    for p in pts:
        out += struct.pack(">h", p[1] - py)
        py = p[1]
    return out


def compound_glyph(parts):
    out = struct.pack(">hhhhh", -1, 0, 0, 1000, 1000)
    for i, (g, dx, dy) in enumerate(parts):
        flags = 0x0001 | 0x0002 | (0x0020 if i + 1 < len(parts) else 0)
        out += be16(flags, g) + struct.pack(">hh", dx, dy)
    return out


def pad(b):
    return b + b"\0" * (-len(b) % 4)


def font(tables):
    head = struct.pack(">IHHHH", 0x00010000, len(tables), 0, 0, 0)
    offset = 12 + 16 * len(tables)
    records, body = b"", b""
    for tag, data in tables:
        records += tag.encode() + struct.pack(">III", 0, offset + len(body), len(data))
        body += pad(data)
    return head + records + body


def build():
    glyphs = [
        b"",
        simple_glyph([[(100, 0, 1), (100, 700, 1), (500, 700, 1), (500, 0, 1)]]),
        simple_glyph([[(0, 0, 1), (0, 800, 1), (800, 800, 1), (800, 0, 1)],
                      [(200, 200, 1), (600, 200, 1), (600, 600, 1), (200, 600, 1)]]),
        simple_glyph([[(0, 0, 1), (0, 500, 0), (500, 500, 1), (1000, 500, 0), (1000, 0, 1)]]),
        compound_glyph([(1, 0, 0), (3, 50, 100)]),
    ]
    glyf, loca = b"", []
    for g in glyphs:
        loca.append(len(glyf))
        glyf += pad(g)
    loca.append(len(glyf))
    n = len(glyphs)
    head = struct.pack(">IIIIHH", 0x00010000, 0, 0, 0x5F0F3CF5, 0, 1000) + b"\0" * 16
    head += struct.pack(">hhhhHHhhh", 0, -200, 1000, 1000, 0, 8, 2, 0, 0)
    hhea = struct.pack(">Ihhh", 0x00010000, 800, -200, 90) + b"\0" * 24 + be16(n)
    maxp = struct.pack(">IH", 0x00005000, n)
    hmtx = b"".join(struct.pack(">Hh", 600 + 10 * i, 0) for i in range(n))
    # cmap format 4: 'A'..'D' -> glyphs 1..4, then the closing segment.
    seg = 2
    sub = be16(4, 16 + 8 * seg, 0, 2 * seg, 4, 1, 0)
    sub += be16(0x44, 0xFFFF) + be16(0) + be16(0x41, 0xFFFF) + be16((1 - 0x41) & 0xFFFF, 1) + be16(0, 0)
    cmap = be16(0, 1) + be16(3, 1) + struct.pack(">I", 12) + sub
    os2 = b"\0" * 62 + be16(0x80) + b"\0" * 4 + struct.pack(">hhhHH", 780, -220, 80, 900, 300) + b"\0" * 18
    # GPOS: one kern feature over one lookup with a pair and a class subtable.
    pair1 = be16(1, 18, 4, 0, 1, 12) + be16(1, 3, (-70) & 0xFFFF) + be16(1, 1, 1)
    cov = be16(1, 3, 1, 2, 3)
    cd1 = be16(2, 1, 1, 2, 1)
    cd2 = be16(2, 1, 3, 4, 1)
    vals = be16(*[(v & 0xFFFF) for v in (0, 0, 0, -40)])
    pair2 = be16(2, 24, 4, 0, 24 + len(cov), 24 + len(cov) + len(cd1), 2, 2) + vals + cov + cd1 + cd2
    lookup = be16(2, 0, 2, 10, 10 + len(pair1)) + pair1 + pair2
    lookups = be16(1, 4) + lookup
    features = be16(1) + b"kern" + be16(8) + be16(0, 1, 0)
    gpos = struct.pack(">IHHH", 0x00010000, 10, 12, 12 + len(features)) + be16(0) + features + lookups
    kern = be16(0, 1, 0, 14 + 6 * 2, 0x0001, 2, 0, 0, 0) + be16(1, 2, (-25) & 0xFFFF) + be16(3, 1, 12)
    tables = [("GPOS", gpos), ("OS/2", os2), ("cmap", cmap), ("glyf", glyf), ("head", head), ("hhea", hhea),
              ("hmtx", hmtx), ("kern", kern), ("loca", be16(*[x // 2 for x in loca])), ("maxp", maxp)]
    return font(tables)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "fuzz/corpus/fuzz_font"
    os.makedirs(out, exist_ok=True)
    data = build()
    with open(os.path.join(out, "small.ttf"), "wb") as f:
        f.write(data)
    # Outline records for the importer path: move, line, quad, cubic, close.
    recs = b""
    for kind, coords in [(0, (0, 0, 0, 0, 100, 100)), (1, (0, 0, 0, 0, 900, 100)),
                         (2, (1200, 500, 0, 0, 900, 900)), (3, (600, 1200, 300, 1200, 100, 900)),
                         (0, (300, 300, 0, 0, 400, 400)), (1, (0, 0, 0, 0, 600, 400))]:
        recs += bytes([kind]) + struct.pack("<6h", *coords)
    with open(os.path.join(out, "outline.bin"), "wb") as f:
        f.write(recs)


if __name__ == "__main__":
    main()
