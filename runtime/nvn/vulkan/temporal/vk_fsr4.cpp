/* Recording FSR 4 upscales: one current context per output size and model,
 * a retirement list for the contexts it replaced (each destroyed only once
 * the submission that carried its last dispatch has completed), and a ring
 * of the last eight dispatches' submissions, because the library reuses a
 * context's per-frame constants every eight dispatches. */
#include <cstdio>
#include <new>

#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/temporal/vk_fsr4.h"
#include "runtime/nvn/vulkan/temporal/vk_fsr4_internal.h"

namespace {

constexpr uint32_t kMaxWidth = 3840, kMaxHeight = 2160;
constexpr uint32_t kRing = 8;

struct retired {
    Fsr4ContextHandle *ctx;
    uint64_t seq; /* submission of its last dispatch */
    retired *next;
};

struct record_state {
    Fsr4ContextHandle *ctx = nullptr;
    uint32_t width = 0, height = 0, model = 0;
    uint64_t last_seq = 0;
    uint64_t ring[kRing] = {};
    uint32_t ring_index = 0;
    retired *retired_head = nullptr;
    /* The last render/output pair refused (reported once each). */
    uint32_t refused[4] = {};
};
record_state g_rec;

bool output_in_range(const DispatchDesc &d)
{
    return d.output_width >= 1 && d.output_width <= kMaxWidth && d.output_height >= 1 && d.output_height <= kMaxHeight;
}

// The library refuses a render size of zero or above the output. The temporal
// path lets the render exceed the output by one pixel, so this frame scales
// spatially instead of the library failing for the run.
bool render_fits(const DispatchDesc &d)
{
    if (d.render_width >= 1 && d.render_height >= 1 && d.render_width <= d.output_width &&
        d.render_height <= d.output_height)
        return true;
    const uint32_t pair[4] = {d.render_width, d.render_height, d.output_width, d.output_height};
    bool same = true;
    for (int i = 0; i < 4; i++) same = same && pair[i] == g_rec.refused[i];
    if (!same) {
        std::fprintf(stderr, "[fsr4] render %ux%u does not fit output %ux%u; spatial scaling for now\n", pair[0],
                     pair[1], pair[2], pair[3]);
        for (int i = 0; i < 4; i++) g_rec.refused[i] = pair[i];
    }
    return false;
}

void retire_completed(const Fsr4Api *api)
{
    if (!g_rec.retired_head) return;
    const uint64_t done = vk_completed_seq();
    for (retired **at = &g_rec.retired_head; *at;) {
        retired *node = *at;
        if (node->seq > done) {
            at = &node->next;
            continue;
        }
        *at = node->next;
        api->destroy(node->ctx);
        delete node;
    }
}

// A new context for the description's output size and model; the old one
// joins the retirement list. False when the library gave none (tried again
// next frame) or could not prepare it (FSR 4 off for the run).
bool rebuild(const Fsr4Api *api, const DispatchDesc &d)
{
    const uint32_t model = d.model != 0;
    std::fprintf(stderr, "[fsr4-reset] context rebuild: initial=%d output-size=%d model=%d; %ux%u -> %ux%u\n",
                 g_rec.ctx == nullptr, g_rec.width != d.output_width || g_rec.height != d.output_height,
                 g_rec.model != model, g_rec.width, g_rec.height, d.output_width, d.output_height);
    Fsr4ContextHandle *ctx = api->create(g_vk.phys, g_vk.dev, fsr4_asset_dir());
    if (!ctx) return false;
    if (!api->prepare(ctx, d.output_width, d.output_height, (int32_t)model)) {
        std::fprintf(stderr, "[fsr4] pipeline build failed: %s\n", api->last_error(ctx));
        api->destroy(ctx);
        fsr4_mark_failed();
        return false;
    }
    if (g_rec.ctx) {
        retired *node = new (std::nothrow) retired{g_rec.ctx, g_rec.last_seq, g_rec.retired_head};
        if (!node) {
            api->destroy(ctx);
            return false;
        }
        g_rec.retired_head = node;
    }
    g_rec.ctx = ctx;
    g_rec.width = d.output_width;
    g_rec.height = d.output_height;
    g_rec.model = model;
    g_rec.last_seq = 0;
    for (uint64_t &s : g_rec.ring) s = 0;
    g_rec.ring_index = 0;
    std::fprintf(stderr, "[fsr4] Lite INT8 %ux%u, %s model\n", d.output_width, d.output_height,
                 model ? "ultra" : "standard");
    return true;
}

// The dispatch made eight dispatches ago must have completed before its
// constants are rewritten: wait for it when it was submitted, refuse when it
// is still in the recording being built (waiting could never end).
bool slot_free()
{
    const uint64_t s = g_rec.ring[g_rec.ring_index];
    if (s == 0 || s <= vk_completed_seq()) return true;
    if (s >= vk_pending_seq()) return false;
    vk_wait_reason = "FSR 4 dispatches in flight";
    vk_wait_seq(s);
    return true;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) bool fsr4_record(const DispatchDesc *desc)
{
    if (!desc || !fsr4_available()) return false;
    const Fsr4Api *api = fsr4_api();
    if (!api || !output_in_range(*desc) || !render_fits(*desc)) return false;
    retire_completed(api);
    bool rebuilt = false;
    if (!g_rec.ctx || g_rec.width != desc->output_width || g_rec.height != desc->output_height ||
        g_rec.model != (uint32_t)(desc->model != 0)) {
        if (!rebuild(api, *desc)) return false;
        rebuilt = true;
    }
    if (!slot_free()) return false;
    DispatchDesc d = *desc;
    if (rebuilt) d.reset |= 1;
    if (!api->dispatch(g_rec.ctx, &d)) {
        std::fprintf(stderr, "[fsr4] dispatch failed: %s\n", api->last_error(g_rec.ctx));
        fsr4_mark_failed();
        return false;
    }
    const uint64_t s = vk_pending_seq();
    g_rec.last_seq = s;
    g_rec.ring[g_rec.ring_index] = s;
    g_rec.ring_index = (g_rec.ring_index + 1) % kRing;
    return true;
}

}  // extern "C"
