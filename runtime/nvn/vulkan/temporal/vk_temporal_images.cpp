/* The temporal images, the HUD snapshot and the velocity note. The images
 * live for the process and are re-made when a size or format changes (the
 * old image goes once the GPU is done with it); the snapshot and the
 * velocity note count only in the present they were made in. */
#include <cstdio>

#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/device/vk_fatal.h"
#include "runtime/nvn/vulkan/device/vk_frames.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/device/vkq.h"
#include "runtime/nvn/vulkan/temporal/vk_temporal_internal.h"

namespace {

// The identity swizzle used for every view made here.
constexpr uint32_t kIdentity[4] = {VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                                   VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY};
// Game velocity is handed on only in this packed format.
constexpr VkFormat kVelocityFormat = VK_FORMAT_A2B10G10R10_UNORM_PACK32;
// Caps the HUD snapshot log lines; tmp_notes_reset restarts the count.
constexpr int kSnapshotLines = 5;

tmp_images g_images;
tmp_image g_hud;
// -1 means no snapshot. The other checks compare it with the current present count.
int64_t g_hud_present = -1;
int g_hud_lines;
tmp_velocity_note g_velocity;

/* The snapshot is sampled beside the game's image through a plain view: an
 * sRGB image is copied into its UNORM twin (the same texel size), so the
 * HUD composite compares stored bytes with stored bytes. */
VkFormat snapshot_format(VkFormat f)
{
    switch (f) {
    case VK_FORMAT_R8G8B8A8_SRGB: return VK_FORMAT_R8G8B8A8_UNORM;
    case VK_FORMAT_B8G8R8A8_SRGB: return VK_FORMAT_B8G8R8A8_UNORM;
    case VK_FORMAT_A8B8G8R8_SRGB_PACK32: return VK_FORMAT_A8B8G8R8_UNORM_PACK32;
    default: return f;
    }
}

int64_t now() { return (int64_t)renderer_present_count(); }

}  // namespace

extern "C" {

void tmp_image_keep(tmp_image *d, VkFormat format, uint32_t w, uint32_t h, VkImageUsageFlags usage)
{
    // An image with the same size and format is kept as it is.
    if (d->b.image && d->b.width == w && d->b.height == h && d->b.format == (uint32_t)format) return;
    if (d->b.image) {
        // Cached views go first. The image is deferred so GPU work still using it can finish.
        vk_views_forget(&d->b);
        vk_defer_image(d->b.image, d->b.mem);
    }
    *d = tmp_image{};
    VkImageCreateInfo ci{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = format;
    ci.extent = {w, h, 1};
    ci.mipLevels = 1;
    ci.arrayLayers = 1;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.usage = usage;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    VK_CHECK(vmaCreateImage(g_vk.vma, &ci, &ai, &d->b.image, &d->b.mem, NULL));
    d->b.format = format;
    d->b.image_type = VK_IMAGE_TYPE_2D;
    d->b.view_type = VK_IMAGE_VIEW_TYPE_2D;
    d->b.width = w;
    d->b.height = h;
    d->b.depth = d->b.layers = d->b.levels = d->b.samples = 1;
    d->b.aspect = VK_IMAGE_ASPECT_COLOR_BIT;
    d->b.gpu_owned = 1;
    // Moves the new image to the general layout on the current command buffer, the layout the
    // copies here use.
    vk_image_init_layout(vk_cmd(), d->b.image, d->b.aspect);
    d->view = vk_image_view(&d->b, VK_IMAGE_VIEW_TYPE_2D, format, 0, 1, 0, 1, kIdentity, VK_IMAGE_ASPECT_COLOR_BIT);
}

tmp_images *tmp_images_get(void) { return &g_images; }

void tmp_images_keep(uint32_t render_w, uint32_t render_h, uint32_t out_w, uint32_t out_h)
{
    tmp_images &t = g_images;
    // The four inputs share the render extent. The output takes the present extent and can also be
    // a copy source.
    tmp_image_keep(&t.color, VK_FORMAT_R8G8B8A8_UNORM, render_w, render_h, TMP_USAGE_COPIED);
    tmp_image_keep(&t.motion, VK_FORMAT_R16G16_SFLOAT, render_w, render_h, TMP_USAGE_COPIED);
    tmp_image_keep(&t.depth, VK_FORMAT_R32_SFLOAT, render_w, render_h, TMP_USAGE_COPIED);
    tmp_image_keep(&t.reactive, VK_FORMAT_R8_UNORM, render_w, render_h, TMP_USAGE_COPIED);
    tmp_image_keep(&t.output, VK_FORMAT_R8G8B8A8_UNORM, out_w, out_h,
                   TMP_USAGE_RENDER | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
}

void tmp_hud_snapshot(VkCommandBuffer cb, struct vk_tex_backend *record)
{
    if (!record || !record->image || !cb) return;
    if (record->aspect & (VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT)) return;
    // A copy takes one 2D single-sample level; anything else has no snapshot.
    if (record->image_type != VK_IMAGE_TYPE_2D || record->samples > 1 || !record->width || !record->height) return;
    // A second call in the same present does nothing, so the first image before the HUD is kept.
    if (g_hud_present == now()) return;
    // Example: an R8G8B8A8_SRGB colour image is kept in R8G8B8A8_UNORM; both have 4-byte texels,
    // so the copy is a plain byte copy.
    tmp_image_keep(&g_hud, snapshot_format((VkFormat)record->format), record->width, record->height,
                   TMP_USAGE_SNAPSHOT);
    // Barriers order the copy after the game's writes and before the HUD draws over the source.
    vk_full_barrier(cb);
    VkImageCopy r{};
    r.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    r.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    r.extent = {record->width, record->height, 1};
    q_vkCmdCopyImage(cb, record->image, VK_IMAGE_LAYOUT_GENERAL, g_hud.b.image, VK_IMAGE_LAYOUT_GENERAL, 1, &r);
    vk_full_barrier(cb);
    g_hud_present = now();
    if (tmp_switches_get()->log && g_hud_lines < kSnapshotLines) {
        g_hud_lines++;
        std::fprintf(stderr, "[tmp] HUD snapshot frame %llu: %ux%u\n", (unsigned long long)g_hud_present,
                     record->width, record->height);
    }
}

int tmp_hud_started(void) { return g_hud_present == now(); }

VkImageView tmp_hud_scene_view(uint32_t width, uint32_t height)
{
    if (tmp_switches_get()->no_hud_mask || !g_hud.b.image) return VK_NULL_HANDLE;
    // Only a snapshot of this present at exactly the asked size is handed out.
    if (g_hud.b.width != width || g_hud.b.height != height || g_hud_present != now()) return VK_NULL_HANDLE;
    return g_hud.view;
}

int64_t tmp_hud_present(void) { return g_hud_present; }

const tmp_image *tmp_hud_image(void) { return &g_hud; }

// The pre-HUD snapshot replaces the colour input when it was taken this present at the colour
// image's size; otherwise the live view is used.
VkImageView tmp_color_input(const vk_tex_backend *color, VkImageView color_view)
{
    if (tmp_switches_get()->no_hud_mask || !g_hud.b.image || g_hud_present != now()) return color_view;
    if (!color || g_hud.b.width != color->width || g_hud.b.height != color->height) return color_view;
    return g_hud.view;
}

void tmp_set_velocity(struct vk_tex_backend *record)
{
    if (!record) return;
    const uint64_t n = renderer_present_count();
    // prev_present moves only when the same record is noted in a new present. Example: noted in
    // 10, then in 12, gives prev_present 10 and present 12; a second note in 12 changes nothing.
    if (g_velocity.record == record && g_velocity.present != n) g_velocity.prev_present = g_velocity.present;
    g_velocity.record = record;
    g_velocity.present = n;
}

void tmp_note_target(struct vk_tex_backend *record)
{
    // Refreshes the present only for the record already noted as velocity, and only with
    // TAVO_TMP_VEL_KEEP on.
    if (!record || record != g_velocity.record || !tmp_switches_get()->vel_keep) return;
    tmp_set_velocity(record);
}

const tmp_velocity_note *tmp_velocity_get(void) { return &g_velocity; }

VkImageView tmp_game_velocity(int m_valid)
{
    const tmp_velocity_note &v = g_velocity;
    if (!tmp_switches_get()->game_vel || !m_valid || !v.record || !v.record->image) return VK_NULL_HANDLE;
    // Only a note from this present, in the packed format, yields a view.
    if (v.present != renderer_present_count() || v.record->format != (uint32_t)kVelocityFormat) return VK_NULL_HANDLE;
    return vk_image_view(v.record, VK_IMAGE_VIEW_TYPE_2D, kVelocityFormat, 0, 1, 0, 1, kIdentity,
                         VK_IMAGE_ASPECT_COLOR_BIT);
}

void tmp_record_released(struct vk_tex_backend *record)
{
    // Forgets the note so no released image is viewed or compared later.
    if (record && record == g_velocity.record) g_velocity = tmp_velocity_note{};
}

// Clears the snapshot present, its log count and the velocity note; the images themselves stay.
void tmp_notes_reset(void)
{
    g_hud_present = -1;
    g_hud_lines = 0;
    g_velocity = tmp_velocity_note{};
}

}  // extern "C"
