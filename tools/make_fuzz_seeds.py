#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets under fuzz/corpus/<target>/:
a few small valid inputs each, so that a short fuzzing run starts past the
first checks. Deterministic: running it again rewrites the same bytes.
Seeds that only the system itself can make are kept as they are:
fuzz_jxtext/every_kind.jxt (written by the jxtext writer) and the blobs of
fuzz_blob/ (the jxtext seeds loaded into blobs, after one byte whose low bit
tells the target to keep the blob's header). The JPEG seeds of fuzz_picture/
(*.jpg) were written with libjpeg by tests/support/picture_files.cpp
(arithmetic*.jpg arithmetic-coded), its
crafted ones (a Huffman table past 256 codes, a lying header, a progressive
picture cut short, damaged_scan.jpg: a 64 x 48 photo of noise at quality 95
with 33 extraneous bytes before its APP0 marker and a run of 90 0xFF, then
00, 400 bytes into its scan, whose pixels libjpeg-turbo decodes apart in one
go and in small reads) by the same file's helpers; the PNG seeds are written here,
and so are the JPEG seeds with Exif data (baseline.jpg with an APP1 segment).

    python3 tools/make_fuzz_seeds.py [--out fuzz/corpus]
"""

import argparse
import base64
import json
import os
import struct
import zlib

# ---- zip ----


def _dos_time():
    return 0x6000, 0x5A21  # 12:00:00, 2025-01-01


def make_zip(entries, comment=b""):
    """entries: (name, data, method, payload or None). Method 0 stores,
    8 deflates; any other method takes the given payload as is."""
    time, date = _dos_time()
    out = bytearray()
    central = bytearray()
    for name, data, method, payload in entries:
        raw_name = name.encode()
        if payload is None:
            if method == 8:
                c = zlib.compressobj(9, zlib.DEFLATED, -15)
                payload = c.compress(data) + c.flush()
            else:
                payload = data
        crc = zlib.crc32(data) & 0xFFFFFFFF
        offset = len(out)
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, method, time, date, crc, len(payload),
                           len(data), len(raw_name), 0)
        out += raw_name + payload
        external = 0x10 if name.endswith("/") else 0
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, method, time, date, crc,
                               len(payload), len(data), len(raw_name), 0, 0, 0, 0, external, offset)
        central += raw_name
    start = len(out)
    out += central
    out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(central), start,
                       len(comment))
    out += comment
    return bytes(out)


# ---- zstd frames, written by hand: raw and RLE blocks need no encoder ----


def zstd_frame(blocks, content_size):
    """blocks: ("raw", bytes) or ("rle", byte, count); the last one ends the frame."""
    out = bytearray(struct.pack("<I", 0xFD2FB528))
    # Single segment: the content size follows the descriptor in 1, 2 (less
    # 256) or 4 bytes.
    if content_size < 256:
        out += bytes([0x20, content_size])
    elif content_size < 65536 + 256:
        out += bytes([0x60]) + struct.pack("<H", content_size - 256)
    else:
        out += bytes([0xA0]) + struct.pack("<I", content_size)
    for i, b in enumerate(blocks):
        last = 1 if i == len(blocks) - 1 else 0
        if b[0] == "raw":
            header = last | (0 << 1) | (len(b[1]) << 3)
            out += struct.pack("<I", header)[:3] + b[1]
        else:
            header = last | (1 << 1) | (b[2] << 3)
            out += struct.pack("<I", header)[:3] + bytes([b[1]])
    return bytes(out)


# ---- KTX 1 ----

KTX_ID = bytes([0xAB, 0x4B, 0x54, 0x58, 0x20, 0x31, 0x31, 0xBB, 0x0D, 0x0A, 0x1A, 0x0A])


def make_ktx(width, height, levels, faces=1, kv=b"", big_endian=False, fmt=(0x1401, 1, 0x1908, 0x8058, 0x1908),
             bytes_per_pixel=4):
    e = ">" if big_endian else "<"
    glType, glTypeSize, glFormat, glInternal, glBase = fmt
    out = bytearray(KTX_ID)
    out += struct.pack(e + "I", 0x04030201)
    out += struct.pack(e + "12I", glType, glTypeSize, glFormat, glInternal, glBase, width, height, 0, 0, faces,
                       levels, len(kv))
    out += kv
    w, h = width, height
    for level in range(max(levels, 1)):
        size = max(w, 1) * max(h, 1) * bytes_per_pixel
        out += struct.pack(e + "I", size)
        for face in range(faces):
            pixels = bytes((level * 31 + face * 7 + i) & 0xFF for i in range(size))
            out += pixels + b"\0" * ((4 - size % 4) % 4)
        w, h = max(w // 2, 1), max(h // 2, 1)
    return bytes(out)


def ktx_kv(pairs):
    out = bytearray()
    for key, value in pairs:
        item = key.encode() + b"\0" + value
        out += struct.pack("<I", len(item)) + item + b"\0" * ((4 - len(item) % 4) % 4)
    return bytes(out)


# ---- PNG, of every colour type, depth and interlace ----

_ADAM7 = [(0, 8, 0, 8), (4, 8, 0, 8), (0, 4, 4, 8), (2, 4, 0, 4), (0, 2, 2, 4), (1, 2, 0, 2), (0, 1, 1, 2)]


def _png_chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def make_png(width, height, colour_type, depth=8, interlaced=False, raw=None, header=None, extra=b"", noise=False):
    """Samples from a small pattern, or noise that does not compress;
    `raw` replaces the filtered rows, `header` the size the IHDR names, and
    `extra` (whole chunks) goes before the pixels."""
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[colour_type]
    passes = _ADAM7 if interlaced else [(0, 1, 0, 1)]
    if raw is None and noise:
        rows, state = bytearray(), 1
        for x0, dx, y0, dy in passes:
            if x0 >= width or y0 >= height:
                continue
            for y in range(y0, height, dy):
                rows.append(0)
                for _ in range(len(range(x0, width, dx)) * channels * depth // 8):
                    state = (state * 1103515245 + 12345) & 0x7FFFFFFF
                    rows.append(state >> 16 & 0xFF)
        raw = bytes(rows)
    if raw is None:
        rows = bytearray()
        for x0, dx, y0, dy in passes:
            if x0 >= width or y0 >= height:
                continue
            for y in range(y0, height, dy):
                rows.append(0)
                for x in range(x0, width, dx):
                    for c in range(channels):
                        v = (x * 37 + y * 11 + c * 60) & 0xFF
                        rows += bytes([v, v ^ 0x5A]) if depth == 16 else bytes([v])
        raw = bytes(rows)
    w, h = header or (width, height)
    out = b"\x89PNG\r\n\x1a\n"
    out += _png_chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, depth, colour_type, 0, 0, 1 if interlaced else 0))
    if colour_type == 3:
        out += _png_chunk(b"PLTE", bytes(v for i in range(256) for v in (i, 255 - i, i // 2)))
        out += _png_chunk(b"tRNS", bytes(255 if i % 3 else 128 for i in range(256)))
    out += extra
    out += _png_chunk(b"IDAT", zlib.compress(raw, 9))
    out += _png_chunk(b"IEND", b"")
    return out


def exif_app1(orientation, big_endian):
    """An APP1 segment (marker and length included) whose Exif data's first
    directory holds a Make and the orientation."""
    e = ">" if big_endian else "<"
    tiff = (b"MM\0*" if big_endian else b"II*\0") + struct.pack(e + "I", 8) + struct.pack(e + "H", 2)
    tiff += struct.pack(e + "HHII", 0x010F, 2, 6, 8 + 2 + 2 * 12 + 4)
    tiff += struct.pack(e + "HHIHH", 0x0112, 3, 1, orientation, 0)
    tiff += struct.pack(e + "I", 0) + b"Phone\0"
    body = b"Exif\0\0" + tiff
    return b"\xff\xe1" + struct.pack(">H", len(body) + 2) + body


def with_app1(jpeg, app1):
    """The JPEG with the segment right after its start of image."""
    return jpeg[:2] + app1 + jpeg[2:]


# ---- signatures ----

# RFC 8032 test 1: the empty message's signature under the key the target uses.
RFC8032_TEST1_SIG = bytes.fromhex(
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b")


def signature_input(text, message):
    text = text.encode() if isinstance(text, str) else text
    return bytes([min(len(text), 255)]) + text + message


def seeds():
    text = b"Tolvar Studio seed text. " * 40
    binary = bytes(range(256)) * 8
    zstd_raw = zstd_frame([("raw", b"hello zstd")], 10)
    zstd_rle = zstd_frame([("raw", b"abc"), ("rle", ord("z"), 100)], 103)
    zstd_big = zstd_frame([("rle", 0x41, 300), ("raw", b"tail")], 304)
    s = {}
    s["fuzz_zip"] = {
        "stored.zip": make_zip([("readme.txt", b"stored entry\n", 0, None), ("bin/data.bin", binary[:300], 0, None)]),
        "deflate.zip": make_zip([("dir/", b"", 0, None), ("dir/text.txt", text, 8, None),
                                 ("dir/bytes.bin", binary, 8, None)], comment=b"seed"),
        # The reader takes stored and deflated entries only: this one is refused.
        "unsupported_method.zip": make_zip([("pack.bin", b"hello zstd", 93, zstd_raw), ("plain.txt", b"plain", 0, None)]),
        "mixed.zip": make_zip([("a.txt", b"alpha" * 50, 8, None), ("b.zst", zstd_rle, 0, None),
                               ("c.txt", b"", 0, None)]),
        "empty.zip": make_zip([]),
        "frame_raw.zst": zstd_raw,
        "frame_rle.zst": zstd_rle,
        "frame_two_byte_size.zst": zstd_big,
    }
    s["fuzz_ktx"] = {
        "rgba_4x4_mips.ktx": make_ktx(4, 4, 3),
        "rgba_big_endian.ktx": make_ktx(2, 2, 1, big_endian=True),
        "cube_with_metadata.ktx": make_ktx(2, 2, 2, faces=6, kv=ktx_kv([("KTXorientation", b"S=r,T=d\0")])),
        "rgb_odd_rows.ktx": make_ktx(3, 1, 1, fmt=(0x1401, 1, 0x1907, 0x8051, 0x1907), bytes_per_pixel=3),
        "levels_zero.ktx": make_ktx(1, 1, 0),
    }
    s["fuzz_json"] = {
        "identities.json": json.dumps({"macos_identities": [{"name": "Developer ID Application: Seed",
                                                              "hash": "0123456789ABCDEF"}]}).encode(),
        "nested.json": json.dumps({"a": [1, 2.5, -3e10, True, False, None], "b": {"c": "text \u00e9 \\n"}},
                                  ensure_ascii=False).encode(),
        "escapes.json": b'{"s": "quote \\" backslash \\\\ tab \\t unicode \\u00e9 \\ud83d\\ude00"}',
        "array.json": b"[[], {}, [{}], \"\", 0]",
    }
    # The document type of the jxtext target (tests/fixtures/reflect_types.h);
    # every_kind.jxt, written by the system, holds every field.
    s["fuzz_jxtext"] = {
        "few_fields.jxt": b"type TDoc\nversion 1\n---\nu8v 1\nflag false\ntext `short`\n",
        "arrays.jxt": (b"type TDoc\nversion 1\n---\nitems 2\n  id 1\n  label \"a\"\n\n  id 2\n  label \"b\"\n"
                       b"inl 3 1 2 3\nnames 2 \"x\" \"y\"\nfloats 1 0.5\n"),
        "nested.jxt": (b"type TDoc\nversion 1\n---\ninner\n  a 1\n  b 2.000000\n"
                       b"shape_kind Shape_Box\nbox\n  x 1.000000\n  y 0.000000\n  z -1.000000\n"
                       b"nested\n  value 3\n  note \"n\"\n"),
    }
    sig_text = base64.b64encode(RFC8032_TEST1_SIG).decode()
    s["fuzz_signature"] = {
        "valid_empty_message.bin": signature_input(sig_text, b""),
        "valid_text_with_newline.bin": signature_input(sig_text + "\n", b""),
        "wrong_message.bin": signature_input(sig_text, b"not the signed message"),
        "short_text.bin": signature_input("AAAA", b"message"),
    }
    s["fuzz_picture"] = {
        "rgba8.png": make_png(12, 9, 6),
        "rgb16.png": make_png(9, 7, 2, 16),
        "grey.png": make_png(10, 10, 0),
        "grey_alpha16.png": make_png(7, 11, 4, 16),
        "paletted.png": make_png(13, 6, 3),
        "interlaced.png": make_png(17, 13, 6, interlaced=True),
        "interlaced16.png": make_png(9, 10, 2, 16, interlaced=True),
        "sliver_1xn.png": make_png(1, 40, 6),
        "sliver_nx1.png": make_png(40, 1, 2, interlaced=True),
        # 4 x 4 named, a stream that inflates to 8 MiB
        "zlib_bomb.png": make_png(4, 4, 6, raw=bytes(8 << 20)),
        # 900 x 700 named over the rows of 8 x 8
        "lying_header.png": make_png(8, 8, 6, header=(900, 700)),
        # notes beside the pixels: text, and compressed text inflating to 1 MiB
        "notes.png": make_png(6, 5, 6, extra=b"".join(_png_chunk(b"tEXt", b"Comment\0note %d" % i) for i in range(40))
                              + _png_chunk(b"zTXt", b"Comment\0\0" + zlib.compress(bytes(1 << 20), 9))),
    }
    # An interlaced picture of noise cut in half, inside its pixel data.
    cut = make_png(128, 128, 2, interlaced=True, noise=True)
    s["fuzz_picture"]["cut_interlaced.png"] = cut[:len(cut) // 2]
    # A quarter turn in Motorola order, a mirror in Intel order.
    baseline = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fuzz", "corpus", "fuzz_picture",
                            "baseline.jpg")
    with open(baseline, "rb") as f:
        jpeg = f.read()
    s["fuzz_picture"]["exif_turned.jpg"] = with_app1(jpeg, exif_app1(6, True))
    s["fuzz_picture"]["exif_mirrored.jpg"] = with_app1(jpeg, exif_app1(2, False))
    return s


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", default=os.path.join(here, "..", "fuzz", "corpus"))
    args = parser.parse_args()
    for target, files in seeds().items():
        folder = os.path.join(args.out, target)
        os.makedirs(folder, exist_ok=True)
        for name, data in files.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
    print("seeds written to", os.path.normpath(args.out))


if __name__ == "__main__":
    main()
