/*
 * Rasterises distance-based shapes onto the 256 x 256 coverage canvas. Each shape is a coverage
 * function of a texel centre, and fill evaluates it at every texel and keeps the maximum. Segments
 * and rectangles reduce to capsules, which measure distance to the nearest segment, and rings to
 * distance from a circle. The added 0.5 gives each edge about one texel of soft ramp.
 */
#include "runtime/game/texpatch_canvas.h"

#include <cmath>

#include "runtime/game/texpatch_internal.h"

namespace {

constexpr int k_size = TEXPATCH_CANVAS_SIZE;

float clamp01(float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }

float segment_distance(float px, float py, const float *s)
{
    const float dx = s[2] - s[0], dy = s[3] - s[1];
    // The tiny epsilon keeps a zero-length segment from dividing by zero: t becomes 0, so the
    // distance is measured to the point.
    float t = ((px - s[0]) * dx + (py - s[1]) * dy) / (dx * dx + dy * dy + 0.000001f);
    t = t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
    const float ex = px - (s[0] + t * dx), ey = py - (s[1] + t * dy);
    return std::sqrt(ex * ex + ey * ey);
}

float nearest(float px, float py, const float *seg, int count)
{
    float d = 1e9f;
    for (int i = 0; i < count; i++) {
        const float e = segment_distance(px, py, seg + 4 * i);
        if (e < d) d = e;
    }
    return d;
}

/* Visits every texel centre row by row and keeps the larger coverage. */
template <class F>
void fill(float *canvas, F coverage)
{
    for (int y = 0; y < k_size; y++) {
        float *row = canvas + y * k_size;
        const float py = (float)y + 0.5f;
        for (int x = 0; x < k_size; x++) {
            const float c = coverage((float)x + 0.5f, py);
            if (c > row[x]) row[x] = c;
        }
    }
}

}  // namespace

void texpatch_draw_capsules(float *canvas, const float *seg, int count, float radius)
{
    if (count < 1) return;
    // Only the first four segments are drawn.
    if (count > 4) count = 4;
    // Example: with radius 2, a texel centre 2 away gets 0.5 and one 1.5 away is fully covered.
    fill(canvas, [&](float px, float py) { return clamp01(radius - nearest(px, py, seg, count) + 0.5f); });
}

void texpatch_draw_disc_ring(float *canvas, float radius, float half_width)
{
    fill(canvas, [&](float px, float py) {
        const float d = std::sqrt((px - 128.0f) * (px - 128.0f) + (py - 128.0f) * (py - 128.0f));
        return clamp01(half_width - std::fabs(d - radius) + 0.5f);
    });
}

extern "C" {

void texpatch_draw_segments(float *canvas, const float *seg, int count, float half_width)
{
    texpatch_draw_capsules(canvas, seg, count, half_width);
}

// w is the full line width, so it is halved for the disc ring.
void texpatch_draw_ring(float *canvas, float r, float w) { texpatch_draw_disc_ring(canvas, r, w / 2.0f); }

void texpatch_draw_rect(float *canvas, float x0, float y0, float x1, float y1, float w)
{
    // Four edges, each x0, y0, x1, y1, go round the rectangle; the capsule ends make the outer
    // corners round.
    const float edges[16] = {x0, y0, x1, y0, x1, y0, x1, y1, x1, y1, x0, y1, x0, y1, x0, y0};
    texpatch_draw_capsules(canvas, edges, 4, w / 2.0f);
}

}  // extern "C"
