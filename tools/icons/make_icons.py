#!/usr/bin/env python3
"""Draw the Kelvara mark and write the bundle icons.

The mark is a coral ring with a coral dot in its centre on a transparent
background. Every image is rendered from the same geometry, scaled to its
size, and encoded here with zlib only, so the output bytes depend on nothing
but this script (and the zlib build): no timestamps, no metadata chunks.

usage: make_icons.py [OUTPUT_DIR]    (default: <repo>/icons)
"""

import math
import os
import struct
import sys
import zlib

CORAL = (0xF0, 0x62, 0x3C)

# Geometry as fractions of the image size.
MARGIN = 0.03         # room outside the ring for its anti-aliased edge
STROKE = 1.0 / 6.0    # ring width
DOT = 1.0 / 4.0       # dot diameter

# Six images, in this order, in the Windows icon.
ICO_SIZES = (32, 16, 24, 48, 64, 256)

# Apple icon entries (PNG payloads): type code and pixel size.
ICNS_ENTRIES = (
    (b"icp4", 16),
    (b"icp5", 32),
    (b"icp6", 64),
    (b"ic07", 128),
    (b"ic08", 256),
    (b"ic09", 512),
    (b"ic11", 32),    # 16 pt @2x
    (b"ic12", 64),    # 32 pt @2x
    (b"ic13", 256),   # 128 pt @2x
    (b"ic14", 512),   # 256 pt @2x
)


def _disk(radius, d):
    """Area coverage of a pixel whose centre is d from the centre of a disk."""
    c = radius - d + 0.5
    return 0.0 if c <= 0.0 else 1.0 if c >= 1.0 else c


def render(size):
    """The mark at size x size pixels: RGBA rows, top first, straight alpha."""
    half = size / 2.0
    outer = half - MARGIN * size
    inner = outer - STROKE * size
    dot = DOT * size / 2.0
    rows = []
    for y in range(size):
        dy = y + 0.5 - half
        row = bytearray()
        for x in range(size):
            dx = x + 0.5 - half
            d = math.sqrt(dx * dx + dy * dy)
            cover = _disk(outer, d) - _disk(inner, d) + _disk(dot, d)
            alpha = int(cover * 255.0 + 0.5)
            if alpha <= 0:
                row += b"\0\0\0\0"
            else:
                row += bytes((*CORAL, min(alpha, 255)))
        rows.append(bytes(row))
    return rows


def _paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def _filter_row(kind, row, prev, bpp):
    out = bytearray(len(row))
    for i, v in enumerate(row):
        a = row[i - bpp] if i >= bpp else 0
        b = prev[i]
        c = prev[i - bpp] if i >= bpp else 0
        if kind == 0:
            p = 0
        elif kind == 1:
            p = a
        elif kind == 2:
            p = b
        elif kind == 3:
            p = (a + b) >> 1
        else:
            p = _paeth(a, b, c)
        out[i] = (v - p) & 0xFF
    return bytes(out)


def _cost(filtered):
    # Minimum sum of absolute differences, the usual filter heuristic.
    return sum(v if v < 128 else 256 - v for v in filtered)


def _chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def png_encode(size, rows):
    """An 8-bit RGBA PNG: IHDR, one IDAT, IEND."""
    raw = bytearray()
    prev = bytes(size * 4)
    for row in rows:
        best = None
        for kind in range(5):
            f = _filter_row(kind, row, prev, 4)
            cost = _cost(f)
            if best is None or cost < best[0]:
                best = (cost, kind, f)
        raw.append(best[1])
        raw += best[2]
        prev = row
    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", ihdr)
            + _chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + _chunk(b"IEND", b""))


def ico_encode(images):
    """A Windows icon whose entries are PNG images, in the order given."""
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    entries, payload = b"", b""
    for size, png in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(png), offset)
        offset += len(png)
        payload += png
    return header + entries + payload


def icns_encode(entries):
    """An Apple icon family of PNG entries."""
    body = b"".join(kind + struct.pack(">I", 8 + len(png)) + png for kind, png in entries)
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def main(argv):
    if len(argv) > 2:
        sys.stderr.write(__doc__)
        return 2
    here = os.path.dirname(os.path.abspath(__file__))
    out = argv[1] if len(argv) == 2 else os.path.join(here, "..", "..", "icons")
    os.makedirs(out, exist_ok=True)

    cache = {}

    def png(size):
        if size not in cache:
            cache[size] = png_encode(size, render(size))
        return cache[size]

    files = {
        "32x32.png": png(32),
        "128x128.png": png(128),
        "128x128@2x.png": png(256),
        "icon.icns": icns_encode([(kind, png(size)) for kind, size in ICNS_ENTRIES]),
        "icon.ico": ico_encode([(size, png(size)) for size in ICO_SIZES]),
    }
    for name, data in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
