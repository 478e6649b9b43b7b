"""Preview pictures of the demo templates: a small scene per template, drawn in
pure Python (standard library only) and written as PNG.

    previews.scene_png("starter")  ->  PNG bytes, 320 by 180 (16:9, as the hub's cards)

Every scene is drawn from the same few primitives (gradients, rectangles,
circles and polygons filled a row at a time, their edges softened by the
share of the pixel they cover), so a whole set takes a fraction of a second.
The output is the same bytes every time.
"""

import functools
import math
import struct
import zlib

WIDTH, HEIGHT = 320, 180


def _mix(a, b, t):
    return tuple(int(round(a[i] + (b[i] - a[i]) * t)) for i in range(3))


class Canvas:
    """An RGB picture held as one bytearray, drawn into a row span at a time."""

    def __init__(self, width, height, colour=(0, 0, 0)):
        self.w, self.h = width, height
        self.px = bytearray(bytes(colour) * (width * height))

    def _blend(self, x, y, colour, cover):
        if 0 <= x < self.w and 0 <= y < self.h and cover > 0:
            at = (y * self.w + x) * 3
            old = self.px[at:at + 3]
            self.px[at:at + 3] = bytes(_mix(old, colour, min(cover, 1.0)))

    def span(self, y, x0, x1, colour):
        """Fills row y from x0 to x1 (fractions give the end pixels a share)."""
        if y < 0 or y >= self.h or x1 <= x0:
            return
        a, b = max(int(math.ceil(x0)), 0), min(int(math.floor(x1)), self.w)
        if a < b:
            at = (y * self.w + a) * 3
            self.px[at:at + (b - a) * 3] = bytes(colour) * (b - a)
        if a - 1 >= 0 and a - 1 < self.w:
            self._blend(a - 1, y, colour, a - x0 if a > x0 else 0)
        if b < self.w and x1 > b:
            self._blend(b, y, colour, x1 - b)

    def rect(self, x0, y0, x1, y1, colour):
        for y in range(max(int(y0), 0), min(int(math.ceil(y1)), self.h)):
            self.span(y, x0, x1, colour)

    def grid(self, first, step, colour):
        """Lines one pixel wide every `step` pixels across and down."""
        for x in range(first, self.w, step):
            self.rect(x, 0, x + 1, self.h, colour)
        for y in range(first, self.h, step):
            self.rect(0, y, self.w, y + 1, colour)

    def vgradient(self, y0, y1, top, bottom):
        for y in range(max(int(y0), 0), min(int(y1), self.h)):
            t = (y - y0) / max(y1 - y0 - 1, 1)
            self.span(y, 0, self.w, _mix(top, bottom, t))

    def ellipse(self, cx, cy, rx, ry, colour):
        for y in range(max(int(cy - ry), 0), min(int(math.ceil(cy + ry)) + 1, self.h)):
            dy = (y + 0.5 - cy) / ry
            if abs(dy) >= 1:
                continue
            half = rx * math.sqrt(1 - dy * dy)
            self.span(y, cx - half, cx + half, colour)

    def circle(self, cx, cy, r, colour):
        self.ellipse(cx, cy, r, r, colour)

    def ring(self, cx, cy, rx, ry, width, colour, inner_colour):
        self.ellipse(cx, cy, rx, ry, colour)
        self.ellipse(cx, cy, rx - width, ry - width, inner_colour)

    def polygon(self, points, colour):
        ys = [p[1] for p in points]
        for y in range(max(int(min(ys)), 0), min(int(math.ceil(max(ys))) + 1, self.h)):
            yc = y + 0.5
            xs = []
            for i, (ax, ay) in enumerate(points):
                bx, by = points[(i + 1) % len(points)]
                if (ay <= yc < by) or (by <= yc < ay):
                    xs.append(ax + (yc - ay) * (bx - ax) / (by - ay))
            xs.sort()
            for i in range(0, len(xs) - 1, 2):
                self.span(y, xs[i], xs[i + 1], colour)

    def png(self):
        raw = bytearray()
        row = self.w * 3
        for y in range(self.h):
            raw.append(0)
            raw.extend(self.px[y * row:(y + 1) * row])

        def chunk(kind, data):
            return (struct.pack(">I", len(data)) + kind + data
                    + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
        head = struct.pack(">IIBBBBB", self.w, self.h, 8, 2, 0, 0, 0)
        return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head)
                + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def _starter(c):
    # A lit cube on a floor under a blue evening sky.
    c.vgradient(0, 120, (18, 32, 64), (64, 140, 220))
    c.vgradient(120, HEIGHT, (34, 52, 84), (20, 28, 44))
    for i in range(-8, 9):
        c.polygon([(160 + i * 8 - 0.6, 120), (160 + i * 8 + 0.6, 120),
                   (160 + i * 40 + 1.5, HEIGHT), (160 + i * 40 - 1.5, HEIGHT)], (44, 66, 104))
    c.circle(262, 38, 16, (255, 226, 150))
    c.ellipse(160, 133, 62, 9, (14, 20, 34))
    top, side = 34, 40
    cx, cy = 160, 92
    c.polygon([(cx, cy - top), (cx + 48, cy - top / 2 - 4), (cx, cy - 4), (cx - 48, cy - top / 2 - 4)],
              (150, 200, 250))
    c.polygon([(cx - 48, cy - top / 2 - 4), (cx, cy - 4), (cx, cy + side), (cx - 48, cy + side - 16)],
              (64, 140, 220))
    c.polygon([(cx, cy - 4), (cx + 48, cy - top / 2 - 4), (cx + 48, cy + side - 16), (cx, cy + side)],
              (34, 84, 150))


def _platformer(c):
    # Tiles, floating platforms, coins and a hero on a warm afternoon.
    c.vgradient(0, HEIGHT, (120, 196, 240), (252, 214, 160))
    for (x, y, k) in ((108, 40, 1.0), (250, 26, 0.7)):
        c.ellipse(x, y, 30 * k, 9 * k, (255, 255, 255))
        c.circle(x - 8 * k, y - 6 * k, 10 * k, (255, 255, 255))
        c.circle(x + 8 * k, y - 8 * k, 13 * k, (255, 255, 255))
    c.circle(70, 150, 70, (150, 190, 120))
    c.circle(200, 160, 90, (128, 176, 106))
    tile = 20
    for x in range(0, WIDTH, tile):
        c.rect(x, 150, x + tile - 1, HEIGHT, (150, 92, 44))
        c.rect(x, 146, x + tile - 1, 152, (96, 176, 64))
    for (x0, y0, n) in ((40, 104, 4), (150, 78, 3), (236, 112, 3)):
        for k in range(n):
            c.rect(x0 + k * tile, y0, x0 + (k + 1) * tile - 1, y0 + 12, (230, 150, 40))
            c.rect(x0 + k * tile, y0, x0 + (k + 1) * tile - 1, y0 + 3, (255, 196, 100))
    for (x, y) in ((70, 88), (90, 88), (170, 62), (190, 62), (266, 96)):
        c.circle(x, y, 5, (255, 214, 40))
        c.circle(x - 1.5, y - 1.5, 2, (255, 246, 180))
    c.rect(118, 118, 136, 146, (230, 80, 40))
    c.rect(118, 112, 136, 122, (250, 200, 160))
    c.rect(129, 115, 132, 118, (30, 30, 40))


def _arena(c):
    # Top down: a ring of light, the player in the middle, enemies closing in.
    c.vgradient(0, HEIGHT, (36, 18, 26), (20, 10, 16))
    c.grid(0, 20, (52, 28, 38))
    c.ring(160, 90, 120, 76, 5, (200, 60, 80), (44, 22, 32))
    c.ring(160, 90, 40, 40, 2, (120, 40, 56), (44, 22, 32))
    c.polygon([(160, 74), (172, 102), (160, 96), (148, 102)], (90, 230, 230))
    for (x, y) in ((92, 50), (236, 62), (224, 128), (84, 122), (130, 146), (262, 96)):
        c.circle(x, y, 8, (200, 60, 80))
        c.circle(x - 2, y - 2, 3, (255, 140, 150))
    for k in range(5):
        c.circle(160 + 14 * k * 0.6, 70 - 10 * k, 2, (255, 230, 120))


def _racer(c):
    # A looping track through the fields, a car on the straight.
    c.vgradient(0, HEIGHT, (76, 170, 96), (46, 120, 66))
    c.ring(160, 90, 140, 70, 24, (70, 74, 82), (60, 180, 110))
    c.ring(160, 90, 141, 71, 2, (235, 235, 235), (70, 74, 82))
    c.ring(160, 90, 117, 47, 2, (235, 235, 235), (60, 180, 110))
    for k in range(16):
        a = k * math.tau / 16
        x, y = 160 + 128 * math.cos(a), 90 + 58 * math.sin(a)
        c.circle(x, y, 2.2, (250, 250, 210))
    c.circle(90, 70, 14, (40, 110, 60))
    c.circle(230, 104, 18, (40, 110, 60))
    c.rect(150, 146, 174, 158, (220, 40, 40))
    c.rect(156, 148, 166, 156, (120, 200, 255))


def _empty(c):
    # A blank page: an empty grid waiting for the first object.
    c.vgradient(0, HEIGHT, (58, 58, 64), (38, 38, 44))
    c.grid(10, 20, (70, 70, 78))
    c.rect(148, 88, 172, 92, (170, 170, 180))
    c.rect(158, 78, 162, 102, (170, 170, 180))


SCENES = {
    "starter": _starter,
    "platformer": _platformer,
    "arena": _arena,
    "racer": _racer,
    "empty": _empty,
}


@functools.lru_cache(maxsize=None)
def scene_png(name):
    """The PNG bytes of the named template's preview."""
    c = Canvas(WIDTH, HEIGHT)
    SCENES[name](c)
    return c.png()
