/* One DLSS evaluation per frame on the presenting thread (after vkq_drain):
 * a frame token, the camera constants, the options, the frame's tags and
 * the evaluation, which Streamline records into the command buffer behind
 * the executor's back. */
#include <cfloat>
#include <cstdio>
#include <cstring>

#include "runtime/core/settings.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/temporal/vk_dlss_internal.h"
#include "runtime/nvn/vulkan/textures/vk_texture.h"

namespace {

// Structure versions written into the Streamline headers built in this file.
constexpr uint32_t kConstantsVersion = 2, kOptionsVersion = 3, kResourceVersion = 1, kTagVersion = 1;
constexpr uint32_t kViewportVersion = 1;
// The single viewport id used for the constants, options, tags and evaluation of every frame.
constexpr uint32_t kViewport = 0;
// Only the first five failed evaluations are logged; later ones only update the status text.
constexpr uint32_t kLoggedFailures = 5;
// Buffer types of the tags.
constexpr uint32_t kTagDepth = 0, kTagMotion = 1, kTagInput = 3, kTagOutput = 4, kTagReactive = 29;
// Usage flags reported to Streamline with each resource: color, depth, motion and reactive as
// sampled inputs, the output as sampled and storage.
constexpr uint32_t kInputUsage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
constexpr uint32_t kOutputUsage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;
// Zero-initialised, which in Vulkan is VK_COMPONENT_SWIZZLE_IDENTITY for every component.
constexpr uint32_t kIdentitySwizzle[4] = {};

sl_viewport viewport()
{
    sl_viewport v{};
    v.h = dlss_sl_header(kSlViewportType, kViewportVersion);
    v.value = kViewport;
    return v;
}

// Copies each field of dlss_constants into Streamline's structure one by one.
sl_constants constants_of(const dlss_constants &k)
{
    sl_constants c{};
    c.h = dlss_sl_header(kSlConstantsType, kConstantsVersion);
    std::memcpy(c.camera_view_to_clip, k.camera_view_to_clip, sizeof c.camera_view_to_clip);
    std::memcpy(c.clip_to_camera_view, k.clip_to_camera_view, sizeof c.clip_to_camera_view);
    std::memcpy(c.clip_to_lens_clip, k.clip_to_lens_clip, sizeof c.clip_to_lens_clip);
    std::memcpy(c.clip_to_prev_clip, k.clip_to_prev_clip, sizeof c.clip_to_prev_clip);
    std::memcpy(c.prev_clip_to_clip, k.prev_clip_to_clip, sizeof c.prev_clip_to_clip);
    std::memcpy(c.jitter, k.jitter, sizeof c.jitter);
    std::memcpy(c.mvec_scale, k.mvec_scale, sizeof c.mvec_scale);
    std::memcpy(c.pinhole_offset, k.pinhole_offset, sizeof c.pinhole_offset);
    std::memcpy(c.camera_pos, k.camera_pos, sizeof c.camera_pos);
    std::memcpy(c.camera_up, k.camera_up, sizeof c.camera_up);
    std::memcpy(c.camera_right, k.camera_right, sizeof c.camera_right);
    std::memcpy(c.camera_fwd, k.camera_fwd, sizeof c.camera_fwd);
    c.camera_near = k.camera_near;
    c.camera_far = k.camera_far;
    c.camera_fov = k.camera_fov;
    c.camera_aspect = k.camera_aspect;
    c.mvec_invalid = k.mvec_invalid;
    c.depth_inverted = k.depth_inverted;
    c.camera_motion_included = k.camera_motion_included;
    c.motion_vectors_3d = k.motion_vectors_3d;
    c.reset = k.reset;
    c.orthographic = k.orthographic;
    c.mvec_dilated = k.mvec_dilated;
    c.mvec_jittered = k.mvec_jittered;
    c.min_relative_depth_separation = k.min_relative_depth_separation;
    return c;
}

// The mode follows the current upscale quality setting on every frame; sharpening is off, exposure
// fixed at 1 with auto exposure on.
sl_dlss_options options_of(const vk_tex_backend *output)
{
    sl_dlss_options o{};
    o.h = dlss_sl_header(kSlDlssOptionsType, kOptionsVersion);
    o.mode = dlss_mode_for_quality(g_settings.upscale_quality);
    o.output_width = output->width;
    o.output_height = output->height;
    o.sharpness = 0.0f;
    o.pre_exposure = 1.0f;
    o.exposure_scale = 1.0f;
    o.color_hdr = kSlFalse;
    o.auto_exposure = kSlTrue;
    o.alpha_upscaling = kSlFalse;
    return o;
}

// The whole image in its own format, in the general layout.
sl_resource resource_of(vk_tex_backend *t, uint32_t usage)
{
    sl_resource r{};
    r.h = dlss_sl_header(kSlResourceType, kResourceVersion);
    r.native = reinterpret_cast<void *>(t->image);
    // A 2D view of mip 0 and layer 0 in the image's own format.
    r.view = reinterpret_cast<void *>(vk_image_view(t, VK_IMAGE_VIEW_TYPE_2D, t->format, 0, 1, 0, 1, kIdentitySwizzle,
                                                    VK_IMAGE_ASPECT_COLOR_BIT));
    // Every resource is declared to Streamline as being in the general layout.
    r.state = VK_IMAGE_LAYOUT_GENERAL;
    r.width = t->width;
    r.height = t->height;
    r.format = t->format;
    r.levels = 1;
    r.layers = 1;
    r.usage = usage;
    return r;
}

sl_resource_tag tag_of(sl_resource *r, uint32_t type, uint32_t width, uint32_t height)
{
    sl_resource_tag t{};
    t.h = dlss_sl_header(kSlResourceTagType, kTagVersion);
    t.resource = r;
    t.type = type;
    // The extent always starts at the image origin.
    t.extent = {0, 0, width, height};
    return t;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) bool dlss_evaluate(VkCommandBuffer cb, vk_tex_backend *color,
                                                                     vk_tex_backend *motion, vk_tex_backend *depth,
                                                                     vk_tex_backend *output, vk_tex_backend *reactive,
                                                                     const float jitter[2], bool reset,
                                                                     const void *camera, const double m[16])
{
    dlss_state &g = dlss_bridge();
    // reactive alone may be null; any other missing argument or a bridge not ready gives false
    // before a frame token is taken.
    if (!g.ready || !cb || !color || !motion || !depth || !output || !jitter || !camera || !m) return false;
    sl_frame_token *token = nullptr;
    // The counter advances even when the token or any later step fails, so frame indices can skip.
    const uint32_t index = g.frame++;
    if (g.sl.get_new_frame_token(&token, &index) != 0 || !token) return false;
    dlss_constants k;
    // A singular projection stops here after the token was already taken.
    if (!dlss_constants_make(camera, m, jitter, reset, &k)) return false;
    const sl_viewport vp = viewport();
    const sl_constants c = constants_of(k);
    if (g.sl.set_constants(&c, token, &vp) != 0) return false;
    const sl_dlss_options o = options_of(output);
    if (g.sl.set_options(&vp, &o) != 0) return false;

    // Five slots, with the fifth filled only when a reactive image is given.
    sl_resource res[5] = {resource_of(color, kInputUsage), resource_of(depth, kInputUsage),
                          resource_of(motion, kInputUsage), resource_of(output, kOutputUsage)};
    // Depth, motion and reactive are tagged with the color image's extent; only the output uses
    // its own size.
    const uint32_t w = color->width, h = color->height;
    sl_resource_tag tags[5] = {tag_of(&res[0], kTagInput, w, h), tag_of(&res[1], kTagDepth, w, h),
                               tag_of(&res[2], kTagMotion, w, h), tag_of(&res[3], kTagOutput, output->width, output->height)};
    uint32_t count = 4;
    if (reactive) {
        res[4] = resource_of(reactive, kInputUsage);
        tags[count++] = tag_of(&res[4], kTagReactive, w, h);
    }
    // cb was handed to Streamline here too, so the executor's tracking is invalidated before
    // returning false.
    if (g.sl.set_tag_for_frame(token, &vp, tags, count, cb) != 0) {
        vk_external_state_changed();
        return false;
    }
    // The viewport's header is the only input chained to the evaluation.
    const sl_header *inputs[1] = {&vp.h};
    const sl_result r = g.sl.evaluate_feature(kSlFeatureDlss, token, inputs, 1, cb);
    // Streamline recorded into cb outside the executor's state tracking.
    vk_external_state_changed();
    if (r == 0) return true;
    std::snprintf(g.status, sizeof g.status, "DLSS dispatch falló (SDK %d); frame con escalado alternativo", (int)r);
    // failures is compared before it increments, so failures 0 to 4 are logged, five lines in all.
    if (g.failures++ < kLoggedFailures) std::fprintf(stderr, "[dlss] %s\n", g.status);
    return false;
}
