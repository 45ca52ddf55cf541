/* The post chain of the present: which passes run (the plan), each pass as
 * a full-screen triangle into a post image, and the "[post]" line. The
 * passes run between a suspend and a resume of the frame's rendering, so no
 * render pass is open while they record; every pass starts with a full
 * barrier, since it reads what the previous one wrote. */
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "runtime/core/settings.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/draw/vk_draw_temporal.h"
#include "runtime/nvn/vulkan/frame/vk_post_internal.h"
#include "runtime/nvn/vulkan/frame/vk_post_plan.h"
#include "runtime/nvn/vulkan/frame/vk_present_internal.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/frame/vk_swapchain.h"
#include "runtime/nvn/vulkan/temporal/vk_temporal.h"
#include "runtime/nvn/vulkan/device/vkq.h"

namespace {

// A post pass samples at most three images; extra views are dropped.
constexpr uint32_t kMaxBindings = 3;

// The previous chain's config, handed to vk_post_config_line together with the current one.
vk_post_config g_last_config;
// The upscaled view before the HUD composite; reset at each chain and set only when the HUD pass
// runs.
VkImageView g_prehud = VK_NULL_HANDLE;

// TAVO_SMAA_AFTER_UPSCALE: absent counts as 1; 0 keeps SMAA off after a
// temporal upscale.
bool smaa_after_upscale()
{
    static const bool on = [] {
        const char *v = std::getenv("TAVO_SMAA_AFTER_UPSCALE");
        // Read once; "0" or any non-numeric text (atoi gives 0) turns it off, while unset or any
        // non-zero number keeps it on.
        return !v || std::atoi(v) != 0;
    }();
    return on;
}

// The sharpening of the spatial fallback after a temporal upscaler gave
// nothing: the setting with that upscaler's default.
void fallback_plan(vk_post_plan *plan, uint32_t tex_w, uint32_t tex_h)
{
    plan->smaa = 0;
    // Upscales only when the output exceeds the texture by more than one pixel: 1920 against 1280
    // does, 1281 against 1280 does not.
    plan->easu = plan->out_w > (uint64_t)tex_w + 1 || plan->out_h > (uint64_t)tex_h + 1;
    const double l = vk_post_sharpness(g_settings.upscale_sharpness, g_settings.upscaler);
    plan->rcas = plan->easu && l != 0.0;
    // Amount is 2^(2l-2), so l=1 gives 1.0 and l=0.5 gives 0.5; l=0 leaves RCAS off.
    plan->rcas_amount = plan->rcas ? (float)std::exp2(2.0 * l - 2.0) : 0.0f;
}

// The temporal path: the upscaled view (after the HUD composite when the
// scene snapshot exists), or 0 when the upscaler gave nothing.
VkImageView temporal(VkCommandBuffer cb, vk_tex_backend *texture, VkImageView source, uint32_t w, uint32_t h)
{
    const vk_temporal_note *note = vk_temporal_note_get();
    vk_tex_backend *depth = nullptr;
    const tmp_camera *camera = nullptr;
    vk_temporal_note_inputs(&depth, &camera);
    // The temporal note supplies the jitter and depth range; depth and camera keep null when the
    // note has none.
    VkImageView r = tmp_upscale(cb, texture, source, depth, camera, note->jitter, note->depth_range, w, h);
    if (!r) return r;
    const VkImageView scene = tmp_hud_scene_view(texture->width, texture->height);
    // Without a scene snapshot the upscaled view goes out directly and g_prehud stays null.
    if (!scene) return r;
    g_prehud = r;
    // The HUD shader reads binding 0 upscaled, 1 the original source, 2 the scene snapshot.
    const VkImageView inputs[3] = {r, source, scene};
    const float push[8] = {1.0f / (float)w, 1.0f / (float)h, 0, 0, 0, 0, 0, 0};
    vk_tex_backend *out = vk_post_image(VK_POST_HUD_OUT, w, h);
    vk_post_pass(cb, "tmp_hud.frag", inputs, 3, out, push, 0);
    vk_full_barrier(cb);
    // Our pipeline and descriptor bindings replaced the draw execution's, so it must bind again.
    vk_external_state_changed();
    return vk_post_view(out);
}

void finish(VkCommandBuffer cb, const vk_post_config &cfg)
{
    // The barrier makes the last pass's writes visible before the frame's rendering resumes.
    vk_full_barrier(cb);
    vk_frame_resume();
    // The draw execution binds and sets its state again after our pipelines.
    vk_external_state_changed();
    char line[128];
    // Prints only when vk_post_config_line returns true for this config and the previous one.
    if (vk_post_config_line(&cfg, &g_last_config, line, sizeof line)) std::fputs(line, stderr);
}

}  // namespace

extern "C" {

void vk_post_begin(VkCommandBuffer cb, VkImageView view, uint32_t w, uint32_t h, int clear)
{
    VkRenderingAttachmentInfo ca{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    ca.imageView = view;
    ca.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
    // ca is zero-initialised, so a clear writes zeros; DONT_CARE suffices otherwise because the
    // full-screen triangle writes every pixel.
    ca.loadOp = clear ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    ca.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
    ri.renderArea = {{0, 0}, {w, h}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &ca;
    q_vkCmdBeginRendering(cb, &ri);
    const VkViewport vp{0, 0, (float)w, (float)h, 0, 1};
    q_vkCmdSetViewport(cb, 0, 1, &vp);
    q_vkCmdSetScissor(cb, 0, 1, &ri.renderArea);
}

VkDescriptorSet vk_post_sampled_set(VkDescriptorSetLayout layout, const VkImageView *views, uint32_t count,
                                    VkSampler sampler)
{
    // Binding i receives views[i], each as a combined image sampler in GENERAL layout.
    if (count > kMaxBindings) count = kMaxBindings;
    const VkDescriptorSet set = vk_alloc_set(layout);
    VkDescriptorImageInfo ii[kMaxBindings]{};
    VkWriteDescriptorSet w[kMaxBindings]{};
    for (uint32_t i = 0; i < count; i++) {
        ii[i] = {sampler, views[i], VK_IMAGE_LAYOUT_GENERAL};
        w[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        w[i].dstSet = set;
        w[i].dstBinding = i;
        w[i].descriptorCount = 1;
        w[i].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        w[i].pImageInfo = &ii[i];
    }
    vkUpdateDescriptorSets(g_vk.dev, count, w, 0, nullptr);
    return set;
}

void vk_post_pass(VkCommandBuffer cb, const char *frag, const VkImageView *bindings, uint32_t count,
                  vk_tex_backend *target, const float push[8], int clear)
{
    const VkPipeline pipeline = vk_post_pipeline(frag);
    const VkPipelineLayout layout = vk_post_layout();
    // Placed before rendering begins, since this pass may read what the previous pass wrote.
    vk_full_barrier(cb);
    vk_post_begin(cb, vk_post_view(target), target->width, target->height, clear);
    const VkDescriptorSet set = vk_post_sampled_set(vk_post_set_layout(), bindings, count, vk_default_sampler(1));
    q_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    q_vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &set, 0, nullptr);
    // Eight floats, 32 bytes, are pushed to the fragment stage; the triangle's three vertices come
    // with no vertex buffer bound.
    q_vkCmdPushConstants(cb, layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, 32, push);
    q_vkCmdDraw(cb, 3, 1, 0, 0);
    q_vkCmdEndRendering(cb);
}

VkImageView vk_post_easu_rcas(VkCommandBuffer cb, VkImageView source, uint32_t in_w, uint32_t in_h, uint32_t out_w,
                              uint32_t out_h, float rcas_amount, int rcas)
{
    const float sx = (float)in_w / (float)out_w, sy = (float)in_h / (float)out_h;
    // Scale, half-pixel offset and input size: 1280 to 1920 gives sx ≈ 0.667 and an offset of
    // about -0.167.
    const float easu_push[8] = {sx, sy, 0.5f * sx - 0.5f, 0.5f * sy - 0.5f, (float)in_w, (float)in_h, 0, 0};
    vk_tex_backend *up = vk_post_image(VK_POST_EASU_OUT, out_w, out_h);
    vk_post_pass(cb, "easu.frag", &source, 1, up, easu_push, 0);
    const VkImageView up_view = vk_post_view(up);
    // With RCAS off, the EASU image is the result.
    if (!rcas) return up_view;
    const float rcas_push[8] = {rcas_amount, 0, 0, 0, (float)out_w, (float)out_h, 0, 0};
    vk_tex_backend *sharp = vk_post_image(VK_POST_RCAS_OUT, out_w, out_h);
    vk_post_pass(cb, "rcas.frag", &up_view, 1, sharp, rcas_push, 0);
    return vk_post_view(sharp);
}

VkImageView vk_post_smaa(VkCommandBuffer cb, VkImageView source, uint32_t w, uint32_t h)
{
    const float push[8] = {1.0f / (float)w, 1.0f / (float)h, (float)w, (float)h, 0, 0, 0, 0};
    vk_tex_backend *edges = vk_post_image(VK_POST_SMAA_EDGES, w, h);
    vk_tex_backend *weights = vk_post_image(VK_POST_SMAA_WEIGHTS, w, h);
    vk_tex_backend *out = vk_post_image(VK_POST_SMAA_OUT, w, h);
    // Edges and weights are cleared on each use; the blend pass writes its output without a clear.
    vk_post_pass(cb, "smaa_edge.frag", &source, 1, edges, push, 1);
    // The weight pass also samples the area and search lookup images.
    const VkImageView weight_in[3] = {vk_post_view(edges), vk_post_view(vk_smaa_area_image()),
                                      vk_post_view(vk_smaa_search_image())};
    vk_post_pass(cb, "smaa_weight.frag", weight_in, 3, weights, push, 1);
    const VkImageView blend_in[2] = {source, vk_post_view(weights)};
    vk_post_pass(cb, "smaa_blend.frag", blend_in, 2, out, push, 0);
    return vk_post_view(out);
}

VkImageView vk_post_prehud_view(void) { return g_prehud; }

VkImageView vk_post_chain(VkCommandBuffer cb, vk_tex_backend *texture, VkImageView source, float place_w,
                          float place_h, const vk_present_push *push)
{
    g_prehud = VK_NULL_HANDLE;
    // With no texture, image or source, nothing runs and the source is returned.
    if (!texture || !texture->image || !source) return source;
    const uint32_t tex_w = texture->width, tex_h = texture->height;
    const bool smaa_on = g_settings.antialias == 1;
    vk_post_plan plan{};
    // A null push means an uncropped texture (crop 1.0 in both axes).
    vk_post_plan_spatial(place_w, place_h, push ? push->crop[2] : 1.0, push ? push->crop[3] : 1.0, tex_w, tex_h,
                         g_settings.upscaler, g_settings.upscale_sharpness, smaa_on, &plan);
    vk_post_config cfg{tex_w, tex_h, plan.out_w, plan.out_h, 0, 0, 0};

    if (tmp_enabled() && plan.out_w && plan.out_h) {
        vk_frame_suspend();
        const VkImageView r = temporal(cb, texture, source, plan.out_w, plan.out_h);
        // The frame resumes even when the upscaler gave nothing, before the fallback suspends
        // again.
        vk_frame_resume();
        if (r) {
            // Without SMAA the upscaled view returns with no finish, so no "[post]" line is
            // printed for it.
            if (!smaa_on || !smaa_after_upscale()) return r;
            vk_frame_suspend();
            const VkImageView out = vk_post_smaa(cb, r, plan.out_w, plan.out_h);
            cfg.smaa = cfg.upscaled = 1;
            finish(cb, cfg);
            return out;
        }
        // The upscaler gave nothing: continue with the spatial fallback plan.
        fallback_plan(&plan, tex_w, tex_h);
    }

    // Nothing to run, so the frame is never suspended.
    if (!plan.easu && !plan.smaa) return source;
    vk_frame_suspend();
    VkImageView r = source;
    if (plan.easu) {
        r = vk_post_easu_rcas(cb, source, tex_w, tex_h, plan.out_w, plan.out_h, plan.rcas_amount, plan.rcas);
        if (plan.smaa) r = vk_post_smaa(cb, r, plan.out_w, plan.out_h);
    } else {
        // SMAA alone runs at the texture's own size.
        r = vk_post_smaa(cb, source, tex_w, tex_h);
    }
    cfg.easu = plan.easu;
    cfg.smaa = plan.smaa;
    finish(cb, cfg);
    return r;
}

}  // extern "C"
