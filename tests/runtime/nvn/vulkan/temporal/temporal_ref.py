#!/usr/bin/env python3
"""Independent references for the temporal path's tests (numpy).

Mode "reprojection": each input line holds 32 numbers, C_prev then C (both
4x4 row-major); the output line is M = C_prev @ inv(C) as 16 numbers, or
"singular" when C cannot be inverted.

Mode "prep": the first line is "w h jx jy depth_range m_valid precise
velocity"; the second the matrix M (16 numbers, row-major, as the shader
gets it in 32-bit floats); then w*h depth values (row by row); then, when
velocity is 1, w*h packed A2B10G10R10 words. Output: one line per pixel,
"mx my reactive": the motion the prep pass writes (previous uv minus uv
of the unjittered pixel centre, zero without a valid M or when w is zero,
non-finite values zero, clamped to [-1, 1]; the game's velocity where it
is bound and the depth is below 1) and the reactive value (the colour
input equals the scene here, so only moving pixels raise it to 0.4).
"""
import sys

import numpy as np


def reprojection():
    for line in sys.stdin:
        v = np.array([float(x) for x in line.split()], dtype=np.float32).astype(np.float64)
        if len(v) != 32:
            continue
        prev = v[:16].reshape(4, 4)
        cur = v[16:].reshape(4, 4)
        if abs(np.linalg.det(cur)) < 1e-30:
            print("singular")
            continue
        m = prev @ np.linalg.inv(cur)
        print(" ".join("%.17g" % x for x in m.reshape(16)))


def game_motion(word):
    r = (word & 0x3FF) / 1023.0
    g = ((word >> 10) & 0x3FF) / 1023.0
    s = int(round(((word >> 30) & 3) / 3.0 * 3.0))
    gx = -r * r if s & 1 else r * r
    gy = g * g if s & 2 else -g * g
    return np.array([gx, gy]), np.array([r, g])


def prep():
    words = sys.stdin.read().split()
    w, h = int(words[0]), int(words[1])
    jx, jy = float(words[2]), float(words[3])
    depth_range, m_valid, precise, velocity = (int(x) for x in words[4:8])
    m = np.array([float(x) for x in words[8:24]], dtype=np.float32).astype(np.float64).reshape(4, 4)
    at = 24
    depth = [float(x) for x in words[at:at + w * h]]
    at += w * h
    vel = [int(x) for x in words[at:at + w * h]] if velocity else None
    out = []
    with np.errstate(all="ignore"):
        for y in range(h):
            for x in range(w):
                d = depth[y * w + x]
                uv = np.array([(x + 0.5 - jx) / w, (y + 0.5 - jy) / h])
                z = 2.0 * d - 1.0 if depth_range else d
                q = m @ np.array([2.0 * uv[0] - 1.0, 1.0 - 2.0 * uv[1], z, 1.0])
                mv = np.zeros(2)
                if m_valid and abs(q[3]) > 1e-7:
                    mv = np.array([q[0] / q[3] * 0.5 + 0.5, 0.5 - q[1] / q[3] * 0.5]) - uv
                mv = np.where(np.isfinite(mv), mv, 0.0)
                mv = np.clip(mv, -1.0, 1.0)
                reactive = 0.0
                if vel is not None and d < 1.0:
                    g, rg = game_motion(vel[y * w + x])
                    step = 6.0 * rg / 1023.0 + 2.0 / (1023.0 * 1023.0)
                    diff = np.abs(g - mv)
                    far = bool(np.any(diff > 0.1))
                    moving = (not far) and bool(np.any(diff > step))
                    if not ((precise or far) and not moving):
                        mv = g
                    if moving:
                        reactive = 0.4
                out.append("%.9g %.9g %.3g" % (mv[0], mv[1], reactive))
    print("\n".join(out))


def camera_c(p, x, y):
    view = np.array([[1, 0, 0, -x], [0, 1, 0, -y], [0, 0, 1, 0], [0, 0, 0, 1]], dtype=np.float64)
    return (p @ view).astype(np.float32).astype(np.float64)


def scene():
    """Mode "scene": the motion-vector picture of the demo's temporal scene.

    Input: "w h P00 P11 P22 P23 x_prev y_prev x_cur y_cur", then one line per
    quad "x0 x1 y0 y1 z" (world units; the camera looks down -z from
    (x, y, 0)). The picture is stored bottom row first (NVN's lower-left
    origin), so image row r shows NDC y = 2 (r + 0.5) / h - 1, and motion is
    measured in image rows. Output: one line per pixel, in the picture's
    row order: "r g b", or "-" where a quad edge is within a pixel (the
    rasterised edge moves with the jitter)."""
    lines = sys.stdin.read().split("\n")
    head = lines[0].split()
    w, h = int(head[0]), int(head[1])
    p00, p11, p22, p23, x_prev, y_prev, x_cur, y_cur = (float(v) for v in head[2:10])
    quads = [[float(v) for v in l.split()] for l in lines[1:] if l.strip()]
    p = np.array([[p00, 0, 0, 0], [0, p11, 0, 0], [0, 0, p22, p23], [0, 0, -1, 0]], dtype=np.float64)
    m = camera_c(p, x_prev, y_prev) @ np.linalg.inv(camera_c(p, x_cur, y_cur))
    hit = np.full((h, w), -1, dtype=np.int64)
    depth = np.ones((h, w))
    for r in range(h):
        ny = 2 * (r + 0.5) / h - 1
        for x in range(w):
            nx = 2 * (x + 0.5) / w - 1
            best = None
            for i, (x0, x1, y0, y1, z) in enumerate(quads):
                xv, yv = nx * -z / p00, ny * -z / p11
                if x0 <= xv + x_cur <= x1 and y0 <= yv + y_cur <= y1 and (best is None or z > quads[best][4]):
                    best = i
            if best is not None:
                z = quads[best][4]
                hit[r, x] = best
                depth[r, x] = ((p22 * z + p23) / -z + 1) / 2
    out = []
    for r in range(h):
        for x in range(w):
            near = hit[max(r - 1, 0):r + 2, max(x - 1, 0):x + 2]
            if np.any(near != hit[r, x]):
                out.append("-")
                continue
            u, v = (x + 0.5) / w, (r + 0.5) / h
            q = m @ np.array([2 * u - 1, 2 * v - 1, 2 * depth[r, x] - 1, 1])
            mv = np.clip(np.array([q[0] / q[3] * 0.5 + 0.5 - u, q[1] / q[3] * 0.5 + 0.5 - v]), -1, 1)
            red, green = (int(round(min(255.0, abs(c) * 60 * 255))) for c in mv)
            blue = (80 if mv[0] < 0 else 0) + (160 if mv[1] < 0 else 0)
            out.append("%d %d %d" % (red, green, blue))
    print("\n".join(out))


if __name__ == "__main__":
    {"reprojection": reprojection, "prep": prep, "scene": scene}[sys.argv[1]]()
