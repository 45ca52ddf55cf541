/* tmp_upscale: once per presented frame, the frame's checks, the history
 * (key, camera cuts, the reprojection M = C_prev x C^-1), the temporal
 * images and the prep pass, then the chosen upscaler into the output image
 * and frame generation's update. A frame that fails anything scales
 * spatially and forgets the previous camera, so the next good frame starts
 * with a reset. */
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "runtime/core/settings.h"
#include "runtime/nvn/nvn.h"
#include "runtime/nvn/vulkan/device/vk_frames.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/device/vkq.h"
#include "runtime/nvn/vulkan/temporal/vk_dlss.h"
#include "runtime/nvn/vulkan/temporal/vk_fsr3.h"
#include "runtime/nvn/vulkan/temporal/vk_fsr4.h"
#include "runtime/nvn/vulkan/temporal/vk_temporal_internal.h"
#include "runtime/nvn/vulkan/temporal/vk_temporal_plan.h"

namespace {

// The frame time given to the upscaler on the first measured call, when no earlier timestamp
// exists. Every later measurement is clamped into [1, 100] ms.
constexpr float kFirstFrameMs = 16.7f;
constexpr float kSharpness = 0.3f;
constexpr uint32_t kUltraQuality = 4;
// Caps the history-reset lines printed to stderr. The count only returns to zero through
// tmp_history_reset.
constexpr int kResetLines = 40;
// log_frame prints the first call and then every 60th after it (counts 0, 60, 120, ...).
constexpr uint64_t kLogEvery = 60;
constexpr double kRadToDeg = 57.29577951308232;

// State carried from one presented frame to the next. key holds the last frame's sizes and
// upscaler choice. prev is the camera remembered after the last upscale, and its valid flag
// decides whether the next frame may reproject. last_call_ns feeds frame_ms, and the two counters
// throttle logging.
struct history {
    tmp_history_key key{};
    tmp_camera prev{};
    int64_t last_call_ns = -1;
    uint64_t logged_calls = 0;
    int reset_lines = 0;
} g_hist;

int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Measures milliseconds since the previous call. Only upscaled frames call this, so frames that
// skipped upscaling are folded into the next gap. For example, calls 8.3 ms apart give 8.3, a 250
// ms stall gives 100, and the first call gives 16.7.
float frame_ms()
{
    const int64_t t = now_ns();
    float ms = g_hist.last_call_ns < 0 ? kFirstFrameMs : (float)((double)(t - g_hist.last_call_ns) / 1e6);
    g_hist.last_call_ns = t;
    return std::fmin(std::fmax(ms, 1.0f), 100.0f);
}

}  // namespace

// Starts from the reset case (zero matrix, m_valid 0, reset 1) and returns it unchanged when the
// key differs from the last call's, a reset was requested, or no valid previous camera is held.
// Clearing prev.valid there keeps later frames resetting until tmp_history_remember stores a
// camera again.
extern "C" void tmp_history_decide(const tmp_camera *camera, const tmp_history_key *keyp, tmp_frame *f)
{
    const tmp_history_key &key = *keyp;
    // The request is taken before the early return, so it is taken on every call, even when the
    // key alone already forces a reset.
    const bool requested = tmp_take_reset_request() != 0;
    std::memset(f->m, 0, sizeof f->m);
    f->m_valid = 0;
    f->reset = 1;
    // A byte comparison of the whole key, so a change in any size, the upscaler or the quality
    // counts. The new key is stored either way, so a change resets only the one frame that sees
    // it.
    const bool changed = std::memcmp(&key, &g_hist.key, sizeof key) != 0;
    g_hist.key = key;
    if (changed || requested || !g_hist.prev.valid) {
        g_hist.prev.valid = 0;
        return;
    }
    // The reprojection from the remembered view-projection to this frame's view-projection.
    // m_valid is whatever tmp_reprojection reports.
    f->m_valid = (uint8_t)tmp_reprojection(g_hist.prev.viewproj, camera->viewproj, f->m);
    double rotation = 0, moved = 0;
    const tmp_switches *sw = tmp_switches_get();
    // Even with a valid reprojection, a camera cut judged from the two cameras resets the history.
    // The rotation and movement it reports are used only for the log line.
    f->reset = (uint8_t)tmp_camera_cut(camera, &g_hist.prev, sw->old_reset, &rotation, &moved);
    // Printed only with logging on and the old_reset switch off, and for at most kResetLines
    // resets.
    if (f->reset && sw->log && !sw->old_reset && g_hist.reset_lines < kResetLines) {
        g_hist.reset_lines++;
        std::fprintf(stderr, "[tmp] history reset: rotation %.2f, camera moved %.1f\n", rotation, moved);
    }
}

namespace {

/* The jitter the upscalers get (the prep pass takes it as given). */
void signed_jitter(const float jitter[2], float out[2])
{
    // Bit value 2 negates x and bit value 1 negates y. For example, 3 flips both axes and 0 passes
    // the jitter through unchanged.
    const uint8_t sign = tmp_switches_get()->jit_sign;
    out[0] = (sign & 2) ? -jitter[0] : jitter[0];
    out[1] = (sign & 1) ? -jitter[1] : jitter[1];
}

// Builds the FSR4 dispatch from the temporal images: color, depth and motion at render size,
// output at output size. Returns 1 when fsr4_record succeeds and 0 otherwise.
int run_fsr4(const tmp_frame &f, uint32_t quality)
{
    const tmp_images &t = *f.images;
    DispatchDesc d{};
    d.command_buffer = f.cb;
    d.color_image = t.color.b.image;
    d.color_view = t.color.view;
    d.render_width = d.depth_width = d.motion_width = f.render_w;
    d.render_height = d.depth_height = d.motion_height = f.render_h;
    d.depth_image = t.depth.b.image;
    d.depth_view = t.depth.view;
    d.motion_image = t.motion.b.image;
    d.motion_view = t.motion.view;
    d.output_image = t.output.b.image;
    d.output_view = t.output.view;
    d.output_width = f.out_w;
    d.output_height = f.out_h;
    d.jitter_x = f.jitter[0];
    d.jitter_y = f.jitter[1];
    d.reset = f.reset;
    // Only quality level 4 selects model 1; every other level selects model 0.
    d.model = quality == kUltraQuality ? 1u : 0u;
    d.sharpness = kSharpness;
    d.reserved = 0;
    // The queue is drained before recording, as on the DLSS path; the FidelityFX path does not
    // drain here.
    vkq_drain();
    return fsr4_record(&d) ? 1 : 0;
}

/* The frame as the FidelityFX side reads it. */
tmp_ffx_frame ffx_frame(const tmp_frame &f)
{
    // Reads the images through tmp_images_get rather than f.images. When the frame has reactive
    // turned off, the reactive image is null. For the zeroed frame from not_upscaled, sizes,
    // jitter and frame time are zero and the camera is null.
    tmp_ffx_frame x{};
    x.cb = f.cb;
    tmp_images *t = tmp_images_get();
    x.color = &t->color.b;
    x.depth = &t->depth.b;
    x.motion = &t->motion.b;
    x.reactive = f.reactive ? &t->reactive.b : nullptr;
    x.output = &t->output.b;
    x.render_w = f.render_w;
    x.render_h = f.render_h;
    x.out_w = f.out_w;
    x.out_h = f.out_h;
    x.jitter[0] = f.jitter[0];
    x.jitter[1] = f.jitter[1];
    x.frame_ms = f.frame_ms;
    x.reset = f.reset;
    x.camera = f.camera;
    return x;
}

// Picks DLSS when it is chosen and its bridge reports it available, and FSR4 lite when that is
// chosen. Anything else, including DLSS chosen but unavailable, goes to FSR3 through FidelityFX.
// Returns nonzero on success.
int run_upscaler(const tmp_frame &f)
{
    const uint32_t id = g_settings.upscaler;
    const tmp_bridges *b = tmp_bridges_get();
    if (id == SETTINGS_UPSCALER_DLSS && b->dlss_available()) {
        vkq_drain();
        tmp_images *w = tmp_images_get();
        return dlss_evaluate(f.cb, &w->color.b, &w->motion.b, &w->depth.b, &w->output.b,
                             f.reactive ? &w->reactive.b : nullptr, f.jitter, f.reset != 0, f.camera, f.m);
    }
    if (id == SETTINGS_UPSCALER_FSR4_LITE) return run_fsr4(f, g_settings.upscale_quality);
    const tmp_ffx_frame x = ffx_frame(f);
    // The && makes FSR3 run only after ffx_load succeeds; a failed load counts as a failed
    // upscale.
    return b->ffx_load() && tmp_fsr3_upscale(&x);
}

void log_frame(const tmp_frame &f, const tmp_camera *camera, int ok)
{
    // With logging on, the counter advances on every call, and a line prints only when the value
    // before the increment is a multiple of kLogEvery.
    if (!tmp_switches_get()->log || g_hist.logged_calls++ % kLogEvery) return;
    std::fprintf(stderr, "[tmp] %ux%u -> %ux%u jitter %.3f %.3f (%u phases) %s%s near %.3f fov %.1f proj11 %.3f\n",
                 f.render_w, f.render_h, f.out_w, f.out_h, f.jitter[0], f.jitter[1], tmp_phase_count_now(),
                 f.reset ? "reset " : "", ok ? "ok" : "FAILED", tmp_camera_near(camera),
                 tmp_camera_fov(camera) * kRadToDeg, camera->proj[5]);
}

/* A frame that is not upscaled: frame generation still hears of it. */
VkImageView not_upscaled(VkCommandBuffer cb)
{
    // Forgetting the camera makes the next good frame's tmp_history_decide take its early reset.
    g_hist.prev.valid = 0;
    vkq_drain();
    tmp_frame f{};
    f.cb = cb;
    f.images = tmp_images_get();
    const tmp_ffx_frame x = ffx_frame(f);
    // Frame generation is told the frame failed. The null view returned below means there is no
    // upscaled image.
    tmp_fg_update(&x, false);
    return VK_NULL_HANDLE;
}

}  // namespace

extern "C" {

// Returns the output image view once the upscaler succeeds, and VK_NULL_HANDLE when the checks
// fail or the upscaler fails.
VkImageView tmp_upscale(VkCommandBuffer cb, struct vk_tex_backend *color, VkImageView color_view,
                        struct vk_tex_backend *depth, const tmp_camera *camera, const float jitter[2],
                        uint8_t depth_range, uint32_t out_w, uint32_t out_h)
{
    tmp_frame_in in{};
    in.camera_valid = camera && camera->valid;
    in.depth_has_depth = depth && depth->image && (depth->aspect & VK_IMAGE_ASPECT_DEPTH_BIT);
    in.has_color = color && color->image && color_view;
    in.render_w = color ? color->width : 0;
    in.render_h = color ? color->height : 0;
    in.out_w = out_w;
    in.out_h = out_h;
    // A missing command buffer or jitter is sent the same way as a failed check. Note that cb may
    // be null when passed on to not_upscaled.
    if (!cb || !jitter || !tmp_frame_ok(&in)) return not_upscaled(cb);
    tmp_set_phase_count(tmp_phase_count(in.render_w, in.render_h, out_w, out_h));

    tmp_frame f{};
    f.cb = cb;
    f.images = tmp_images_get();
    f.camera = camera;
    f.render_w = in.render_w;
    f.render_h = in.render_h;
    f.out_w = out_w;
    f.out_h = out_h;
    f.reactive = !tmp_switches_get()->no_reactive;
    const tmp_history_key key{in.render_w, in.render_h, out_w, out_h, g_settings.upscaler,
                              g_settings.upscale_quality};
    // Must run before the prep pass below, which reads f.m and f.m_valid.
    tmp_history_decide(camera, &key, &f);

    // Sizes the temporal images for this frame before the prep pass records into them.
    tmp_images_keep(in.render_w, in.render_h, out_w, out_h);
    tmp_prep_in prep{};
    prep.color = tmp_color_input(color, color_view);
    // With vel_fit_set, the prep pass gets no game velocity.
    prep.velocity = tmp_switches_get()->vel_fit_set ? VK_NULL_HANDLE : tmp_game_velocity(f.m_valid);
    prep.depth = depth;
    // Draws negate y under NVN's lower-left origin: the game's picture is
    // stored bottom row first, and the prep pass reads its rows top down.
    tmp_rows_matrix(f.m, nvn_window_origin() == 0, prep.m);
    prep.m_valid = f.m_valid;
    // The prep pass takes the jitter exactly as given; only the upscalers get the sign-adjusted
    // copy made further down.
    prep.jitter[0] = jitter[0];
    prep.jitter[1] = jitter[1];
    prep.depth_range = depth_range;
    prep.render_w = in.render_w;
    prep.render_h = in.render_h;
    tmp_prep_record(cb, &prep);

    const uint64_t present = renderer_present_count();
    tmp_diagnostics(cb, present, f.m_valid, g_hist.logged_calls);
    // Measured after the checks, so only frames that reach the upscaler are timed.
    f.frame_ms = frame_ms();
    signed_jitter(jitter, f.jitter);
    const int ok = run_upscaler(f);
    // The barrier and drain come after the upscaler's recording and before frame generation is
    // given the frame.
    vk_full_barrier(cb);
    vkq_drain();
    const tmp_ffx_frame x = ffx_frame(f);
    tmp_fg_update(&x, ok != 0);
    log_frame(f, camera, ok);
    // Stored on every frame that reaches this point, failed or not. A failure then clears valid,
    // so the next frame still resets.
    tmp_history_remember(camera);
    if (!ok) {
        g_hist.prev.valid = 0;
        return VK_NULL_HANDLE;
    }
    return f.images->output.view;
}

// Also clears last_call_ns and the log counters, so the next frame_ms returns kFirstFrameMs and
// logging starts over.
void tmp_history_reset(void) { g_hist = history{}; }

void tmp_history_remember(const tmp_camera *camera) { g_hist.prev = *camera; }

void tmp_state_reset(void)
{
    tmp_decisions_reset();
    tmp_history_reset();
    tmp_notes_reset();
    tmp_diag_reset();
}

}  // extern "C"
