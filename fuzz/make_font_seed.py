#!/usr/bin/env python3
"""Writes small seeds for the font fuzz target: a TrueType font with a few
glyphs (a square, a ring, a curve, a compound), a format 4 character map,
metrics, a GPOS kern feature with pair and class subtables and a version 0
kern table; the same font with CFF outlines (hints, local and global
subroutines, every curve and flex operator), once plain and once CID-keyed.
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


def font(tables, version=0x00010000):
    head = struct.pack(">IHHHH", version, len(tables), 0, 0, 0)
    offset = 12 + 16 * len(tables)
    records, body = b"", b""
    for tag, data in tables:
        records += tag.encode() + struct.pack(">III", 0, offset + len(body), len(data))
        body += pad(data)
    return head + records + body


# ---- CFF ----

CS_OPS = {"hstem": 1, "vstem": 3, "vmoveto": 4, "rlineto": 5, "hlineto": 6, "vlineto": 7, "rrcurveto": 8,
          "callsubr": 10, "return": 11, "endchar": 14, "hstemhm": 18, "hintmask": 19, "rmoveto": 21,
          "hmoveto": 22, "rcurveline": 24, "rlinecurve": 25, "vvcurveto": 26, "hhcurveto": 27, "callgsubr": 29,
          "vhcurveto": 30, "hvcurveto": 31, "hflex": 12 << 8 | 34, "flex": 12 << 8 | 35,
          "hflex1": 12 << 8 | 36, "flex1": 12 << 8 | 37}


def charstring(*items):
    """Numbers, operator names and raw bytes (hint masks), in order."""
    out = b""
    for it in items:
        if isinstance(it, bytes):
            out += it
        elif isinstance(it, str):
            op = CS_OPS[it]
            out += bytes([op >> 8, op & 0xFF]) if op > 0xFF else bytes([op])
        elif -107 <= it <= 107:
            out += bytes([it + 139])
        elif 108 <= it <= 1131:
            out += bytes([((it - 108) >> 8) + 247, (it - 108) & 0xFF])
        elif -1131 <= it <= -108:
            out += bytes([((-it - 108) >> 8) + 251, (-it - 108) & 0xFF])
        else:
            out += bytes([28]) + struct.pack(">h", it)
    return out


def cff_index(objects):
    if not objects:
        return be16(0)
    total = 1 + sum(len(o) for o in objects)
    size = 1 if total < 0x100 else 2 if total < 0x10000 else 4
    offsets, at = [1], 1
    for o in objects:
        at += len(o)
        offsets.append(at)
    return be16(len(objects)) + bytes([size]) + b"".join(v.to_bytes(size, "big") for v in offsets) + b"".join(objects)


def dict_int(v):
    return b"\x1d" + struct.pack(">i", v)


def cff_table(glyphs, local_sets, global_subrs, fd_select=None):
    """One Private DICT per local subroutine set; with `fd_select`, a CID-keyed
    font whose font dictionaries are those Private DICTs, in order."""
    names, strings, gsubrs = cff_index([b"T"]), cff_index([]), cff_index(global_subrs)
    charstrings = cff_index(glyphs)
    privates = [dict_int(6) + b"\x13" + cff_index(subrs) if subrs else b"" for subrs in local_sets]

    def top_dict(cs, priv, fdarray, fdselect):
        if fd_select is None:
            out = dict_int(len(privates[0]) and 6) + dict_int(priv) + b"\x12"
        else:
            out = dict_int(391) + dict_int(392) + dict_int(0) + b"\x0c\x1e"
            out += dict_int(fdarray) + b"\x0c\x24" + dict_int(fdselect) + b"\x0c\x25"
        return out + dict_int(cs) + b"\x11"

    at = 4 + len(names) + len(cff_index([top_dict(0, 0, 0, 0)])) + len(strings) + len(gsubrs)
    cs_at = at
    at += len(charstrings)
    private_at, font_dicts = [], []
    for p in privates:
        private_at.append(at)
        font_dicts.append(dict_int(len(p) and 6) + dict_int(at) + b"\x12")
        at += len(p)
    fdarray = cff_index(font_dicts) if fd_select is not None else b""
    tops = cff_index([top_dict(cs_at, private_at[0], at, at + len(fdarray))])
    out = bytes([1, 0, 4, 4]) + names + tops + strings + gsubrs + charstrings + b"".join(privates) + fdarray
    return out + (fd_select or b"")


def cff_outlines(cid):
    square = ["rmoveto", 500, 500, -500, "hlineto", "return"]
    glyphs = [
        charstring("endchar"),
        # A width, stems and a mask over them, then a square.
        charstring(500, 0, 20, 700, 20, "hstemhm", 100, 20, "hintmask", b"\xe0", 100, 0, "rmoveto", 700, 400,
                   -700, "vlineto", "endchar"),
        # A ring: the outer contour from a local, the inner from a global subroutine.
        charstring(0, 0, -107, "callsubr", 200, 200, -107, "callgsubr", "endchar"),
        charstring(0, 0, "rmoveto", 100, 200, 300, 400, 500, 600, "rrcurveto", 5, 200, 100, 100, 200,
                   "hhcurveto", 7, -200, 100, -100, -200, "vvcurveto", 200, 100, 100, 200, 50, "hvcurveto",
                   -200, -100, -100, -200, "vhcurveto", 100, 100, 100, 100, 100, 100, 100, "hflex", "endchar"),
        charstring(0, 0, "rmoveto", 100, 50, 100, 50, 100, 100, 50, 100, 100, "hflex1", 100, 50, 100, 50, 100, 50,
                   50, 100, 50, 100, 200, "flex1", 50, 50, 50, 50, 50, 50, 10, 10, "rcurveline", 10, 10, -10, 10,
                   50, 50, 50, 50, 50, 50, "rlinecurve", 100, 50, 100, 50, 100, 50, 100, -50, 100, -50, 100, -50,
                   50, "flex", -106, "callsubr"),
    ]
    subrs = [charstring(*[x if isinstance(x, str) else 16 * x // 10 for x in square]), charstring("endchar")]
    globals_ = [charstring(*[x if isinstance(x, str) else 4 * x // 5 for x in square])]
    if not cid:
        return cff_table(glyphs, [subrs], globals_)
    # Glyphs 0..2 read dictionary 0, glyphs 3 and 4 dictionary 1.
    fd_select = bytes([3]) + be16(2) + be16(0) + bytes([0]) + be16(3) + bytes([1]) + be16(len(glyphs))
    return cff_table(glyphs, [subrs, subrs], globals_, fd_select)


def build(outlines="truetype"):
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
    if outlines == "truetype":
        shapes = [("glyf", glyf), ("loca", be16(*[x // 2 for x in loca]))]
    else:
        shapes = [("CFF ", cff_outlines(outlines == "cid"))]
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
    tables = [("GPOS", gpos), ("OS/2", os2), ("cmap", cmap), ("head", head), ("hhea", hhea), ("hmtx", hmtx),
              ("kern", kern), ("maxp", maxp)]
    return font(sorted(tables + shapes), 0x00010000 if outlines == "truetype" else 0x4F54544F)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "fuzz/corpus/fuzz_font"
    os.makedirs(out, exist_ok=True)
    data = build()
    with open(os.path.join(out, "small.ttf"), "wb") as f:
        f.write(data)
    for name, outlines in [("small_cff.otf", "cff"), ("small_cid.otf", "cid")]:
        with open(os.path.join(out, name), "wb") as f:
            f.write(build(outlines))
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
