#pragma once
// What the menu's picture should hold, computed from its style table and
// placement rules: ImGui's 8-bit colours, a window background of a given
// alpha over what lies under it, and points of an output that only one
// background reaches (with the 16-pixel font the menu takes for outputs of
// up to 785 lines).
#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace menuref {

struct colour {
    float r, g, b;
};
struct rgb {
    int r, g, b;
};

// The style table's backgrounds.
constexpr colour kWindowBg{0.035f, 0.05f, 0.07f};
constexpr colour kChildBg{0.06f, 0.08f, 0.105f};
constexpr colour kTitleBgActive{0.13f, 0.08f, 0.11f};
constexpr float kOptionsAlpha = 0.92f;
constexpr float kOverlayAlpha = 0.65f;

// ImGui's float to byte.
inline int to8(float v) { return (int)(std::clamp(v, 0.0f, 1.0f) * 255.0f + 0.5f); }

// A background of that alpha blended over the pixel under it.
inline rgb over(colour c, float alpha, rgb under)
{
    const int a = to8(alpha);
    auto mix = [a](float f, int u) { return (int)std::lround((to8(f) * a + u * (255 - a)) / 255.0); };
    return {mix(c.r, under.r), mix(c.g, under.g), mix(c.b, under.b)};
}

inline bool near(rgb a, rgb b, int tol = 2)
{
    return std::abs(a.r - b.r) <= tol && std::abs(a.g - b.g) <= tol && std::abs(a.b - b.b) <= tol;
}

struct point {
    int x, y;
};

// The options window's rectangle in a w x h output.
struct rect {
    float x0, y0, x1, y1;
};
inline rect options_window(float w, float h)
{
    const float k = std::max(1.0f, h / 1080.0f);
    const float sw = std::min(940.0f * k, w - 24.0f), sh = std::min(720.0f * k, h - 24.0f);
    return {(w - sw) / 2, (h - sh) / 2, (w + sw) / 2, (h + sh) / 2};
}

// Points that only one background reaches, with the 16-pixel font and its
// unscaled paddings: the options window's left padding (22) near its bottom
// (where the demo's picture is bright), the body right
// of its labels (the body has no padding of its own: its border is 0), the
// right end of the title bar (30 high), and the overlay's top padding (18)
// away from its rounded corner.
inline point window_bg_point(float w, float h)
{
    const rect r = options_window(w, h);
    return {(int)r.x0 + 10, (int)r.y1 - 20};
}
inline point child_bg_point(float w, float h)
{
    const rect r = options_window(w, h);
    return {(int)r.x1 - 70, (int)((r.y0 + r.y1) / 2)};
}
inline point title_point(float w, float h)
{
    const rect r = options_window(w, h);
    return {(int)r.x1 - 60, (int)r.y0 + 15};
}
constexpr point kOverlayPoint{12 + 20, 12 + 5};

} // namespace menuref
