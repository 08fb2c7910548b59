#!/usr/bin/python3
"""Draws the cursor and tool-panel images in Res/.

Every picture is built from signed-distance shapes, rendered at 8x the final size and
averaged down, so edges are anti-aliased without any imaging library. Each shape gets a
darker outline of its own colour: the icons sit on light grey tiles and on dark
themes alike, and an outline in the shape's own hue keeps it readable on both.

Usage: /usr/bin/python3 scripts/make-icons.py [output-dir] [--preview sheet.png]
"""
import math
import os
import struct
import sys
import zlib

import numpy as np

SIZE = 32
SS = 8  # supersampling factor per axis

# Pixel-centre coordinates of the supersampled grid, in final-pixel units (0..32).
_c = (np.arange(SIZE * SS) + 0.5) / SS
X, Y = np.meshgrid(_c, _c)


# ---------------------------------------------------------------- PNG output

def write_png(path, rgba):
    """Writes an 8-bit RGBA image (h x w x 4 uint8) as a PNG file."""
    h, w, _ = rgba.shape
    raw = b"".join(b"\x00" + rgba[row].tobytes() for row in range(h))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


# ---------------------------------------------------------------- distance functions

def circle(cx, cy, r):
    return np.hypot(X - cx, Y - cy) - r


def ellipse(cx, cy, rx, ry, angle=0.0):
    """Approximate distance (exact on the axes); good enough for anti-aliasing."""
    u, v = local(cx, cy, angle)
    k = np.hypot(u / rx, v / ry)
    grad = np.hypot(u / (rx * rx), v / (ry * ry))
    return k * (k - 1.0) / np.maximum(grad, 1e-9)


def local(cx, cy, angle):
    """Coordinates in a frame centred at (cx, cy) and turned by angle (radians, clockwise on screen)."""
    c, s = math.cos(angle), math.sin(angle)
    dx, dy = X - cx, Y - cy
    return c * dx + s * dy, -s * dx + c * dy


def box(cx, cy, hw, hh, angle=0.0, r=0.0):
    u, v = local(cx, cy, angle)
    qx, qy = np.abs(u) - (hw - r), np.abs(v) - (hh - r)
    outside = np.hypot(np.maximum(qx, 0), np.maximum(qy, 0))
    inside = np.minimum(np.maximum(qx, qy), 0)
    return outside + inside - r


def segment(ax, ay, bx, by, r):
    px, py = X - ax, Y - ay
    dx, dy = bx - ax, by - ay
    t = np.clip((px * dx + py * dy) / (dx * dx + dy * dy), 0.0, 1.0)
    return np.hypot(px - t * dx, py - t * dy) - r


def uneven_capsule(ax, ay, ra, bx, by, rb):
    """Two circles joined by their common tangents: a teardrop when rb is small."""
    L = math.hypot(bx - ax, by - ay)
    ux, uy = (bx - ax) / L, (by - ay) / L
    px, py = X - ax, Y - ay
    along = px * ux + py * uy
    across = np.abs(-px * uy + py * ux)
    b = (ra - rb) / L
    a = math.sqrt(max(1.0 - b * b, 0.0))
    k = -b * across + a * along
    d_a = np.hypot(along, across) - ra
    d_b = np.hypot(along - L, across) - rb
    d_side = a * across + b * along - ra
    return np.where(k < 0, d_a, np.where(k > a * L, d_b, d_side))


def polygon(points):
    pts = np.asarray(points, dtype=float)
    d = (X - pts[0, 0]) ** 2 + (Y - pts[0, 1]) ** 2
    sign = np.ones_like(X)
    n = len(pts)
    j = n - 1
    for i in range(n):
        ex, ey = pts[j, 0] - pts[i, 0], pts[j, 1] - pts[i, 1]
        wx, wy = X - pts[i, 0], Y - pts[i, 1]
        t = np.clip((wx * ex + wy * ey) / (ex * ex + ey * ey), 0.0, 1.0)
        bx, by = wx - ex * t, wy - ey * t
        d = np.minimum(d, bx * bx + by * by)
        c1 = Y >= pts[i, 1]
        c2 = Y < pts[j, 1]
        c3 = ex * wy > ey * wx
        flip = (c1 & c2 & c3) | (~c1 & ~c2 & ~c3)
        sign = np.where(flip, -sign, sign)
        j = i
    return sign * np.sqrt(d)


def ring(d, width):
    return np.abs(d) - width / 2.0


# ---------------------------------------------------------------- painting

class Canvas:
    """Premultiplied RGBA at the supersampled resolution."""

    def __init__(self):
        self.rgb = np.zeros(X.shape + (3,))
        self.a = np.zeros(X.shape)

    def paint(self, d, colour, alpha=1.0):
        """Composites colour 'over' the canvas where the distance d is negative.

        colour is an RGB triple (0..255) or an array of shape X.shape + (3,).
        """
        cov = np.clip(0.5 - d * SS, 0.0, 1.0) * alpha
        col = np.asarray(colour, dtype=float) / 255.0
        if col.ndim == 1:
            col = np.broadcast_to(col, X.shape + (3,))
        self.rgb = self.rgb * (1 - cov)[..., None] + col * cov[..., None]
        self.a = self.a * (1 - cov) + cov

    def shape(self, d, fill, outline=None, width=1.1):
        """A filled shape with an outline centred on its edge, of the fill's darker shade."""
        self.paint(d, fill)
        if outline is None:
            base = np.asarray(fill, dtype=float)
            if base.ndim > 1:
                base = base.reshape(-1, 3).mean(axis=0)
            outline = base * 0.42
        self.paint(ring(d, width), outline)

    def image(self):
        n = SIZE
        rgb = self.rgb.reshape(n, SS, n, SS, 3).mean(axis=(1, 3))
        a = self.a.reshape(n, SS, n, SS).mean(axis=(1, 3))
        out = np.zeros((n, n, 4))
        nz = a > 1e-6
        out[nz, :3] = rgb[nz] / a[nz, None]
        out[..., 3] = a
        return np.clip(np.round(out * 255), 0, 255).astype(np.uint8)


def gradient(c0, c1, ax, ay, bx, by):
    """Linear gradient from colour c0 at (ax, ay) to c1 at (bx, by)."""
    dx, dy = bx - ax, by - ay
    t = np.clip(((X - ax) * dx + (Y - ay) * dy) / (dx * dx + dy * dy), 0, 1)[..., None]
    return np.asarray(c0, float) * (1 - t) + np.asarray(c1, float) * t


def radial(c0, c1, cx, cy, r):
    t = np.clip(np.hypot(X - cx, Y - cy) / r, 0, 1)[..., None]
    return np.asarray(c0, float) * (1 - t) + np.asarray(c1, float) * t


PAINT_BLUE = (40, 110, 225)
PAINT_BLUE_LIGHT = (110, 170, 250)


# ---------------------------------------------------------------- the icons

def brush_icon():
    c = Canvas()
    # Axis from the handle's end (upper right) to the bristle tip (lower left).
    ux, uy = -1 / math.sqrt(2), 1 / math.sqrt(2)
    angle = math.atan2(uy, ux)

    def at(t):
        return 28.5 + ux * t, 3.5 + uy * t

    # Wooden handle, a little thicker towards the ferrule.
    hx0, hy0 = at(0.0)
    hx1, hy1 = at(14.0)
    handle = uneven_capsule(hx0, hy0, 1.9, hx1, hy1, 2.6)
    c.shape(handle, gradient((214, 150, 84), (150, 90, 40), hx0 - 2, hy0 - 2, hx0 + 2, hy0 + 2))
    # Bristles: a teardrop whose tip is dipped in paint; its round root hides in the ferrule.
    bx0, by0 = at(17.5)
    ex, ey = at(19.2)
    tx, ty = at(32.5)
    bristles = uneven_capsule(bx0, by0, 3.2, tx, ty, 0.6)
    t = np.clip(((X - ex) * ux + (Y - ey) * uy) / 13.3, 0, 1)[..., None]
    hair = np.asarray((88, 70, 56), float)
    blend = np.clip((t - 0.12) / 0.12, 0, 1)
    col = hair * (1 - blend) + gradient(PAINT_BLUE_LIGHT, PAINT_BLUE, ex - 3, ey - 3, ex + 3, ey + 3) * blend
    c.shape(bristles, col, outline=(20, 45, 110))
    # Metal ferrule.
    fx, fy = at(16.2)
    ferrule = box(fx, fy, 3.0, 3.6, angle, r=0.8)
    c.shape(ferrule, gradient((235, 238, 242), (140, 146, 156), fx - 3, fy - 3, fx + 3, fy + 3))
    # A glint along the wet paint.
    lx, ly = at(24.5)
    nx, ny = -uy, ux  # towards the upper-left side of the bristles
    c.paint(segment(lx + nx * 1.3, ly + ny * 1.3, lx + nx * 0.6 + ux * 4.0, ly + ny * 0.6 + uy * 4.0, 0.5),
            (200, 225, 255), alpha=0.9)
    return c.image()


def clone_icon():
    c = Canvas()
    # The imprint already stamped, and the stamp above it.
    c.shape(box(16, 28.4, 12.5, 1.9, r=0.9), gradient((90, 200, 110), (30, 140, 60), 16, 26.5, 16, 30.5),
            outline=(15, 80, 35))
    knob = circle(16, 7.0, 5.0)
    neck = box(16, 13.2, 2.4, 3.5)
    c.shape(neck, gradient((200, 60, 50), (130, 30, 25), 13.6, 0, 18.4, 0))
    c.shape(knob, radial((245, 120, 100), (160, 35, 30), 14.2, 5.2, 7.0))
    body = polygon([(7.5, 15.6), (24.5, 15.6), (27.5, 21.5), (4.5, 21.5)])
    c.shape(body, gradient((215, 70, 60), (140, 30, 25), 0, 15.6, 0, 21.5))
    pad = box(16, 23.0, 11.8, 1.6, r=0.6)
    c.shape(pad, (60, 60, 66), outline=(25, 25, 30))
    # Gloss on the knob.
    c.paint(ellipse(14.3, 5.2, 1.9, 1.2, -0.5), (255, 255, 255), alpha=0.75)
    return c.image()


def bucket_icon():
    c = Canvas()
    # Tipped over to the left, with its opening towards the lower left, pouring.
    angle = math.radians(-60)
    cx, cy = 20.0, 12.0
    u, v = local(cx, cy, angle)
    ca, sa = math.cos(angle), math.sin(angle)

    def to_screen(lu, lv):
        return cx + ca * lu - sa * lv, cy + sa * lu + ca * lv

    # Bucket body in its own frame: opening at v = top, bottom at v = bottom.
    top, bottom, half_top, half_bottom = -6.5, 6.5, 7.4, 5.6
    w = half_bottom + (half_top - half_bottom) * (bottom - v) / (bottom - top)
    side = (np.abs(u) - w) / math.hypot(1.0, (half_top - half_bottom) / (bottom - top))
    body = np.maximum(np.maximum(side, top - v), v - bottom)
    # Handle: a wire arc lying over the upper side of the bucket, drawn behind it.
    hx, hy = to_screen(0.0, top + 0.5)
    handle = np.maximum(ring(circle(hx, hy, 9.8), 1.4), -u)
    c.shape(handle, (110, 116, 126), outline=(45, 48, 54), width=0.8)
    c.shape(body, gradient((232, 236, 242), (128, 136, 148), *to_screen(7, 0), *to_screen(-7, 0)))
    band = np.maximum(np.abs(v - 2.5) - 0.6, side + 0.6)
    c.paint(band, (105, 112, 124), alpha=0.85)
    # Paint running over the lower lip into a puddle.
    lip_x, lip_y = to_screen(-half_top, top)
    paint_col = gradient(PAINT_BLUE_LIGHT, PAINT_BLUE, lip_x - 4, 0, lip_x + 3, 0)
    stream = uneven_capsule(lip_x - 0.6, lip_y + 0.4, 2.0, lip_x - 2.2, 25.0, 1.2)
    puddle = ellipse(lip_x - 2.4, 27.3, 6.5, 2.4)
    c.shape(np.minimum.reduce([stream, puddle]), paint_col, outline=(20, 45, 110))
    # The opening, full of paint.
    rim_x, rim_y = to_screen(0.0, top)
    opening = ellipse(rim_x, rim_y, half_top, 2.1, angle)
    c.shape(opening, gradient(PAINT_BLUE, PAINT_BLUE_LIGHT, *to_screen(-6, top), *to_screen(6, top)),
            outline=(70, 76, 86))
    return c.image()


def smooth_icon():
    c = Canvas()
    drop = uneven_capsule(16.0, 20.0, 8.6, 16.0, 2.6, 0.4)
    c.shape(drop, radial((150, 215, 250), (25, 105, 195), 13.0, 16.0, 12.0), outline=(15, 60, 120))
    # Soft highlights give the drop its glassy, smoothed look.
    c.paint(ellipse(12.0, 17.5, 1.7, 3.4, 0.35), (255, 255, 255), alpha=0.85)
    c.paint(circle(12.6, 23.6, 0.9), (255, 255, 255), alpha=0.7)
    # Ripple: a gentle wave through the drop reads as "smoothing".
    wave_y = 22.5 + 1.1 * np.sin((X - 16.0) * 0.75)
    ripple = np.maximum(np.abs(Y - wave_y) - 0.55, drop + 1.6)
    c.paint(ripple, (220, 240, 255), alpha=0.9)
    return c.image()


def target_icon():
    c = Canvas()
    red = (225, 35, 35)
    dark = (95, 10, 10)
    cx = cy = 16.0
    ring_d = ring(circle(cx, cy, 9.5), 2.0)
    arms = np.minimum.reduce([
        box(cx, 4.5, 1.0, 3.5), box(cx, 27.5, 1.0, 3.5),
        box(4.5, cy, 3.5, 1.0), box(27.5, cy, 3.5, 1.0),
        box(cx, 10.5, 1.0, 2.0), box(cx, 21.5, 1.0, 2.0),
        box(10.5, cy, 2.0, 1.0), box(21.5, cy, 2.0, 1.0),
    ])
    dot = circle(cx, cy, 1.6)
    shape = np.minimum.reduce([ring_d, arms, dot])
    # A halo first, so the thin cross also shows on a dark or busy background.
    c.paint(shape - 0.9, dark)
    c.paint(shape, red)
    return c.image()


def blank_cursor():
    return np.zeros((16, 16, 4), dtype=np.uint8)


ICONS = [
    ("BrushIcon.png", brush_icon),
    ("CloneBrushIcon.png", clone_icon),
    ("BucketIcon.png", bucket_icon),
    ("SmoothIcon.png", smooth_icon),
    ("TargetIcon.png", target_icon),
]


# ---------------------------------------------------------------- preview

def preview(images, path, zoom=6):
    """Each icon on the tool tile, a dark background, and enlarged on both."""
    tiles = []
    for img in images:
        f = img.astype(float) / 255.0
        cols = []
        for bg in ((215, 215, 215), (45, 45, 48)):
            b = np.asarray(bg, float) / 255.0
            comp = f[..., :3] * f[..., 3:] + b * (1 - f[..., 3:])
            big = np.repeat(np.repeat(comp, zoom, 0), zoom, 1)
            small = np.broadcast_to(b, (big.shape[0], 48, 3)).copy()
            small[8:8 + SIZE, 8:8 + SIZE] = comp
            cols.append(np.concatenate([small, big], axis=1))
        tiles.append(np.concatenate(cols, axis=1))
        tiles.append(np.ones((4, tiles[-1].shape[1], 3)))
    sheet = np.concatenate(tiles, axis=0)
    rgba = np.concatenate([sheet, np.ones(sheet.shape[:2] + (1,))], axis=2)
    write_png(path, np.clip(np.round(rgba * 255), 0, 255).astype(np.uint8))


def main(argv):
    out_dir = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "Res")
    sheet = None
    args = list(argv)
    if "--preview" in args:
        i = args.index("--preview")
        sheet = args[i + 1]
        del args[i:i + 2]
    if args:
        out_dir = args[0]
    os.makedirs(out_dir, exist_ok=True)
    write_png(os.path.join(out_dir, "BlankCursor.png"), blank_cursor())
    images = []
    for name, draw in ICONS:
        img = draw()
        images.append(img)
        write_png(os.path.join(out_dir, name), img)
    if sheet:
        preview(images, sheet)


if __name__ == "__main__":
    main(sys.argv[1:])
