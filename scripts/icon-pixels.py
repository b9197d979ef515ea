#!/usr/bin/env python3
"""Writes assets/icon.rgba, the raw pixels of assets/icon.png that the program builds in.

The program makes its window icon from these pixels without an image reader, so that starting
up loads no image format plugin. Run it after changing icon.png; a test of the program checks
that both still agree. Reads only 8-bit RGBA PNGs without interlacing, which icon.png is.
"""
import pathlib
import struct
import sys
import zlib

ASSETS = pathlib.Path(__file__).resolve().parent.parent / "assets"


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def rgba_pixels(png):
    if png[:8] != b"\x89PNG\r\n\x1a\n":
        sys.exit("icon.png is not a PNG file")
    pos, header, data = 8, None, b""
    while pos < len(png):
        length, kind = struct.unpack(">I4s", png[pos:pos + 8])
        body = png[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            data += body
        elif kind == b"IEND":
            break
    if header is None or header[2:] != (8, 6, 0, 0, 0):
        sys.exit("icon.png must be 8-bit RGBA without interlacing")
    width, height = header[0], header[1]
    raw = zlib.decompress(data)
    stride = width * 4
    rows, previous = [], bytearray(stride)
    for y in range(height):
        line = raw[y * (stride + 1):(y + 1) * (stride + 1)]
        kind, row = line[0], bytearray(line[1:])
        for x in range(stride):
            left = row[x - 4] if x >= 4 else 0
            up = previous[x]
            corner = previous[x - 4] if x >= 4 else 0
            guess = (0, left, up, (left + up) // 2, paeth(left, up, corner))[kind]
            row[x] = (row[x] + guess) & 0xFF
        rows.append(bytes(row))
        previous = row
    return width, height, b"".join(rows)


width, height, pixels = rgba_pixels((ASSETS / "icon.png").read_bytes())
(ASSETS / "icon.rgba").write_bytes(pixels)
print(f"assets/icon.rgba: {width} x {height}, {len(pixels)} bytes")
