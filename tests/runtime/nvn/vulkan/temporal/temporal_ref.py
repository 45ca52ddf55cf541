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


if __name__ == "__main__":
    {"reprojection": reprojection, "prep": prep}[sys.argv[1]]()
