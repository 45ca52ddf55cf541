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
    ny = (2 * (np.arange(h) + 0.5) / h - 1)[:, None]
    nx = (2 * (np.arange(w) + 0.5) / w - 1)[None, :]
    for i, (x0, x1, y0, y1, z) in enumerate(quads):
        xv, yv = nx * -z / p00 + x_cur, ny * -z / p11 + y_cur
        nearer = np.array([-np.inf] + [q[4] for q in quads])[hit + 1] < z
        take = (x0 <= xv) & (xv <= x1) & (y0 <= yv) & (yv <= y1) & nearer
        hit[take] = i
        depth[take] = ((p22 * z + p23) / -z + 1) / 2
    # Pixels whose 3x3 neighbourhood shows another quad lie on an edge.
    edge = np.zeros((h, w), dtype=bool)
    padded = np.pad(hit, 1, mode="edge")
    for dy in range(3):
        for dx in range(3):
            edge |= padded[dy:dy + h, dx:dx + w] != hit
    u = np.broadcast_to((np.arange(w) + 0.5) / w, (h, w))
    v = np.broadcast_to(((np.arange(h) + 0.5) / h)[:, None], (h, w))
    q = np.stack([2 * u - 1, 2 * v - 1, 2 * depth - 1, np.ones((h, w))], axis=-1) @ m.T
    mv = np.clip(np.stack([q[..., 0] / q[..., 3] * 0.5 + 0.5 - u, q[..., 1] / q[..., 3] * 0.5 + 0.5 - v], -1), -1, 1)
    level = np.rint(np.minimum(255.0, np.abs(mv) * 60 * 255)).astype(np.int64)
    blue = np.where(mv[..., 0] < 0, 80, 0) + np.where(mv[..., 1] < 0, 160, 0)
    out = ["-" if edge[r, x] else "%d %d %d" % (level[r, x, 0], level[r, x, 1], blue[r, x])
           for r in range(h) for x in range(w)]
    print("\n".join(out))


def radical_inverse(i, base):
    r, scale = 0.0, 1.0 / base
    while i:
        r += (i % base) * scale
        i //= base
        scale /= base
    return r


def halton_jitter(present, phases):
    """The jitter of a present: Halton (2, 3) of index (present mod phases) + 1,
    minus 0.5, as 32-bit floats."""
    i = present % phases + 1
    return np.float32(radical_inverse(i, 2) - 0.5), np.float32(radical_inverse(i, 3) - 0.5)


def camera_f32(p, x, y, singular):
    """C = P x view as the scene computes it, in 32-bit floats."""
    q = p.copy()
    if singular:
        q[2, 2] = q[2, 3] = 0.0
    view = np.array([[1, 0, 0, -x], [0, 1, 0, -y], [0, 0, 1, 0], [0, 0, 0, 1]], dtype=np.float32)
    return (q.astype(np.float32) @ view).astype(np.float32)


def clip_f32(c, x, y, z):
    """The clip position of a vertex, summed in 32-bit floats in the scene's order."""
    f = np.float32
    return [f(f(f(f(c[r, 0] * f(x)) + f(c[r, 1] * f(y))) + f(c[r, 2] * f(z))) + c[r, 3]) for r in range(4)]


def window_rect(c, rect, size, jitter):
    """A flat rectangle (x0, x1, y0, y1, z) in image pixels: x0 <= x < x1,
    y0 <= y < y1, image rows counted bottom up; the rasteriser's vertex
    positions are snapped to 1/256 pixel."""
    f = np.float32
    x0, x1, y0, y1, z = rect
    xs, ys, zs = [], [], []
    for vx, vy in ((x0, y0), (x1, y1)):
        cx, cy, cz, cw = clip_f32(c, vx, vy, z)
        for n, half, j, out in ((f(cx / cw), f(size[0] / 2), jitter[0], xs), (f(cy / cw), f(size[1] / 2), jitter[1], ys)):
            w = f(f(half * n) + f(j + half))
            out.append(np.rint(np.float64(w) * 256.0) / 256.0)
        zs.append(float(cz / cw))
    return min(xs), max(xs), min(ys), max(ys), (zs[0] + 1.0) / 2.0


def rasterise(rects, colours, size, background):
    """Pixel centres inside a rectangle take its colour where its depth is
    below the depth so far (cleared to 1); the nearer-or-first rule of a LESS
    depth test in drawing order. Returns colour bytes and depth."""
    w, h = size
    cx = np.arange(w) + 0.5
    cy = np.arange(h) + 0.5
    colour = np.empty((h, w, 3), dtype=np.float64)
    colour[:] = background
    depth = np.ones((h, w))
    for (x0, x1, y0, y1, d), rgb in zip(rects, colours):
        inside = ((cy >= y0) & (cy < y1))[:, None] & ((cx >= x0) & (cx < x1))[None, :]
        take = inside & (d < depth)
        colour[take] = rgb
        depth[take] = d
    return colour, depth


def motion_of(m, depth, jitter, size):
    """The prep pass's motion (previous uv minus uv of the jittered sample, in
    image rows), zero where the reprojection's w is 0, clamped, in 16-bit
    floats."""
    w, h = size
    u = (np.arange(w)[None, :] + 0.5 - np.float64(jitter[0])) / w
    v = (np.arange(h)[:, None] + 0.5 - np.float64(jitter[1])) / h
    u = np.broadcast_to(u, (h, w))
    v = np.broadcast_to(v, (h, w))
    ndc = np.stack([2 * u - 1, 2 * v - 1, 2 * depth - 1, np.ones((h, w))], axis=-1)
    q = ndc @ m.T
    with np.errstate(all="ignore"):
        mv = np.stack([q[..., 0] / q[..., 3] * 0.5 + 0.5 - u, q[..., 1] / q[..., 3] * 0.5 + 0.5 - v], axis=-1)
    mv = np.where((np.abs(q[..., 3]) > 1e-7)[..., None] & np.isfinite(mv), mv, 0.0)
    return np.clip(mv, -1, 1).astype(np.float16).astype(np.float32)


def bilinear(img, tx, ty):
    """Bilinear filtering at texel coordinates (texel centres on integers),
    clamped to the edge, in 32-bit floats."""
    h, w = img.shape[:2]
    x0 = np.floor(tx)
    y0 = np.floor(ty)
    fx = (tx - x0).astype(np.float32)[..., None]
    fy = (ty - y0).astype(np.float32)[..., None]
    x0 = x0.astype(np.int64)
    y0 = y0.astype(np.int64)
    xa, xb = np.clip(x0, 0, w - 1), np.clip(x0 + 1, 0, w - 1)
    ya, yb = np.clip(y0, 0, h - 1) * w, np.clip(y0 + 1, 0, h - 1) * w
    flat = img.reshape(-1, img.shape[2])
    top = flat[ya + xa] * (1 - fx) + flat[ya + xb] * fx
    bottom = flat[yb + xa] * (1 - fx) + flat[yb + xb] * fx
    return (top * (1 - fy) + bottom * fy).astype(np.float32)


def smoothstep(e0, e1, x):
    t = np.clip((x - e0) / (e1 - e0), 0, 1)
    return t * t * (3 - 2 * t)


def hud_composite(up, final, scene, rs, os):
    """The HUD composite: where the game's final picture differs from the scene
    snapshot, the difference over the upscaled picture, blended to the final
    picture as it grows. Only pixels within reach of a difference change."""
    ow, oh = os
    rows, cols = np.nonzero(np.abs(final - scene).max(axis=-1) > 0)
    if not len(rows):
        return up
    sx, sy = ow / rs[0], oh / rs[1]
    x0, x1 = max(int((cols.min() - 3) * sx), 0), min(int((cols.max() + 4) * sx), ow)
    y0, y1 = max(int((rows.min() - 3) * sy), 0), min(int((rows.max() + 4) * sy), oh)
    tx = ((np.arange(x0, x1) + 0.5) / ow * rs[0] - 0.5)[None, :].repeat(y1 - y0, 0)
    ty = ((np.arange(y0, y1) + 0.5) / oh * rs[1] - 0.5)[:, None].repeat(x1 - x0, 1)
    fin = bilinear(final, tx, ty)
    d = fin - bilinear(scene, tx, ty)
    m = np.abs(d).max(axis=-1)
    for dx, dy in ((-1, 0), (1, 0), (0, -1), (0, 1)):
        m = np.maximum(m, np.abs(bilinear(final, tx + dx, ty + dy) - bilinear(scene, tx + dx, ty + dy)).max(axis=-1))
    w = smoothstep(1.5 / 255, 0.03, m)[..., None]
    part = up[y0:y1, x0:x1]
    mixed = np.clip(part + d, 0, 1) * (1 - w) + fin * w
    out = up.copy()
    out[y0:y1, x0:x1] = np.where((m > 1.5 / 255)[..., None], mixed, part)
    return out


def covered_area(rects, colours, os, background):
    """The scene averaged over each output pixel (exact areas; nearer
    rectangles hide farther ones)."""
    ow, oh = os
    px = np.arange(ow)
    py = np.arange(oh)
    order = sorted(range(len(rects)), key=lambda k: rects[k][4])

    def area(rs):
        x0 = max(r[0] for r in rs)
        x1 = min(r[1] for r in rs)
        y0 = max(r[2] for r in rs)
        y1 = min(r[3] for r in rs)
        ax = np.clip(np.minimum(x1, px + 1) - np.maximum(x0, px), 0, 1)
        ay = np.clip(np.minimum(y1, py + 1) - np.maximum(y0, py), 0, 1)
        return ay[:, None] * ax[None, :]

    out = np.zeros((oh, ow, 3))
    left = np.ones((oh, ow))
    for n, k in enumerate(order):
        nearer = order[:n]
        a = np.zeros((oh, ow))
        for sub in range(1 << len(nearer)):
            picked = [rects[nearer[i]] for i in range(len(nearer)) if sub >> i & 1]
            a += (-1) ** len(picked) * area([rects[k]] + picked)
        out += a[..., None] * colours[k]
        left -= a
    return out + left[..., None] * background


def unorm8(v):
    return np.rint(np.clip(v, 0, 1) * 255).astype(np.uint8)


def window_rect_exact(c, rect, size):
    """A rectangle in output pixels, without jitter or snapping."""
    x0, x1, y0, y1, z = rect
    pts = []
    for vx, vy in ((x0, y0), (x1, y1)):
        q = c.astype(np.float64) @ np.array([vx, vy, z, 1.0])
        pts.append(((q[0] / q[3] + 1) / 2 * size[0], (q[1] / q[3] + 1) / 2 * size[1], q[2] / q[3]))
    return (min(pts[0][0], pts[1][0]), max(pts[0][0], pts[1][0]), min(pts[0][1], pts[1][1]),
            max(pts[0][1], pts[1][1]), (pts[0][2] + 1) / 2)


def surface_at(rects, px, py):
    """The surface at output positions: the nearest rectangle's index,
    len(rects) for the background."""
    ids = np.full(px.shape, len(rects))
    for k in sorted(range(len(rects)), key=lambda k: -rects[k][4]):
        x0, x1, y0, y1, _ = rects[k]
        ids[(px >= x0) & (px < x1) & (py >= y0) & (py < y1)] = k
    return ids


def steady_of(steady, rects, prev_rects, shifts, os, reach=3):
    """Pixels whose history is all of the surface they show: the surface at a
    pixel's centre, moved back by its motion, was there in the previous
    frame, inside the window, and that place was steady; then narrowed by
    `reach` pixels for the bilinear fetches and the jittered samples."""
    ow, oh = os
    gy, gx = np.mgrid[0:oh, 0:ow] + 0.5
    ids = surface_at(rects, gx, gy)
    px, py = gx + shifts[ids, 0], gy + shifts[ids, 1]
    inside = (px >= 0) & (px < ow) & (py >= 0) & (py < oh)
    was = steady[np.clip(py, 0, oh - 1).astype(np.int64), np.clip(px, 0, ow - 1).astype(np.int64)]
    bad = ~(inside & (surface_at(prev_rects, px, py) == ids) & was)
    for axis in (0, 1):
        spread = bad.copy()
        for d in range(1, reach + 1):
            spread |= np.roll(bad, d, axis) | np.roll(bad, -d, axis)
        bad = spread
    return ~bad


def samples_of(size_out, size_in, jitter):
    """Per output pixel along one axis: the render pixel whose jittered sample
    lies nearest its centre, and whether that sample lies inside it."""
    o = np.arange(size_out, dtype=np.float32)
    scale = np.float32(size_in / size_out)
    s = np.clip(np.floor((o + np.float32(0.5)) * scale + jitter).astype(np.int64), 0, size_in - 1)
    pos = (s.astype(np.float32) + np.float32(0.5) - jitter) * np.float32(size_out / size_in)
    return s, np.floor(pos) == o


def parse_accumulate(text):
    run = {"quads": [], "colours": [], "frames": [], "shots": []}
    for l in (l.split() for l in text.split("\n") if l.strip()):
        key, v = l[0], l[1:]
        if key == "size":
            run["rs"], run["os"] = (int(v[0]), int(v[1])), (int(v[2]), int(v[3]))
        elif key == "projection":
            p00, p11, p22, p23 = (float(x) for x in v)
            run["p"] = np.array([[p00, 0, 0, 0], [0, p11, 0, 0], [0, 0, p22, p23], [0, 0, -1, 0]], dtype=np.float32)
        elif key == "temporal":
            run["weight"], run["phases"] = np.float32(v[0]), int(v[1])
        elif key == "background":
            run["background"] = np.array([float(x) for x in v], dtype=np.float32)
        elif key == "hud":
            run["hud"] = [float(x) for x in v]
        elif key == "quad":
            run["quads"].append([float(x) for x in v[:5]])
            run["colours"].append(np.array([float(x) for x in v[5:8]], dtype=np.float32))
        elif key == "frame":
            run["frames"].append((float(v[0]), float(v[1]), int(v[2])))
        elif key == "shots":
            run["shots"] = [int(x) for x in v]
    return run


def accumulate():
    """Mode "accumulate": the window of the demo's temporal scene upscaled by
    the FSR 4 test models, and the scene supersampled at output size.

    Input lines: "size rw rh ow oh", "projection P00 P11 P22 P23",
    "temporal weight phases", "background r g b", "hud x0 x1 y0 y1 r g b"
    (clip coordinates), one "quad x0 x1 y0 y1 z r g b" per quad (world units,
    drawing order), one "frame x y singular" per present (the camera at
    (x, y, 0) looking down -z), "shots n ...". For each shot n it writes
    window_n.rgb and scene_n.rgb (RGB bytes, top row first, as the window
    shows them) and steady_n.u8 (one byte per pixel, 1 where the pixel's
    history is all of the surface it shows: no place uncovered by the motion
    or brought in from outside the window since the last restart) into the
    folder argv[2].

    Per present: the jitter is Halton (2, 3); the scene is rasterised at
    render size with that jitter (colour bytes as the game's target stores
    them); the prep pass's motion comes from the reprojection
    M = C_prev inv(C) of each sample's depth; the history restarts on the
    first present and when the camera moves more than 8 units, and M is not
    valid when C is singular. Each output pixel takes the render pixel whose
    jittered sample lies nearest its centre: on a restart its colour; else
    the history, fetched bilinearly where that sample's motion says the
    pixel was, blended with that colour at weight `weight` when the sample
    lies inside the pixel. The history is kept in 16-bit floats. The HUD
    (drawn unjittered over the scene) is composited over the result from the
    game's picture and the scene without it, and rows are flipped into the
    window (NVN's lower-left origin)."""
    run = parse_accumulate(sys.stdin.read())
    rs, os_, weight = run["rs"], run["os"], run["weight"]
    stored = [unorm8(c) / np.float32(255) for c in run["colours"]]
    stored_bg = unorm8(run["background"]) / np.float32(255)
    hud = run["hud"]
    hud_rgb = unorm8(np.array(hud[4:7], dtype=np.float32)) / np.float32(255)
    ow, oh = os_
    grid_x = np.arange(ow, dtype=np.float32)[None, :].repeat(oh, 0)
    grid_y = np.arange(oh, dtype=np.float32)[:, None].repeat(ow, 1)
    history, prev = None, None
    depths = [q[4] for q in run["quads"]] + [-50.0]   # the background lies on the far plane
    for n, (x, y, singular) in enumerate(run["frames"]):
        jitter = halton_jitter(n, run["phases"])
        c = camera_f32(run["p"], x, y, singular)
        rects = [window_rect(c, q, rs, jitter) for q in run["quads"]]
        scene, depth = rasterise(rects, stored, rs, stored_bg)
        scene = scene.astype(np.float32)
        reset = prev is None or np.hypot(x - prev[0], y - prev[1]) > 8.0
        mv = np.zeros((rs[1], rs[0], 2), dtype=np.float32)
        c64 = c.astype(np.float64)
        exact = [window_rect_exact(c, q, os_) for q in run["quads"]]
        shifts = np.zeros((len(depths), 2))
        if not reset and abs(np.linalg.det(c64)) > 1e-30:
            m = (prev[2].astype(np.float64) @ np.linalg.inv(c64)).astype(np.float32).astype(np.float64)
            mv = motion_of(m, depth, jitter, rs)
            pp = run["p"].astype(np.float64)
            shifts = np.array([[(x - prev[0]) * pp[0, 0] / -z * os_[0] / 2,
                                (y - prev[1]) * pp[1, 1] / -z * os_[1] / 2] for z in depths])
        steady = np.ones((oh, ow), dtype=bool) if reset else steady_of(steady, exact, prev_exact, shifts, os_)
        prev_exact = exact
        sx, in_x = samples_of(ow, rs[0], jitter[0])
        sy, in_y = samples_of(oh, rs[1], jitter[1])
        current = scene[np.ix_(sy, sx)]
        if reset:
            out = current
        else:
            smv = mv[np.ix_(sy, sx)]
            reprojected = bilinear(history, grid_x + smv[..., 0] * np.float32(ow), grid_y + smv[..., 1] * np.float32(oh))
            blended = reprojected * (1 - weight) + current * weight
            out = np.where((in_y[:, None] & in_x[None, :])[..., None], blended, reprojected)
        history = out.astype(np.float16).astype(np.float32)
        prev = (x, y, c)
        if n not in run["shots"]:
            continue
        up = unorm8(history) / np.float32(255)
        hud_rect = window_rect(np.eye(4, dtype=np.float32), hud[:4] + [0.0], rs, (np.float32(0), np.float32(0)))
        final, _ = rasterise([hud_rect], [hud_rgb], rs, scene)
        window = unorm8(hud_composite(up, final.astype(np.float32), scene, rs, os_))
        window[::-1].tofile("%s/window_%d.rgb" % (sys.argv[2], n))
        supersampled = covered_area(exact, stored, os_, stored_bg)
        unorm8(supersampled)[::-1].tofile("%s/scene_%d.rgb" % (sys.argv[2], n))
        steady[::-1].astype(np.uint8).tofile("%s/steady_%d.u8" % (sys.argv[2], n))

if __name__ == "__main__":
    {"reprojection": reprojection, "prep": prep, "scene": scene, "accumulate": accumulate}[sys.argv[1]]()
