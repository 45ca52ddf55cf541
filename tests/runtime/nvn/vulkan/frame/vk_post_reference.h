/*
 * Builds 8-bit RGBA test pictures, recomputes in double precision what the edge-adaptive upscale
 * (easu_pixel) and the sharpening (rcas_pixel) produce for one output pixel, and counts mismatches
 * with compare. picture::at clamps coordinates to the border and scales bytes to [0,1], so both
 * filters can read taps past an edge without checks. easu_pixel reads a smaller source at a scaled
 * position, and rcas_pixel reads a picture already at output size. A caller therefore stores the
 * EASU result back as bytes in a picture and sharpens that. compare accepts any callable that
 * writes three doubles in [0,1].
 */
#pragma once
// References in double precision for the post passes: test pictures, the
// edge-adaptive upscale and the sharpening of one pixel from their formulas,
// and a comparison within 2/255.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace post_ref {

// Texels are 8-bit RGBA, stored row by row in the order make_picture fills them.
struct picture {
    int w = 0, h = 0;
    std::vector<uint8_t> rgba;
    double at(int x, int y, int c) const
    {
        // Clamping repeats the border texel, the same result a clamp-to-edge sampler gives.
        x = std::clamp(x, 0, w - 1);
        y = std::clamp(y, 0, h - 1);
        return rgba[((size_t)y * w + x) * 4 + c] / 255.0;
    }
};

// A w x h picture of opaque texels that texel(x, y, rgb) fills in.
template <class F>
picture make_picture(int w, int h, F texel)
{
    picture p;
    p.w = w;
    p.h = h;
    p.rgba.resize((size_t)w * h * 4);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            uint8_t *q = &p.rgba[((size_t)y * w + x) * 4];
            texel(x, y, q);
            // Alpha is forced opaque after the callback, so callbacks write only the three colour
            // bytes.
            q[3] = 255;
        }
    return p;
}

// Hard edges (a disc and a steep diagonal), a two-way gradient and a
// one-pixel checker, side by side.
inline picture test_picture(int w, int h)
{
    return make_picture(w, h, [&](int x, int y, uint8_t *q) {
        // Integer division splits the width: for w = 960, x 0..319 is third 0, 320..639 third 1,
        // and 640..959 third 2.
        const int third = x * 3 / w;
        if (third == 0) {
            // Red ramps across the first third: with w = 960, x = 160 gives 255*160/320 = 127.
            q[0] = (uint8_t)(255 * x / (w / 3));
            q[1] = (uint8_t)(255 * y / h);
            q[2] = 96;
        } else if (third == 1) {
            const uint8_t v = ((x + y) & 1) ? 230 : 20;
            q[0] = q[1] = q[2] = v;
        } else {
            // The disc is centred at (5w/6, h/2) with radius h/4, which for 960x540 is (800, 270)
            // and radius 135.
            const double dx = x - w * 5.0 / 6.0, dy = y - h / 2.0;
            const bool disc = dx * dx + dy * dy < (h / 4.0) * (h / 4.0);
            const bool below = y > 2 * (x - 2 * w / 3);
            q[0] = disc ? 250 : 10;
            q[1] = below ? 200 : 40;
            // Blue is 180 where exactly one of disc and below holds, which adds a third edge.
            q[2] = disc != below ? 180 : 60;
        }
    });
}

inline double luma(const double *c) { return c[1] + 0.5 * (c[0] + c[2]); }

// The edge-adaptive upscale of one output pixel.
inline void easu_pixel(const picture &src, int ox, int oy, double sx, double sy, double out[3])
{
    // Maps the output pixel's centre into source texel-centre coordinates, (ox + 0.5)*sx - 0.5. At
    // sx = 0.5 and ox = 3 this gives 1.25, so f is texel 1 and ppx = 0.25.
    const double px = ox * sx + (0.5 * sx - 0.5), py = oy * sy + (0.5 * sy - 0.5);
    const double fx = std::floor(px), fy = std::floor(py);
    const double ppx = px - fx, ppy = py - fy;
    const int x0 = (int)fx, y0 = (int)fy;
    // b c / e f g h / i j k l / n o, by offset from f.
    static const int offs[12][2] = {{0, -1}, {1, -1}, {-1, 0}, {0, 0}, {1, 0}, {2, 0},
                                    {-1, 1}, {0, 1}, {1, 1}, {2, 1}, {0, 2}, {1, 2}};
    enum { B, C, E, F, G, H, I, J, K, L, N, O };
    double t[12][3], l[12];
    for (int i = 0; i < 12; i++) {
        for (int c = 0; c < 3; c++) t[i][c] = src.at(x0 + offs[i][0], y0 + offs[i][1], c);
        l[i] = luma(t[i]);
    }
    double dirx = 0, diry = 0, len = 0;
    // For one of the four inner texels (c), lx compares the central difference d - b with the
    // larger one-sided step. On a straight ramp the ratio is 2 and is clamped to 1. At an isolated
    // peak with b = d it is 0. The weight w is that texel's bilinear share.
    auto estimate = [&](double w, int a, int b, int c, int d, int e) {
        const double dx = l[d] - l[b], dy = l[e] - l[a];
        const double lx = std::clamp(std::fabs(dx) / std::max(std::max(std::fabs(l[d] - l[c]), std::fabs(l[c] - l[b])), 1.0 / 65536), 0.0, 1.0);
        const double ly = std::clamp(std::fabs(dy) / std::max(std::max(std::fabs(l[e] - l[c]), std::fabs(l[c] - l[a])), 1.0 / 65536), 0.0, 1.0);
        dirx += dx * w;
        diry += dy * w;
        len += (lx * lx + ly * ly) * w;
    };
    estimate((1 - ppx) * (1 - ppy), B, E, F, G, J);
    estimate(ppx * (1 - ppy), C, F, G, H, K);
    estimate((1 - ppx) * ppy, F, I, J, K, N);
    estimate(ppx * ppy, G, J, K, L, O);
    const double dir2 = dirx * dirx + diry * diry;
    // When the summed gradient almost vanishes, the kernel falls back to the horizontal direction.
    if (dir2 < 1.0 / 32768) {
        dirx = 1;
        diry = 0;
    } else {
        dirx /= std::sqrt(dir2);
        diry /= std::sqrt(dir2);
    }
    // The summed lx² + ly² can reach 2, so halving puts len in [0,1] before it is squared.
    len *= 0.5;
    len *= len;
    // After normalising, the numerator is 1, so stretch runs from 1 on an axis to √2 on a
    // diagonal.
    const double stretch = (dirx * dirx + diry * diry) / std::max(std::fabs(dirx), std::fabs(diry));
    const double lenx = 1 + (stretch - 1) * len, leny = 1 - 0.5 * len;
    // The kernel's negative lobe shrinks from 0.5 to 0.21 as edges strengthen, and clip caps the
    // squared distance at 1/lobe.
    const double lobe = 0.5 - 0.29 * len, clip = 1 / lobe;
    double sum[3] = {0, 0, 0}, wsum = 0;
    for (int i = 0; i < 12; i++) {
        const double ox2 = offs[i][0] - ppx, oy2 = offs[i][1] - ppy;
        const double vx = (ox2 * dirx + oy2 * diry) * lenx, vy = (-ox2 * diry + oy2 * dirx) * leny;
        const double d2 = std::min(vx * vx + vy * vy, clip);
        const double wb = 0.4 * d2 - 1, wa = lobe * d2 - 1;
        // At distance 0 both factors are 1, so the weight is 1. The base factor crosses zero at d2
        // = 1, where wb = -0.6.
        const double w = (1.5625 * wb * wb - 0.5625) * (wa * wa);
        for (int c = 0; c < 3; c++) sum[c] += t[i][c] * w;
        wsum += w;
    }
    // Clamping to the four nearest texels removes ringing: no channel can leave the range of F, G,
    // J and K.
    for (int c = 0; c < 3; c++) {
        const double lo = std::min(std::min(t[F][c], t[G][c]), std::min(t[J][c], t[K][c]));
        const double hi = std::max(std::max(t[F][c], t[G][c]), std::max(t[J][c], t[K][c]));
        out[c] = std::clamp(sum[c] / wsum, lo, hi);
    }
}

// The sharpening of one pixel with amount a.
inline void rcas_pixel(const picture &src, int x, int y, double amount, double out[3])
{
    // Taps are up, left, centre, right and down, indices 0 through 4.
    static const int offs[5][2] = {{0, -1}, {-1, 0}, {0, 0}, {1, 0}, {0, 1}};  // b d e f h
    double t[5][3], l[5];
    for (int i = 0; i < 5; i++) {
        for (int c = 0; c < 3; c++) t[i][c] = src.at(x + offs[i][0], y + offs[i][1], c);
        l[i] = luma(t[i]);
    }
    const double range = *std::max_element(l, l + 5) - *std::min_element(l, l + 5);
    // nz halves the sharpening on noise. Neighbours at luma 0 around a centre at 1 give range 1
    // and ratio 1, so nz = 0.5.
    const double nz =
        1 - 0.5 * std::clamp(std::fabs(0.25 * (l[0] + l[1] + l[3] + l[4]) - l[2]) / std::max(range, 1.0 / 65536), 0.0, 1.0);
    double lobe = -1e30;
    for (int c = 0; c < 3; c++) {
        const double mn4 = std::min(std::min(t[0][c], t[1][c]), std::min(t[3][c], t[4][c]));
        const double mx4 = std::max(std::max(t[0][c], t[1][c]), std::max(t[3][c], t[4][c]));
        // hit_min and hit_max bound how negative the lobe may go before a channel would fall below
        // 0 or rise above 1. Taking the max keeps the weakest bound across channels.
        const double hit_min = std::min(mn4, t[2][c]) / std::max(4 * mx4, 1.0 / 65536);
        const double hit_max = (1 - std::max(mx4, t[2][c])) / std::min(4 * mn4 - 4, -1.0 / 65536);
        lobe = std::max(lobe, std::max(-hit_min, hit_max));
    }
    // The lobe is limited to [-0.1875, 0] and then scaled. At full strength the divisor 4*lobe + 1
    // is 0.25, so the weights still sum to 1 and a flat cross returns its own value.
    lobe = std::max(-(0.25 - 1.0 / 16), std::min(lobe, 0.0)) * amount * nz;
    for (int c = 0; c < 3; c++)
        out[c] = (lobe * (t[0][c] + t[1][c] + t[3][c] + t[4][c]) + t[2][c]) / (4 * lobe + 1);
}

// Pixels whose colour differs from the reference by more than 2/255 in a
// channel, and whose alpha is not 255.
template <class F>
void compare(const std::vector<uint8_t> &got, int w, int h, F reference, size_t *off, size_t *bad_alpha)
{
    *off = *bad_alpha = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const uint8_t *g = &got[((size_t)y * w + x) * 4];
            double want[3];
            reference(x, y, want);
            bool bad = false;
            // A pixel counts once, however many of its channels exceed 2/255.
            for (int c = 0; c < 3; c++) bad |= std::fabs(g[c] - want[c] * 255.0) > 2.0;
            *off += bad;
            *bad_alpha += g[3] != 255;
        }
}

}  // namespace post_ref
