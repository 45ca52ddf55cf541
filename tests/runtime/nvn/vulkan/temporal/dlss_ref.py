#!/usr/bin/env python3
"""Reference for the DLSS camera constants, computed apart from the runtime:
exact rational inverses (fractions.Fraction) of the camera projection P and
the reprojection M. Reads a JSON list of cases {"view": 12 floats, "p": 16,
and either "m": 16, or "c_prev" and "c": 16 each, the previous and this
frame's view-projection matrices, from which M = C_prev x C^-1 is computed
here, or "m": null for a frame without history (M zero)}. Writes one line
per case: "singular" when P is singular, else "name:v,v,..." fields
separated by blanks (matrices row-major, as the runtime stores them: the
transposes)."""
import json
import math
import sys
from fractions import Fraction


def inverse(a):
    n = 4
    m = [[Fraction(a[r * 4 + c]) for c in range(n)] + [Fraction(int(r == c)) for c in range(n)] for r in range(n)]
    for col in range(n):
        pivot = max(range(col, n), key=lambda r: abs(m[r][col]))
        if m[pivot][col] == 0:
            return None
        m[col], m[pivot] = m[pivot], m[col]
        p = m[col][col]
        m[col] = [v / p for v in m[col]]
        for r in range(n):
            if r != col and m[r][col] != 0:
                f = m[r][col]
                m[r] = [v - f * w for v, w in zip(m[r], m[col])]
    return [m[r][c + n] for r in range(n) for c in range(n)]


def product(a, b):
    return [sum(Fraction(a[r * 4 + k]) * Fraction(b[k * 4 + c]) for k in range(4)) for r in range(4) for c in range(4)]


def transpose(a):
    return [float(a[c * 4 + r]) for r in range(4) for c in range(4)]


IDENTITY = [1.0 if i % 5 == 0 else 0.0 for i in range(16)]


def reprojection(c):
    if "c" in c:
        c_inv = inverse(c["c"])
        return product(c["c_prev"], c_inv) if c_inv is not None else [0] * 16
    return c["m"] if c["m"] is not None else [0] * 16


def case(c):
    p, view = c["p"], c["view"]
    p_inv = inverse(p)
    if p_inv is None:
        return None
    m = reprojection(c)
    m_inv = inverse(m)
    return {
        "camera_view_to_clip": transpose(p),
        "clip_to_camera_view": transpose(p_inv),
        "clip_to_prev_clip": transpose(m),
        "prev_clip_to_clip": transpose(m_inv) if m_inv is not None else IDENTITY,
        "camera_up": view[4:7],
        "camera_right": view[0:3],
        "camera_fwd": [-v for v in view[8:11]],
        "camera_near": [max(abs(p[11]) * 0.5, 0.001)],
        "camera_fov": [0.785 if p[5] == 0 else 2 * math.atan(1 / abs(p[5]))],
        "camera_aspect": [1.778 if p[0] == 0 else abs(p[5] / p[0])],
    }


for result in (case(c) for c in json.load(sys.stdin)):
    if result is None:
        print("singular")
    else:
        print(" ".join(name + ":" + ",".join(repr(float(v)) for v in values) for name, values in result.items()))
