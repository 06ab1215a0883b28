#!/usr/bin/env python3
"""Draws Brenvik's icon: a throughput gauge over a USB plug.

The picture is described once, below, as a few shapes; from it this script writes
  brenvik-icon.svg  the vector source, for other sizes and for editing in a drawing program,
  brenvik.png       128 x 128 RGBA, the window icon on Linux and the installed desktop icon,
  brenvik.ico       one 128 x 128 32 bpp BMP entry, the Windows resource IDI_ICON1.
Python 3 standard library only. The generated files are committed, so builds need no Python:
run it again only after changing the picture.
"""

import math
import os
import struct
import sys
import zlib

SIZE = 128
SUPERSAMPLING = 4  # samples per pixel along each axis

PANEL_TOP = (0x2F, 0x6B, 0x9E)
PANEL_BOTTOM = (0x15, 0x36, 0x59)
TRACK = (0xFF, 0xFF, 0xFF, 0.20)
READING = (0x3D, 0xDC, 0x97, 1.0)
TICK = (0xFF, 0xFF, 0xFF, 0.65)
WHITE = (0xFF, 0xFF, 0xFF, 1.0)
PLUG_BODY = (0xD5, 0xDF, 0xEA, 1.0)
PLUG_CONTACT = (0x15, 0x36, 0x59, 1.0)

GAUGE_X, GAUGE_Y, GAUGE_RADIUS, GAUGE_WIDTH = 64.0, 70.0, 42.0, 11.0
SCALE_FROM, SCALE_TO, NEEDLE_AT = 210.0, -30.0, 55.0  # degrees, counter-clockwise from east


def polar(radius, degrees):
    angle = math.radians(degrees)
    return GAUGE_X + radius * math.cos(angle), GAUGE_Y - radius * math.sin(angle)


def hex_colour(colour):
    return "#%02x%02x%02x" % colour[:3]


class RoundedRect:
    def __init__(self, x0, y0, x1, y1, radius, colour):
        self.x0, self.y0, self.x1, self.y1 = x0, y0, x1, y1
        self.radius, self.colour = radius, colour
        self.bounds = (x0, y0, x1, y1)

    def covers(self, x, y):
        # Distance to the rectangle shrunk by the radius.
        dx = max(self.x0 + self.radius - x, 0.0, x - (self.x1 - self.radius))
        dy = max(self.y0 + self.radius - y, 0.0, y - (self.y1 - self.radius))
        return dx * dx + dy * dy <= self.radius * self.radius

    def colour_at(self, x, y):
        return self.colour

    def svg(self):
        return ('<rect x="%g" y="%g" width="%g" height="%g" rx="%g" fill="%s"%s/>'
                % (self.x0, self.y0, self.x1 - self.x0, self.y1 - self.y0, self.radius,
                   hex_colour(self.colour), svg_opacity("fill", self.colour)))


class Panel(RoundedRect):
    """The background: a rounded square with a vertical gradient."""

    def __init__(self, inset, radius):
        super().__init__(inset, inset, SIZE - inset, SIZE - inset, radius, PANEL_TOP + (1.0,))

    def colour_at(self, x, y):
        t = min(max((y - self.y0) / (self.y1 - self.y0), 0.0), 1.0)
        mixed = tuple(a + (b - a) * t for a, b in zip(PANEL_TOP, PANEL_BOTTOM))
        return mixed + (1.0,)

    def svg(self):
        return ('<defs><linearGradient id="panel" x1="0" y1="0" x2="0" y2="1">'
                '<stop offset="0" stop-color="%s"/><stop offset="1" stop-color="%s"/>'
                '</linearGradient></defs>\n  <rect x="%g" y="%g" width="%g" height="%g" rx="%g"'
                ' fill="url(#panel)"/>'
                % (hex_colour(PANEL_TOP), hex_colour(PANEL_BOTTOM), self.x0, self.y0,
                   self.x1 - self.x0, self.y1 - self.y0, self.radius))


class Segment:
    """A straight stroke with round caps."""

    def __init__(self, start, end, width, colour):
        self.start, self.end, self.width, self.colour = start, end, width, colour
        half = width / 2
        self.bounds = (min(start[0], end[0]) - half, min(start[1], end[1]) - half,
                       max(start[0], end[0]) + half, max(start[1], end[1]) + half)

    def covers(self, x, y):
        (ax, ay), (bx, by) = self.start, self.end
        length2 = (bx - ax) ** 2 + (by - ay) ** 2
        t = 0.0 if length2 == 0 else ((x - ax) * (bx - ax) + (y - ay) * (by - ay)) / length2
        t = min(max(t, 0.0), 1.0)
        px, py = ax + t * (bx - ax), ay + t * (by - ay)
        return (x - px) ** 2 + (y - py) ** 2 <= (self.width / 2) ** 2

    def colour_at(self, x, y):
        return self.colour

    def svg(self):
        return ('<line x1="%g" y1="%g" x2="%g" y2="%g" stroke="%s" stroke-width="%g"'
                ' stroke-linecap="round"%s/>'
                % (self.start[0], self.start[1], self.end[0], self.end[1],
                   hex_colour(self.colour), self.width, svg_opacity("stroke", self.colour)))


class Arc:
    """A stroke along the gauge's circle from angle `start` clockwise to `end`, round caps."""

    def __init__(self, radius, start, end, width, colour):
        self.radius, self.start, self.end, self.width = radius, start, end, width
        self.colour = colour
        reach = radius + width / 2
        self.bounds = (GAUGE_X - reach, GAUGE_Y - reach, GAUGE_X + reach, GAUGE_Y + reach)

    def covers(self, x, y):
        half = self.width / 2
        for cap in (polar(self.radius, self.start), polar(self.radius, self.end)):
            if (x - cap[0]) ** 2 + (y - cap[1]) ** 2 <= half * half:
                return True
        if abs(math.hypot(x - GAUGE_X, y - GAUGE_Y) - self.radius) > half:
            return False
        angle = math.degrees(math.atan2(GAUGE_Y - y, x - GAUGE_X))
        while angle < self.end:
            angle += 360.0
        return angle <= self.start

    def colour_at(self, x, y):
        return self.colour

    def svg(self):
        (x0, y0), (x1, y1) = polar(self.radius, self.start), polar(self.radius, self.end)
        large = 1 if self.start - self.end > 180 else 0
        return ('<path d="M %.3f %.3f A %g %g 0 %d 1 %.3f %.3f" fill="none" stroke="%s"'
                ' stroke-width="%g" stroke-linecap="round"%s/>'
                % (x0, y0, self.radius, self.radius, large, x1, y1, hex_colour(self.colour),
                   self.width, svg_opacity("stroke", self.colour)))


class Circle:
    def __init__(self, centre, radius, colour):
        self.centre, self.radius, self.colour = centre, radius, colour
        self.bounds = (centre[0] - radius, centre[1] - radius, centre[0] + radius,
                       centre[1] + radius)

    def covers(self, x, y):
        return (x - self.centre[0]) ** 2 + (y - self.centre[1]) ** 2 <= self.radius ** 2

    def colour_at(self, x, y):
        return self.colour

    def svg(self):
        return ('<circle cx="%g" cy="%g" r="%g" fill="%s"%s/>'
                % (self.centre[0], self.centre[1], self.radius, hex_colour(self.colour),
                   svg_opacity("fill", self.colour)))


def svg_opacity(attribute, colour):
    return "" if colour[3] >= 1.0 else ' %s-opacity="%g"' % (attribute, colour[3])


def picture():
    """The shapes, back to front."""
    shapes = [Panel(inset=4, radius=26),
              Arc(GAUGE_RADIUS, SCALE_FROM, SCALE_TO, GAUGE_WIDTH, TRACK),
              Arc(GAUGE_RADIUS, SCALE_FROM, NEEDLE_AT, GAUGE_WIDTH, READING)]
    for step in range(5):
        angle = SCALE_FROM + (SCALE_TO - SCALE_FROM) * step / 4
        shapes.append(Segment(polar(26, angle), polar(31, angle), 3, TICK))
    shapes += [Segment((GAUGE_X, GAUGE_Y), polar(33, NEEDLE_AT), 6, WHITE),
               Circle((GAUGE_X, GAUGE_Y), 8, WHITE),
               Circle((GAUGE_X, GAUGE_Y), 3.5, PLUG_CONTACT)]
    # A USB-A plug pointing up into the gauge: metal shell with its two openings, then the grip.
    shapes += [RoundedRect(48, 91, 80, 106, 2, WHITE),
               RoundedRect(54, 95, 61, 100, 1, PLUG_CONTACT),
               RoundedRect(67, 95, 74, 100, 1, PLUG_CONTACT),
               RoundedRect(44, 105, 84, 119, 4, PLUG_BODY)]
    return shapes


def render(shapes):
    """Straight (not premultiplied) RGBA rows, top row first."""
    offsets = [(i + 0.5) / SUPERSAMPLING for i in range(SUPERSAMPLING)]
    samples = SUPERSAMPLING * SUPERSAMPLING
    rows = []
    for py in range(SIZE):
        row = bytearray()
        for px in range(SIZE):
            # Premultiplied sums over the pixel's samples, composited shape by shape per sample.
            red = green = blue = alpha = 0.0
            for oy in offsets:
                for ox in offsets:
                    x, y = px + ox, py + oy
                    r = g = b = a = 0.0
                    for shape in shapes:
                        x0, y0, x1, y1 = shape.bounds
                        if x < x0 or x > x1 or y < y0 or y > y1 or not shape.covers(x, y):
                            continue
                        cr, cg, cb, ca = shape.colour_at(x, y)
                        r = cr * ca + r * (1 - ca)
                        g = cg * ca + g * (1 - ca)
                        b = cb * ca + b * (1 - ca)
                        a = ca + a * (1 - ca)
                    red, green, blue, alpha = red + r, green + g, blue + b, alpha + a
            if alpha == 0:
                row += b"\0\0\0\0"
                continue
            row += bytes((round(red / alpha), round(green / alpha), round(blue / alpha),
                          round(255 * alpha / samples)))
        rows.append(bytes(row))
    return rows


def png(rows):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA
    raw = b"".join(b"\0" + row for row in rows)  # filter type 0 on every row
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(rows):
    # A BMP entry: BITMAPINFOHEADER with the height doubled for the AND mask, BGRA rows bottom
    # up, then the 1 bpp AND mask (all 0: the alpha channel decides), rows padded to 4 bytes.
    pixels = b"".join(bytes(row[i + c] for i in range(0, len(row), 4) for c in (2, 1, 0, 3))
                      for row in reversed(rows))
    mask = b"\0" * (((SIZE + 31) // 32) * 4 * SIZE)
    info = struct.pack("<IiiHHIIiiII", 40, SIZE, 2 * SIZE, 1, 32, 0, len(pixels) + len(mask),
                       0, 0, 0, 0)
    image = info + pixels + mask
    directory = struct.pack("<HHH", 0, 1, 1)  # reserved, type 1 = icon, one entry
    # Width and height 128 fit the entry's bytes (0 would mean 256).
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 0, 0, 1, 32, len(image), 6 + 16)
    return directory + entry + image


def svg(shapes):
    body = "\n  ".join(shape.svg() for shape in shapes)
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<!-- Brenvik: a throughput gauge over a USB plug. Written by make-icon.py. -->\n'
            '<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d">\n'
            '  %s\n</svg>\n' % (SIZE, SIZE, SIZE, SIZE, body))


def main():
    folder = os.path.dirname(os.path.abspath(__file__))
    shapes = picture()
    rows = render(shapes)
    outputs = {"brenvik-icon.svg": svg(shapes).encode("utf-8"), "brenvik.png": png(rows),
               "brenvik.ico": ico(rows)}
    for name, data in outputs.items():
        with open(os.path.join(folder, name), "wb") as output:
            output.write(data)
        print("wrote %s (%d bytes)" % (name, len(data)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
