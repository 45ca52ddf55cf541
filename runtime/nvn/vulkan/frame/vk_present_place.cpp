/* Where a presented image goes in the window, and how often a frame is
 * presented for V-Sync: the decisions of the frame presentation, kept free
 * of state so that they can be checked on their own. */
#include <cmath>

#include "runtime/nvn/vulkan/frame/vk_present.h"

extern "C" {

// Fits the texture's aspect inside placement and centres the result. It returns 0 with out equal
// to placement when either texture side or placement side is zero or negative, or when the two
// aspects differ by at most 2%. Otherwise it returns 1. Example: a 640x480 texture in 1920x1080
// gives ta 1.333 and w = min(1920, 1440) = 1440, h = 1080, x = 240.
int vk_placement_fit(vk_rect placement, uint32_t tex_w, uint32_t tex_h, vk_rect *out)
{
    *out = placement;
    if (tex_w == 0 || tex_h == 0 || placement.w <= 0 || placement.h <= 0) return 0;
    const double ta = (double)tex_w / (double)tex_h;
    const double pa = (double)placement.w / (double)placement.h;
    if (std::fabs(ta / pa - 1.0) <= 0.02) return 0;
    const double w = std::fmin((double)placement.w, ta * placement.h);
    const double h = w / ta;
    out->x = (float)(placement.x + (placement.w - w) * 0.5);
    out->y = (float)(placement.y + (placement.h - h) * 0.5);
    out->w = (float)w;
    out->h = (float)h;
    return 1;
}

int vk_aspect_probe(int setting_original, double width, double height, int no_scale)
{
    // Example: 2560x1080 gives r ≈ 2.37, inside the range and far from 16:9, so the result is 1.
    // 1920x1080 gives 0.
    if (setting_original || no_scale || height <= 0) return 0;
    const double r = width / height;
    return r >= 1.3283333 && r <= 3.5605556 && std::fabs(r / (16.0 / 9.0) - 1.0) > 0.005 ? 1 : 0;
}

// The largest rectangle of the given aspect, centred in width x height with the origin at 0,0.
// Example: 1920x1080 at aspect 4/3 gives {240, 0, 1440, 1080}.
vk_rect vk_place_at_aspect(double width, double height, double aspect)
{
    const double w = std::fmin(width, aspect * height);
    const double h = w / aspect;
    return vk_rect{(float)((width - w) * 0.5), (float)((height - h) * 0.5), (float)w, (float)h};
}

int vk_vsync_repeat_count(double hz, int fps)
{
    if (hz <= 0 || fps <= 0) return 0;
    // q is the number of display refreshes per frame. Example: 120 Hz at 60 fps gives 2. 144 Hz at
    // 60 fps gives q = 2.4, n = 2, and 0.4 > 0.02, so the result is 0. 59.94 Hz at 30 fps gives q
    // ≈ 1.998, which is within 1%, so the result is 2.
    const double q = hz / fps;
    const int n = (int)std::lround(q);
    if (n < 2 || n > 8 || std::fabs(q - n) > n * 0.01) return 0;
    return n;
}

int vk_vsync_repeat_fits(uint64_t since_ref_ns, double hz, int fps)
{
    if (hz <= 0 || fps <= 0) return 0;
    // Says whether one more refresh period after since_ref_ns still ends within the frame period
    // plus 0.25 ms. Example: at 120 Hz and 60 fps this holds while since_ref_ns ≤ 8.58 ms.
    return (double)since_ref_ns + 1e9 / hz <= 1e9 / fps + 250000.0 ? 1 : 0;
}

float vk_scene_aspect_next(double factor, int probe, int scene)
{
    // 0.0f is the result when there is no scene aspect to apply.
    if (factor == 1.0 || !probe || !scene) return 0.0f;
    return (float)(factor * (16.0 / 9.0));
}

void vk_present_output_size(float place_w, float place_h, const float crop[4], uint32_t *u, uint32_t *s)
{
    // The crop extent divides the placed size, so a 1280-wide placement with crop width 0.5 gives
    // 2560. A crop of 0 or less leaves the size as placed. The rounded side is clamped to 16384,
    // and 0 or NaN gives 0.
    auto side = [](double place, double crop) {
        double v = crop > 0 ? place / crop : place;
        v = std::round(v);
        if (!(v > 0)) return 0u;
        return v > 16384.0 ? 16384u : (uint32_t)v;
    };
    *u = side(place_w, crop[2]);
    *s = side(place_h, crop[3]);
}

}  // extern "C"
