/* FSR 3.1 upscaling: one upscale context for the current output size (made
 * again, after a device wait, when the size changes) and the per-frame
 * dispatch description. */
#include <cfloat>
#include <cstdio>

#include "runtime/core/settings.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/device/vkq.h"
#include "runtime/nvn/vulkan/temporal/vk_camera_values.h"
#include "runtime/nvn/vulkan/temporal/vk_fsr3_internal.h"
#include "runtime/nvn/vulkan/textures/vk_texture.h"

namespace {

// Infinite depth, dynamic resolution, non-linear colour; 0x80 adds the
// library's debug checking.
constexpr uint32_t kCreateFlags = 0x150, kCreateDebugChecking = 0x80;
// Non-linear sRGB colour; 1 adds the debug view.
constexpr uint32_t kDispatchFlags = 2, kDispatchDebugView = 1;
// The sharpness `fsr3_sharpness` gives for a negative ("default") setting: -1 gives 0.3, 1.5 is
// clamped to 1.0, and 0.5 passes through.
constexpr float kDefaultSharpness = 0.3f;
// The near plane sent when element 11 of the projection is zero. This includes the all-zero matrix
// left when the frame has no camera.
constexpr float kNearWithoutProjection = 0.1f;

// One upscale context at a time. The width and height are the output size it was made for, and
// `context_for` compares them with each frame's output size.
struct upscale_state {
    ffx_context ctx = nullptr;
    uint32_t width = 0, height = 0;
    // Counts failed dispatches, so that `ffx_first_five` logs only the first five.
    uint32_t dispatch_failures = 0;
};
upscale_state g_up;

// Read at each context creation, so setting either switch to a nonzero number adds the library's
// debug checking to the next context made.
bool debug_checking() { return tmp_env_nonzero("TAVO_TMP_DEBUG") || tmp_env_nonzero("TAVO_TMP_CHECK"); }

void report_provider(const ffx_entries &api)
{
    ffx_query_provider q{};
    q.header.type = FFX_QUERY_PROVIDER;
    // The name is printed only when the query returns 0 and fills in a name; otherwise "?" is
    // printed.
    const bool named = api.query(&g_up.ctx, &q.header) == 0 && q.name;
    std::fprintf(stderr, "[tmp] FSR context %ux%u (%s)\n", g_up.width, g_up.height, named ? q.name : "?");
}

// The context for this output size, made when missing or made for another
// size. A failure is final for the run.
bool context_for(const ffx_entries &api, uint32_t w, uint32_t h)
{
    // Reuse the existing context when its size matches; only a first frame or a new output size
    // goes past this point.
    if (g_up.ctx && g_up.width == w && g_up.height == h) return true;
    // Drains the recording queue before any device wait or creation, also on the first creation.
    vkq_drain();
    if (g_up.ctx) {
        // Waits for the device so that no submitted work still uses the old context when it is
        // destroyed.
        vk_device_wait();
        api.destroy(&g_up.ctx, nullptr);
        g_up.ctx = nullptr;
    }
    ffx_create_upscale c{};
    fsr3_fill_create(w, h, debug_checking(), &c);
    // The back end is chained through `header.next`. It is a local, so it only has to outlive the
    // create call.
    ffx_backend_vk backend = ffx_backend(ffx_device_lookup);
    c.header.next = &backend.header;
    // On failure `ffx_mark_failed` makes `tmp_ffx_load` return false from then on, so later frames
    // stop before reaching here.
    const uint32_t r = api.create(&g_up.ctx, &c.header, nullptr);
    if (r != 0) {
        std::fprintf(stderr, "[tmp] FSR 3 context failed: %u\n", r);
        g_up.ctx = nullptr;
        ffx_mark_failed();
        return false;
    }
    // The size is recorded only on success, so a null context never matches.
    g_up.width = w;
    g_up.height = h;
    report_provider(api);
    return true;
}

}  // namespace

// Every resource is declared in the unordered-access state with one level and depth 1. A null
// image returns the zeroed entry.
ffx_resource ffx_texture(const vk_tex_backend *image, uint32_t format, uint32_t width, uint32_t height, uint32_t usage)
{
    ffx_resource r{};
    if (!image) return r;
    r.resource = (void *)image->image;
    r.type = FFX_RESOURCE_TEXTURE2D;
    r.format = format;
    r.width = width;
    r.height = height;
    r.depth = 1;
    r.mip_count = 1;
    r.usage = usage;
    r.state = FFX_STATE_UNORDERED_ACCESS;
    return r;
}

float fsr3_sharpness(float setting)
{
    if (setting < 0) return kDefaultSharpness;
    return setting > 1.0f ? 1.0f : setting;
}

void fsr3_fill_create(uint32_t width, uint32_t height, bool debug_checking, ffx_create_upscale *out)
{
    *out = {};
    out->header.type = FFX_CREATE_UPSCALE;
    out->flags = kCreateFlags | (debug_checking ? kCreateDebugChecking : 0);
    // The maximum render size equals the output size, so a dispatch's render size must not exceed
    // it.
    out->max_render = {width, height};
    out->max_upscale = {width, height};
    out->message = ffx_message;
}

void fsr3_fill_dispatch(const tmp_ffx_frame &f, float sharpness_setting, bool no_reactive, bool debug_view,
                        ffx_dispatch_upscale *out)
{
    *out = {};
    out->header.type = FFX_DISPATCH_UPSCALE;
    out->command_list = (void *)f.cb;
    out->color = ffx_texture(f.color, FFX_FORMAT_R8G8B8A8_UNORM, f.render_w, f.render_h, 0);
    out->depth = ffx_texture(f.depth, FFX_FORMAT_R32_FLOAT, f.render_w, f.render_h, 0);
    out->motion = ffx_texture(f.motion, FFX_FORMAT_R16G16_FLOAT, f.render_w, f.render_h, 0);
    // With the switch set, reactive stays empty; a null reactive image also gives an empty entry.
    if (!no_reactive) out->reactive = ffx_texture(f.reactive, FFX_FORMAT_R8_UNORM, f.render_w, f.render_h, 0);
    out->output = ffx_texture(f.output, FFX_FORMAT_R8G8B8A8_UNORM, f.out_w, f.out_h, FFX_USAGE_UAV);
    out->jitter_x = f.jitter[0];
    out->jitter_y = f.jitter[1];
    // Motion is scaled by the render size in pixels, for example 1280 and 720 for a 1280x720
    // render.
    out->motion_scale_x = (float)f.render_w;
    out->motion_scale_y = (float)f.render_h;
    out->render_size = {f.render_w, f.render_h};
    out->upscale_size = {f.out_w, f.out_h};
    out->sharpness = fsr3_sharpness(sharpness_setting);
    // Sharpening is on only for a positive result: a setting of 0 turns it off, and a negative
    // setting yields 0.3, which turns it on.
    out->sharpen = out->sharpness > 0;
    out->frame_time_ms = f.frame_ms;
    out->pre_exposure = 1.0f;
    out->reset = f.reset != 0;
    float p[16] = {};
    if (f.camera) tmp_camera_projection(f.camera, p);
    out->camera_near = p[11] == 0.0f ? kNearWithoutProjection : tmp_camera_near(p);
    // The far plane is unbounded, matching the infinite-depth creation flag.
    out->camera_far = FLT_MAX;
    out->fov_y = tmp_camera_fov(p);
    out->view_to_meters = 1.0f;
    out->flags = kDispatchFlags | (debug_view ? kDispatchDebugView : 0);
}

extern "C" {

__attribute__((visibility("default"))) bool tmp_fsr3_upscale(const tmp_ffx_frame *frame)
{
    // A null frame, a missing library or an earlier context failure leaves the frame not upscaled.
    if (!frame || !tmp_ffx_load()) return false;
    const ffx_entries *api = ffx_api();
    // The context follows the output size, not the render size.
    if (!context_for(*api, frame->out_w, frame->out_h)) return false;
    ffx_dispatch_upscale d;
    fsr3_fill_dispatch(*frame, g_settings.upscale_sharpness, tmp_env_nonzero("TAVO_TMP_NO_REACTIVE"),
                       tmp_env_nonzero("TAVO_TMP_DEBUG"), &d);
    vkq_drain();
    const uint32_t r = api->dispatch(&g_up.ctx, &d.header);
    if (r != 0) {
        // A failed dispatch keeps the context and costs only this frame.
        if (ffx_first_five(&g_up.dispatch_failures)) std::fprintf(stderr, "[tmp] FSR dispatch failed: %u\n", r);
        return false;
    }
    return true;
}

}  // extern "C"
