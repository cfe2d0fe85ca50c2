#!/usr/bin/env python3
"""Draws the Tessarin mark and writes the icon files of the repository.

The mark is a rounded teal square carrying a 3 x 3 mosaic of hand-laid tiles; the amber tiles
spell a "T", the others are faint teal. Every size is rendered from the geometry itself (not
scaled from a master), with edge coverage taken from signed distances, so small sizes stay crisp.

Only the standard library is used, so the files can be regenerated anywhere:

    python3 tools/make_icons.py            # writes icons/ and ui/about-icon.png
"""

import math
import os
import struct
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Colours (sRGB, 0..255).
BG_TOP = (0x14, 0x7A, 0x86)
BG_BOTTOM = (0x0A, 0x3F, 0x4B)
AMBER_TOP = (0xF7, 0xBE, 0x4F)
AMBER_BOTTOM = (0xE5, 0x85, 0x17)
TEAL_TILE = (0x8F, 0xDD, 0xD6)
TEAL_TILE_ALPHA = 0.30

# Tiles in grid units: (column, row, amber?, rotation in degrees). The slight turns give the
# laid-by-hand look of a mosaic; the amber ones form the letter T.
TILES = [
    (0, 0, True, -3.0), (1, 0, True, 2.0), (2, 0, True, -2.0),
    (0, 1, False, 4.0), (1, 1, True, -2.5), (2, 1, False, -3.5),
    (0, 2, False, -2.0), (1, 2, True, 3.0), (2, 2, False, 2.5),
]


def rounded_box_distance(px, py, cx, cy, half_w, half_h, radius, angle_deg=0.0):
    """Signed distance (pixels) from a point to a rounded rectangle, negative inside."""
    dx, dy = px - cx, py - cy
    if angle_deg:
        a = math.radians(-angle_deg)
        dx, dy = dx * math.cos(a) - dy * math.sin(a), dx * math.sin(a) + dy * math.cos(a)
    qx = abs(dx) - (half_w - radius)
    qy = abs(dy) - (half_h - radius)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - radius


def coverage(distance):
    return min(1.0, max(0.0, 0.5 - distance))


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def render(size):
    """Returns size x size straight-alpha RGBA pixels as a bytearray."""
    s = float(size)
    # Small sizes lose the outer margin and keep wider gaps so the tiles stay apart.
    margin = 0.0 if size <= 24 else s * 0.04
    bg_half = s / 2 - margin
    bg_radius = s * 0.22
    grid_inset = s * (0.17 if size <= 24 else 0.2)
    cell = (s - 2 * grid_inset) / 3
    gap = max(cell * 0.16, 1.0 if size <= 24 else 0.0)
    tile_half = (cell - gap) / 2
    tile_radius = tile_half * 0.32

    out = bytearray(size * size * 4)
    for y in range(size):
        py = y + 0.5
        t = py / s
        bg_colour = mix(BG_TOP, BG_BOTTOM, t)
        amber = mix(AMBER_TOP, AMBER_BOTTOM, t)
        for x in range(size):
            px = x + 0.5
            a_bg = coverage(rounded_box_distance(px, py, s / 2, s / 2, bg_half, bg_half, bg_radius))
            if a_bg <= 0.0:
                continue
            r, g, b = bg_colour
            for col, row, is_amber, angle in TILES:
                cx = grid_inset + cell * (col + 0.5)
                cy = grid_inset + cell * (row + 0.5)
                if abs(px - cx) > cell or abs(py - cy) > cell:
                    continue
                # At the smallest sizes a turned tile only blurs; lay them straight there.
                turn = 0.0 if size <= 24 else angle
                c = coverage(rounded_box_distance(px, py, cx, cy, tile_half, tile_half,
                                                  tile_radius, turn))
                if c <= 0.0:
                    continue
                colour = amber if is_amber else TEAL_TILE
                alpha = c * (1.0 if is_amber else TEAL_TILE_ALPHA)
                r, g, b = (r + (colour[0] - r) * alpha, g + (colour[1] - g) * alpha,
                           b + (colour[2] - b) * alpha)
            i = (y * size + x) * 4
            out[i:i + 4] = bytes((round(r), round(g), round(b), round(a_bg * 255)))
    return out


def png_bytes(size, rgba):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    rows = b"".join(b"\x00" + bytes(rgba[y * size * 4:(y + 1) * size * 4]) for y in range(size))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def ico_bitmap(size, rgba):
    """A 32-bit DIB image of an ICO: header, bottom-up BGRA rows, then the 1-bit AND mask."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    colour = bytearray()
    mask = bytearray()
    mask_stride = ((size + 31) // 32) * 4
    for y in reversed(range(size)):
        mask_row = bytearray(mask_stride)
        for x in range(size):
            i = (y * size + x) * 4
            r, g, b, a = rgba[i:i + 4]
            colour += bytes((b, g, r, a))
            if a == 0:
                mask_row[x // 8] |= 0x80 >> (x % 8)
        mask += mask_row
    return header + bytes(colour) + bytes(mask)


def ico_bytes(images):
    """images: list of (size, rgba). The 256 px image is stored as PNG, the others as DIBs."""
    entries = []
    for size, rgba in images:
        data = png_bytes(size, rgba) if size >= 256 else ico_bitmap(size, rgba)
        entries.append((size, data))
    offset = 6 + 16 * len(entries)
    directory = struct.pack("<HHH", 0, 1, len(entries))
    blobs = b""
    for size, data in entries:
        dim = 0 if size >= 256 else size
        directory += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        blobs += data
    return directory + blobs


def write(path, data):
    full = os.path.join(ROOT, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "wb") as f:
        f.write(data)
    print(f"{path}: {len(data)} bytes")


def main():
    renders = {size: render(size) for size in (16, 24, 32, 48, 64, 128, 256)}
    write("icons/icon.png", png_bytes(256, renders[256]))
    write("icons/32x32.png", png_bytes(32, renders[32]))
    write("icons/128x128.png", png_bytes(128, renders[128]))
    write("icons/icon.ico", ico_bytes([(s, renders[s]) for s in (16, 24, 32, 48, 64, 256)]))
    write("ui/about-icon.png", png_bytes(128, renders[128]))


if __name__ == "__main__":
    main()
