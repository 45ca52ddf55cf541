/* The attachments of a render pass, taken from the targets exec_state
 * holds: colour slots with views, trailing empty slots left out, the depth
 * and stencil parts of a depth target, the render area as the smallest
 * attachment, and the stamps that the next pass barrier compares. */
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/nvn/nvn_texture.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/device/vk_frames.h"
#include "runtime/nvn/vulkan/exec/vk_exec_records.h"
#include "runtime/nvn/vulkan/exec/vk_exec_seam.h"
#include "runtime/nvn/vulkan/exec/vk_pass.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/temporal/vk_temporal.h"
#include "runtime/nvn/vulkan/textures/vk_texture.h"
#include "runtime/nvn/vulkan/device/vkq.h"

namespace {

// Side of the render area used when no attachment produced a view, so the pass still gets a
// nonzero 16×16 area.
constexpr uint32_t kEmptyArea = 16;
constexpr uint32_t kViewKind2D = 1;

// Backends attached by the pass being opened: at most every colour slot plus the depth target.
// vk_pass_open stamps each one with the current epochs.
vk_tex_backend *g_attached[EXEC_COLOR_TARGETS + 1];
uint32_t g_nattached;

// Exec state keeps views as raw bytes; memcpy turns them into a typed view without casting the
// byte array.
nvn_texture_view view_copy(const uint8_t bytes[EXEC_VIEW_BYTES])
{
    nvn_texture_view v{};
    std::memcpy(&v, bytes, EXEC_VIEW_BYTES);
    return v;
}

// The view's base level counts only when the view is set and its mask marks levels; otherwise
// level 0 is used.
uint32_t base_level(const nvn_texture_view &v, uint8_t set)
{
    return set && (v.set_mask & NVN_VIEW_SET_LEVELS) ? v.base_level : 0;
}

// Mip size, never below 1. Width 1000 gives 125 at level 3, and 1000 >> 10 is 0, which becomes 1.
// Levels of 32 or more skip the shift and give 1.
uint32_t level_size(uint32_t size, uint32_t level)
{
    const uint32_t s = level < 32 ? size >> level : 0;
    return s ? s : 1;
}

// Every attachment is stored and uses the general layout. clear, when given, fills the colour
// clear value with four floats. Depth and stencil pass null, so their clear value stays zero.
VkRenderingAttachmentInfo attachment(VkImageView view, VkAttachmentLoadOp load, const float clear[4])
{
    VkRenderingAttachmentInfo a{};
    a.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    a.imageView = view;
    a.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
    a.loadOp = load;
    a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    if (clear) std::memcpy(a.clearValue.color.float32, clear, 16);
    return a;
}

/* Load op of a colour target: cleared at its first write in the frame
 * where the backend says so, else loaded. */
VkAttachmentLoadOp color_load(nvn_texture *t, const float **clear)
{
    // A fresh frame or level clears to transparent black and takes precedence over a first write,
    // which clears to opaque black. Anything else is loaded.
    static const float zero[4] = {0, 0, 0, 0}, opaque[4] = {0, 0, 0, 1};
    const bool fresh = renderer_texture_frame_fresh(t) != 0;
    const bool level = renderer_texture_level_fresh(t) != 0;
    if (fresh || level) {
        *clear = zero;
        return VK_ATTACHMENT_LOAD_OP_CLEAR;
    }
    if (renderer_texture_first_write(t)) {
        *clear = opaque;
        return VK_ATTACHMENT_LOAD_OP_CLEAR;
    }
    *clear = nullptr;
    return VK_ATTACHMENT_LOAD_OP_LOAD;
}

// Smallest width and height over every joined attachment. Both start at UINT32_MAX, so the first
// join takes its size, and an area nothing joined still reads UINT32_MAX, which vk_pass_open
// tests. For example, 1920×1080 colour and 1280×1440 depth give 1280×1080.
struct area {
    uint32_t w = UINT32_MAX, h = UINT32_MAX;
    void join(uint32_t width, uint32_t height)
    {
        if (width < w) w = width;
        if (height < h) h = height;
    }
};

void begin_rendering(const VkRenderingInfo &ri)
{
    q_vkCmdBeginRendering(vk_cmd(), &ri);
    // The next draw binds and sets everything again.
    vk_external_state_changed();
    // vk_pass_open fills scale before this call, so scale_copy keeps this pass's scale and the
    // offset starts at zero.
    g_exec_vars.in_pass = 1;
    g_pass.scale_copy[0] = g_pass.scale[0];
    g_pass.scale_copy[1] = g_pass.scale[1];
    g_pass.offset[0] = g_pass.offset[1] = 0.0f;
}

// Bounded append: room for every colour slot plus depth. A backend past that is left without epoch
// stamps.
void note_attached(vk_tex_backend *b)
{
    if (g_nattached < EXEC_COLOR_TARGETS + 1) g_attached[g_nattached++] = b;
}

/* A colour target the draw also samples: it sits in the feedback-loop
 * layout for the whole pass. */
void join_feedback_list(vk_tex_backend *b)
{
    // Each backend is listed once. Capacity is EXEC_COLOR_TARGETS, which lets feedback_layouts
    // size its barrier array by that count.
    vk_pass_vars &p = g_pass;
    for (uint32_t i = 0; i < p.feedback_count; i++)
        if (p.feedback_list[i] == b) return;
    if (p.feedback_count < EXEC_COLOR_TARGETS) p.feedback_list[p.feedback_count++] = b;
}

/* The colour slots; returns the count passed to Vulkan. */
uint32_t color_attachments(VkRenderingAttachmentInfo out[EXEC_COLOR_TARGETS], area &ar, bool *scale_set)
{
    // TAVO_KEEP_EMPTY_SLOTS is read once; when nonzero, the full slot count is returned, trailing
    // empty slots included.
    static const bool keep_empty = vkx::env_number("TAVO_KEEP_EMPTY_SLOTS", 0) != 0;
    vk_pass_vars &p = g_pass;
    uint32_t used = 0;
    int first_empty = -1;
    for (int i = 0; i < g_exec.color_count; i++) {
        // Every slot starts as a null view with load, so a skipped slot stays an attachment that
        // dynamic rendering treats as unused.
        out[i] = attachment(VK_NULL_HANDLE, VK_ATTACHMENT_LOAD_OP_LOAD, nullptr);
        nvn_texture *t = g_exec.color_targets[i];
        if (!t) {
            if (first_empty < 0) first_empty = i;
            continue;
        }
        renderer_mark_gpu_owned(t);
        vk_tex_backend *b = vk_tex(t, 1);
        tmp_note_target(b);
        const nvn_texture_view v = view_copy(g_exec.color_views[i]);
        VkImageView view = b ? vk_view(t, &v, g_exec.color_view_set[i], 1, kViewKind2D) : VK_NULL_HANDLE;
        // A target without a backend or a view counts as empty, just like a null target.
        if (!view) {
            if (first_empty < 0) first_empty = i;
            continue;
        }
        if (first_empty >= 0) vkx::once("[vk] pass with an empty colour slot %u before a used one (kept)\n", first_empty);
        const float *clear = nullptr;
        const VkAttachmentLoadOp load = color_load(t, &clear);
        out[i] = attachment(view, load, clear);
        // The feedback layout needs both the device capability and the slot's bit in
        // feedback_mask; slot 2 tests bit 2.
        if (g_vk.attachment_feedback_loop && (p.feedback_mask >> i & 1)) {
            out[i].imageLayout = VK_IMAGE_LAYOUT_ATTACHMENT_FEEDBACK_LOOP_OPTIMAL_EXT;
            join_feedback_list(b);
        }
        VkFormat fmt = (VkFormat)b->format;
        // The view's format replaces the backend's only when the backend image was made in the
        // texture's own format. An image made in another format keeps its own format even under a
        // format view.
        const bool own_format = (VkFormat)(uint32_t)vk_format(t->format) == (VkFormat)b->format;
        if (g_exec.color_view_set[i] && (v.set_mask & NVN_VIEW_SET_FORMAT) && own_format)
            fmt = (VkFormat)(uint32_t)vk_format(v.format);
        p.color_formats[i] = fmt;
        const uint32_t level = base_level(v, g_exec.color_view_set[i]);
        ar.join(level_size(b->width, level), level_size(b->height, level));
        // The first colour target reaching here sets the pass scale, and later ones keep it.
        if (!*scale_set) {
            renderer_texture_scale(t, &p.scale[0], &p.scale[1]);
            *scale_set = true;
        }
        // Overwritten by each attached colour target, so the last one's sample count stays.
        p.samples = b->samples ? b->samples : 1;
        if (i == 0) p.main_target = b;
        p.color_backends[i] = b;
        note_attached(b);
        vk_watch(b->image, "begin_pass (COLOR attachment)");
        // used ends one past the last attached slot. Slots 0 and 2 attached with slot 1 empty give
        // 3, with slot 1 a null attachment in between.
        used = (uint32_t)i + 1;
    }
    if (keep_empty) return (uint32_t)g_exec.color_count;
    // Trailing empty slots are dropped. color_count 4 with only slots 0 and 1 attached gives 2.
    if (used < (uint32_t)g_exec.color_count)
        vkx::once("[vk] trailing empty colour slots left out (first: %u -> %u)\n", (unsigned)g_exec.color_count, used);
    return used;
}

/* The depth target's parts; null views when it has none. */
void depth_attachments(VkRenderingAttachmentInfo *depth, VkRenderingAttachmentInfo *stencil, area &ar,
                       bool *scale_set)
{
    vk_pass_vars &p = g_pass;
    nvn_texture *t = g_exec.depth_target;
    // A target in the depth slot whose format is not a depth format is ignored.
    if (!t || !renderer_format_is_depth(t->format)) return;
    renderer_mark_gpu_owned(t);
    vk_tex_backend *b = vk_tex(t, 1);
    const nvn_texture_view v = view_copy(g_exec.depth_view);
    VkImageView view = b ? vk_view(t, &v, g_exec.depth_view_set, 1, kViewKind2D) : VK_NULL_HANDLE;
    if (!view) return;
    // One view serves both aspects; each aspect the image has adds its attachment and format. Both
    // are always loaded, never cleared.
    if (b->aspect & VK_IMAGE_ASPECT_DEPTH_BIT) {
        *depth = attachment(view, VK_ATTACHMENT_LOAD_OP_LOAD, nullptr);
        p.depth_format = (VkFormat)b->format;
    }
    if (b->aspect & VK_IMAGE_ASPECT_STENCIL_BIT) {
        *stencil = attachment(view, VK_ATTACHMENT_LOAD_OP_LOAD, nullptr);
        p.stencil_format = (VkFormat)b->format;
    }
    const uint32_t level = base_level(v, g_exec.depth_view_set);
    ar.join(level_size(b->width, level), level_size(b->height, level));
    // Depth sets scale and samples only when no colour target set the scale first, so the colour
    // sample count is kept.
    if (!*scale_set) {
        renderer_texture_scale(t, &p.scale[0], &p.scale[1]);
        p.samples = b->samples ? b->samples : 1;
        *scale_set = true;
    }
    note_attached(b);
    vk_watch(b->image, "begin_pass (depth attachment)");
}

vk_tex_backend *backend_of(nvn_texture *t) { return t ? t->backend : nullptr; }

/* Moves the images of the feedback-loop list between the general layout
 * and the feedback-loop layout (whole images: every level and layer). */
void feedback_layouts(VkImageLayout from, VkImageLayout to)
{
    vk_pass_vars &p = g_pass;
    // Each barrier covers all commands and any memory read or write on both sides. The count never
    // exceeds EXEC_COLOR_TARGETS, the array size.
    if (!p.feedback_count) return;
    VkImageMemoryBarrier2 ib[EXEC_COLOR_TARGETS]{};
    for (uint32_t i = 0; i < p.feedback_count; i++) {
        const auto *b = static_cast<const vk_tex_backend *>(p.feedback_list[i]);
        ib[i].sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
        ib[i].srcStageMask = ib[i].dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        ib[i].srcAccessMask = ib[i].dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
        ib[i].oldLayout = from;
        ib[i].newLayout = to;
        ib[i].srcQueueFamilyIndex = ib[i].dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        ib[i].image = b->image;
        // A backend reporting 0 levels is treated as having one.
        ib[i].subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, b->levels ? b->levels : 1, 0,
                                  VK_REMAINING_ARRAY_LAYERS};
    }
    VkDependencyInfo di{};
    di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    di.imageMemoryBarrierCount = p.feedback_count;
    di.pImageMemoryBarriers = ib;
    q_vkCmdPipelineBarrier2(vk_cmd(), &di);
}

}  // namespace

extern "C" {

// Starts from zero. A target whose sampled_barrier_epoch equals the pass's barrier epoch sets
// read; otherwise, a matching attachment_epoch sets rewritten. One target sets at most one field,
// different targets may set both, and null targets are skipped.
void vk_pass_target_stamps(vk_pass_stamps *out)
{
    *out = vk_pass_stamps{};
    auto look = [out](vk_tex_backend *b) {
        if (!b) return;
        if (b->sampled_barrier_epoch == g_pass.barrier_epoch)
            out->read = 1;
        else if (b->attachment_epoch == g_pass.attachment_epoch)
            out->rewritten = 1;
    };
    for (int i = 0; i < g_exec.color_count; i++) look(backend_of(g_exec.color_targets[i]));
    look(backend_of(g_exec.depth_target));
}

// Resets per-pass state, then builds colour before depth so colour sets scale first, applies the
// empty-area fallback, stamps epochs, moves feedback images to their layout before rendering
// begins, and starts occlusion inside the pass.
void vk_pass_open(void)
{
    vk_pass_vars &p = g_pass;
    p.samples = 1;
    std::memset(p.color_formats, 0, sizeof p.color_formats);
    p.depth_format = p.stencil_format = VK_FORMAT_UNDEFINED;
    p.main_target = nullptr;
    std::memset(p.color_backends, 0, sizeof p.color_backends);
    p.feedback_count = 0;
    p.scale[0] = p.scale[1] = 1.0f;
    g_nattached = 0;
    area ar;
    bool scale_set = false;
    VkRenderingAttachmentInfo color[EXEC_COLOR_TARGETS]{};
    VkRenderingAttachmentInfo depth{}, stencil{};
    p.att_count = color_attachments(color, ar, &scale_set);
    depth_attachments(&depth, &stencil, ar, &scale_set);
    // Nothing joined the area: a 16×16 area with unit scale.
    if (ar.w == UINT32_MAX) {
        ar.w = ar.h = kEmptyArea;
        p.scale[0] = p.scale[1] = 1.0f;
    }
    p.width = ar.w;
    p.height = ar.h;
    vk_devlost_note("pass %d color %ux%u fmt %#x depth %p", vk_pass_frame_passes(), p.width, p.height,
                    (unsigned)p.color_formats[0], (void *)g_exec.depth_target);
    // These stamps are what vk_pass_target_stamps compares for a later pass.
    for (uint32_t i = 0; i < g_nattached; i++) {
        g_attached[i]->attachment_barrier_epoch = p.barrier_epoch;
        g_attached[i]->attachment_epoch = p.attachment_epoch;
    }
    if (g_gpuprof_frame == 1)
        vk_gpuprof_mark(vk_cmd(), "pass: %d color %ux%u fmt %#x, depth %s", vk_pass_frame_passes(), p.width,
                        p.height, (unsigned)p.color_formats[0], depth.imageView || stencil.imageView ? "yes" : "no");
    static const bool trace_vp = std::getenv("TAVO_TRACE_VP") != nullptr;
    if (trace_vp && g_debug_frame == 1)
        std::fprintf(stderr, "[pass] begin renderArea %ux%u depth %p img %p view %p (%ux%u) ncolor %u\n", p.width,
                     p.height, (void *)g_exec.depth_target, p.main_target ? (void *)((vk_tex_backend *)p.main_target)->image : nullptr,
                     (void *)color[0].imageView, p.width, p.height, p.att_count);
    VkRenderingInfo ri{};
    ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    ri.renderArea = {{0, 0}, {p.width, p.height}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = p.att_count;
    ri.pColorAttachments = color;
    // Depth and stencil are passed only when they got a view.
    ri.pDepthAttachment = depth.imageView ? &depth : nullptr;
    ri.pStencilAttachment = stencil.imageView ? &stencil : nullptr;
    feedback_layouts(VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_ATTACHMENT_FEEDBACK_LOOP_OPTIMAL_EXT);
    begin_rendering(ri);
    vk_occlusion_pass_begin();
}

// Reverses vk_pass_open: occlusion ends inside the pass, rendering ends, then feedback images go
// back to general and the list empties.
void vk_pass_close(void)
{
    vk_occlusion_pass_end();
    q_vkCmdEndRendering(vk_cmd());
    feedback_layouts(VK_IMAGE_LAYOUT_ATTACHMENT_FEEDBACK_LOOP_OPTIMAL_EXT, VK_IMAGE_LAYOUT_GENERAL);
    g_pass.feedback_count = 0;
}

// Uses the first non-null colour target, else depth, and returns 0 with 0×0 when there is none.
// The size is the texture's size times its scale, rounded, so 1280 at scale 1.5 gives 1920.
int vk_pass_target_size(uint32_t *width, uint32_t *height)
{
    *width = *height = 0;
    nvn_texture *t = nullptr;
    for (int i = 0; i < g_exec.color_count && !t; i++) t = g_exec.color_targets[i];
    if (!t) t = g_exec.depth_target;
    if (!t) return 0;
    float sx = 1.0f, sy = 1.0f;
    renderer_texture_scale(t, &sx, &sy);
    *width = (uint32_t)std::lround((double)t->width * sx);
    *height = (uint32_t)std::lround((double)t->height * sy);
    return 1;
}

}  // extern "C"
