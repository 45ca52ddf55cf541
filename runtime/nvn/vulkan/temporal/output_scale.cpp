/* Output scale and the dynamic-resolution controller. The state is the
 * presenting thread's, except the base size, which the game thread sets
 * when it initialises its first window. */
#include "runtime/nvn/vulkan/temporal/output_scale.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "runtime/core/settings.h"
#include "runtime/game/frame_pacing.h"
#include "runtime/nvn/vulkan/temporal/output_scale_internal.h"

namespace {

// An aspect factor within 0.5% of 1 is treated as plain 16:9.
constexpr double k_wide_tolerance = 0.005;
// Largest render dimension in pixels.
constexpr double k_limit = 16384.0;
// Timings accumulate until they add up to 500 ms of frame time before any decision.
constexpr double k_window_ms = 500.0;
// A frame gap longer than this discards the windows accumulated so far.
constexpr double k_gap_ms = 250.0;
// Factor changes come in steps of 0.05, and the factor is rounded to a multiple of it.
constexpr double k_step = 0.05;
constexpr double k_hold_s = 1.5;
// Time between increases when no GPU timing is known; it doubles after oscillation, up to 60 s.
constexpr double k_settle_start_s = 5.0, k_settle_max_s = 60.0;

struct dynamic_state {
    double factor = 1.0;
    // Start at -1 so the first call sees a change and resets the controller.
    double target = -1.0, floor = -1.0;
    int32_t fps = -1;
    double last_call = 0.0;
    double frame_sum = 0.0, gpu_sum = 0.0;
    int32_t frame_count = 0, gpu_count = 0;
    int32_t good_windows = 0;
    double hold_until = 0.0, next_up = 0.0;
    double settle = k_settle_start_s;
    // Far in the past, so the first slowdown is never within 3 s of an increase.
    double last_up = -100.0;

    void clear_windows()
    {
        frame_sum = gpu_sum = 0.0;
        frame_count = gpu_count = 0;
        good_windows = 0;
    }
};

struct scale_state {
    std::atomic<int32_t> base_w{1920}, base_h{1080};
    double env_scale = -1.0, env_wide = -1.0;  // -1 until read
    int balanced_grid = -1;                    // -1 until read
    dynamic_state dyn;
    bool have_last = false;
    output_scale_result last{};
};

scale_state g_scale;

// A decimal number from the environment; 0 when absent, unreadable or not finite.
double env_number(const char *name)
{
    const char *text = std::getenv(name);
    if (!text) return 0.0;
    const double v = std::strtod(text, nullptr);
    return std::isfinite(v) ? v : 0.0;
}

bool grid_on()
{
    if (g_scale.balanced_grid < 0) {
        const char *text = std::getenv("TAVO_BALANCED_GRID");
        // Any value except one starting with '0' turns the grid on, and so does an absent
        // variable.
        g_scale.balanced_grid = text && text[0] == '0' ? 0 : 1;
    }
    return g_scale.balanced_grid == 1;
}

double quality_divisor(uint32_t quality)
{
    // For quality 3 the divisor is 2.0, so a fit of 2.0 renders at 1.0; codes from 5 up use 1.5.
    static const double divisors[] = {1.0, 1.5, 1.7, 2.0, 3.0};
    return quality < 5 ? divisors[quality] : 1.5;
}

bool temporal_upscaler(uint32_t id)
{
    return id == SETTINGS_UPSCALER_FSR3 || id == SETTINGS_UPSCALER_DLSS || id == SETTINGS_UPSCALER_FSR4_LITE;
}

// Codes 1 to 13 have a meaning; every other code acts as "match".
bool resolution_is_match(uint32_t code) { return code == SETTINGS_RES_MATCH || code > SETTINGS_RES_1_5; }

// The controller's answer for this frame: the dynamic factor after this
// frame's timing was counted (steps a to e of one call).
void dynamic_step(double target, double base_h, double now, double gpu_ms)
{
    dynamic_state &d = g_scale.dyn;
    // With a minimum height of 540, base height 1080 and target 1.0 the floor is 0.5, which is
    // also the value used when no minimum is set.
    const double floor_v =
        g_settings.dynamic_min_height > 0 ? std::fmin((double)g_settings.dynamic_min_height / (base_h * target), 1.0)
                                          : 0.5;
    const int32_t fps_setting = (int32_t)g_settings.fps;
    double previous;
    // A change of target, floor or fps restarts the controller at full factor.
    if (target != d.target || floor_v != d.floor || fps_setting != d.fps) {
        d.factor = 1.0;
        d.clear_windows();
        d.hold_until = 0.0;
        d.settle = k_settle_start_s;
        d.target = target;
        d.floor = floor_v;
        d.fps = fps_setting;
        previous = 0.0;
    } else {
        previous = d.last_call;
    }
    d.last_call = now;
    // Milliseconds since the previous call; the first call after a restart assumes 16.7.
    const double dt = previous > 0.0 ? (now - previous) * 1000.0 : 16.7;
    // GPU times below -1.5 or a gap over 250 ms discard the windows; values from -1.5 up to 0
    // count frame time without GPU time.
    if (gpu_ms < -1.5 || dt > k_gap_ms) {
        d.clear_windows();
        return;
    }
    d.frame_sum += dt;
    d.frame_count++;
    if (gpu_ms >= 0.0) {
        d.gpu_sum += gpu_ms;
        d.gpu_count++;
    }
    // At 16.7 ms per frame a decision comes after 30 frames (501 ms).
    if (d.frame_sum < k_window_ms) return;
    const double gpu = d.gpu_count ? d.gpu_sum / d.gpu_count : -1.0;
    const double frame = d.frame_sum / d.frame_count;
    d.frame_sum = d.gpu_sum = 0.0;
    d.frame_count = d.gpu_count = 0;
    // A window that ends inside the hold after a change is consumed without a decision.
    if (now < d.hold_until) return;

    const int32_t present_fps = tavo_present_fps();
    const double budget = 1000.0 / (present_fps > 0 ? present_fps : 60);
    const double measured = gpu >= 0.0 ? gpu : frame;
    const double old = d.factor;
    // At 60 fps the budget is 16.67 ms: too slow means GPU time above 14.5 ms, or frame time above
    // 17.4 ms when no GPU time is known.
    const bool too_slow = gpu >= 0.0 ? gpu > 0.87 * budget : frame > 1.044 * budget;
    if (too_slow) {
        // A double step when the measure exceeds 132% of the budget (22 ms at 60 fps).
        const double step = measured > 1.32 * budget ? 2 * k_step : k_step;
        d.factor = std::fmax(d.factor - step, floor_v);
        d.good_windows = 0;
        // A drop within 3 s of an increase doubles the settle time.
        if (now - d.last_up < 3.0) d.settle = std::fmin(d.settle * 2.0, k_settle_max_s);
    } else if (d.factor < 1.0) {
        // With GPU time, an increase needs GPU time under 10.5 ms at 60 fps on a fourth good
        // window in a row; without it, it needs next_up reached and, with settle at 5 s, ten good
        // windows.
        const int32_t k = d.good_windows++;
        const bool up = gpu >= 0.0 ? gpu < 0.63 * budget && k >= 3
                                   : now >= d.next_up && k + 1 >= 2 * (int32_t)d.settle;
        if (up) {
            d.factor = std::fmin(d.factor + k_step, 1.0);
            d.good_windows = 0;
            d.last_up = now;
            d.next_up = now + d.settle;
        }
    }
    // Rounding removes drift from repeated additions of 0.05, then the floor applies again.
    d.factor = std::fmax(std::round(d.factor / k_step) * k_step, floor_v);
    if (d.factor != old) {
        d.hold_until = now + k_hold_s;
        std::fprintf(stderr, "[dynres] %.2f -> %.2f (frame %.1f ms, gpu %.1f ms)\n", old, d.factor, frame, gpu);
    }
}

}  // namespace

extern "C" {

output_scale_result *output_scale(double window_w, double window_h, int wide, double now, double gpu_ms,
                                  output_scale_result *out)
{
    double bw = g_scale.base_w.load(std::memory_order_relaxed), bh = g_scale.base_h.load(std::memory_order_relaxed);
    // A minimised window (a zero dimension) would give an infinite aspect
    // factor and a NaN scale: nothing changes until it has a size again.
    if (!(window_w > 0.0 && window_h > 0.0 && std::isfinite(window_w) && std::isfinite(window_h))) {
        // With no earlier result, a window without a size gets an identity scale over the base
        // size.
        if (!g_scale.have_last) {
            g_scale.last = output_scale_result{1.0, 1.0, 1.0, 0.0, 0.0, bw, bh};
            g_scale.have_last = true;
        }
        *out = g_scale.last;
        return out;
    }
    const double W = window_w, H = window_h;
    const double fit_h = H / bh;
    // The largest uniform factor that fits the base in the window; a 2560x1600 window over
    // 1920x1080 gives min(1.333, 1.481) = 1.333.
    const double fit = std::isnan(W / bw) ? fit_h : std::fmin(W / bw, fit_h);

    // Read on the first call and cached; an absent variable reads as 0.
    if (g_scale.env_scale < 0.0) g_scale.env_scale = env_number("TOLVENAR_SCALE");
    if (g_scale.env_wide < 0.0) g_scale.env_wide = env_number("TOLVENAR_WIDE_TEST");
    const double env_scale = g_scale.env_scale, env_wide = g_scale.env_wide;

    // Window aspect relative to 16:9; a 2560x1080 window gives 2.370 / 1.778 = 1.333.
    double a = env_wide > 0.0 ? env_wide : (W / H) / 1.7777777777777777;
    const bool wide_applies = wide && std::fabs(a - 1.0) > k_wide_tolerance;
    if (!wide_applies) a = 1.0;

    const uint32_t res = g_settings.resolution;
    const bool dynamic = res == SETTINGS_RES_DYNAMIC;
    // Any fixed resolution resets the controller, so switching back to dynamic starts at full
    // factor.
    if (!dynamic) {
        g_scale.dyn.factor = 1.0;
        g_scale.dyn.last_call = 0.0;
        g_scale.dyn.clear_windows();
    }
    // A wide window stretches the width by `a`, so only the height has to fit.
    const double f = wide_applies ? fit_h : fit;
    double s;
    if (env_scale > 0.0) {
        s = env_scale;
    } else if (dynamic) {
        s = f;
        if (g_settings.dynamic_max_height > 0) s = std::fmin(s, g_settings.dynamic_max_height / bh);
        dynamic_step(s, bh, now, gpu_ms);
        bw = g_scale.base_w.load(std::memory_order_relaxed);
        bh = g_scale.base_h.load(std::memory_order_relaxed);
        s *= g_scale.dyn.factor;
    } else if (res == SETTINGS_RES_1_5) {
        s = 1.5;
    } else if (res >= 1 && res <= 8) {
        s = res;
    } else if (res == SETTINGS_RES_75) {
        s = 0.75 * f;
    } else if (res == SETTINGS_RES_25) {
        s = 0.25 * f;
    } else if (res == SETTINGS_RES_50) {
        s = 0.5 * f;
    } else {
        s = temporal_upscaler(g_settings.upscaler) ? f / quality_divisor(g_settings.upscale_quality) : f;
    }

    // Neither render dimension may exceed the limit.
    const double sp = std::fmax(s, 0.1);
    // With base width 1920, a = 1 and sp = 10 the width would be 19200 pixels, so t = 16384 /
    // 19200 = 0.853 shrinks both axes alike.
    const double t = std::fmin(k_limit / (bw * a * sp), k_limit / (bh * sp));
    double sx = a * sp * std::fmin(t, 1.0), sy = sp * std::fmin(t, 1.0);

    // Temporal upscalers at "balanced" work best on render sizes that are
    // multiples of 8.
    if (grid_on() && resolution_is_match(res) && !(env_scale > 0.0) && g_settings.upscale_quality == 2 &&
        temporal_upscaler(g_settings.upscaler)) {
        // Snaps to multiples of 8 pixels, at least 8: a base height of 1080 at 0.7 gives 756,
        // rounded to 760, so sy becomes 0.7037.
        sx = std::fmax(std::round(bw * sx / 8.0) * 8.0, 8.0) / bw;
        sy = std::fmax(std::round(bh * sy / 8.0) * 8.0, 8.0) / bh;
    }

    double tw, th;
    // The target rectangle: the test aspect fitted into the window, the whole window when wide
    // applies, or the base size scaled by fit.
    if (env_wide > 0.0) {
        const double c = std::fmin(W / (bw * env_wide), H / bh);
        tw = bw * env_wide * c;
        th = bh * c;
    } else if (wide_applies) {
        tw = W;
        th = H;
    } else {
        tw = fit * bw;
        th = fit * bh;
    }
    *out = output_scale_result{sx, sy, a, (W - tw) / 2.0, (H - th) / 2.0, tw, th};
    // Kept for calls made while the window has no size.
    g_scale.last = *out;
    g_scale.have_last = true;
    return out;
}

void output_scale_set_base(int32_t width, int32_t height)
{
    // Non-positive sizes are ignored, and an unchanged size is not logged again.
    if (width < 1 || height < 1) return;
    if (width == g_scale.base_w.load() && height == g_scale.base_h.load()) return;
    g_scale.base_w.store(width);
    g_scale.base_h.store(height);
    std::fprintf(stderr, "[scale] the game renders for %dx%d\n", width, height);
}

void output_scale_base(int32_t *width, int32_t *height)
{
    if (width) *width = g_scale.base_w.load();
    if (height) *height = g_scale.base_h.load();
}

double output_scale_dynamic_factor(void) { return g_scale.dyn.factor; }

// Restores the defaults; the environment values and the grid setting are read again on the next
// call.
void output_scale_reset(void)
{
    g_scale.base_w.store(1920);
    g_scale.base_h.store(1080);
    g_scale.env_scale = g_scale.env_wide = -1.0;
    g_scale.balanced_grid = -1;
    g_scale.dyn = dynamic_state{};
    g_scale.have_last = false;
    g_scale.last = output_scale_result{};
}

}  // extern "C"
