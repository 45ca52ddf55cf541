/* Stand-ins for what frame presentation calls of components that are not
 * built yet. All weak: a component's own definition replaces its entry when
 * linked, and the component deletes the entry when it lands. */
#include "runtime/nvn/vulkan/vk_present_pending.h"

#include "runtime/nvn/nvn.h"
#include "runtime/nvn/vulkan/vk_pipeline.h"
#include "runtime/nvn/vulkan/vk_present_internal.h"

#define PENDING __attribute__((weak))

extern "C" {

/* No pipeline prewarming: nothing to wait for; only the hold's maintenance
 * (retired pipelines the GPU has passed are destroyed). */
PENDING uint8_t vk_prewarm_hold(uint64_t draws_since_present)
{
    (void)draws_since_present;
    vk_build_maintain();
    return 0;
}
/* No GPU timing yet: unknown. */
PENDING double vk_native_gpu_ms(void) { return -1.0; }
PENDING void vk_pace_frame(void) {}
PENDING void vk_prof_frame(uint64_t frame, uint64_t present_ns)
{
    (void)frame;
    (void)present_ns;
}
PENDING void vk_metrics_frame(uint64_t frame, uint64_t now_ns, uint64_t present_ns)
{
    (void)frame;
    (void)now_ns;
    (void)present_ns;
}
PENDING uint8_t renderer_origin_lower_left(void) { return nvn_window_origin() == 0 ? 1 : 0; }
/* No movie library yet. */
PENDING bool tavo_movie_playing(void) { return false; }

/* No options menu yet: nothing to open, count or draw. */
PENDING void menu_test_open(void) {}
PENDING void menu_fps_tick(uint64_t now_ns) { (void)now_ns; }
PENDING void menu_render(VkCommandBuffer cb, uint32_t width, uint32_t height)
{
    (void)cb;
    (void)width;
    (void)height;
}

/* Game hooks: the whole image, the factor unchanged, nothing per frame. */
PENDING void widescreen_frame_end(uint64_t present) { (void)present; }
PENDING float *widescreen_present_crop(uint64_t present, uint64_t unused, float *out)
{
    (void)present;
    (void)unused;
    out[0] = 0.0f;
    out[1] = 0.0f;
    out[2] = 1.0f;
    out[3] = 1.0f;
    return out;
}
PENDING double widescreen_set_factor(double factor) { return factor; }
PENDING void warp_frame(uint64_t present) { (void)present; }
PENDING void reboot_test_frame(uint64_t present) { (void)present; }
PENDING void save_editor_frame(void) {}

/* No frame generation yet. */
PENDING VkImageView tmp_fg_hudless_target(void) { return VK_NULL_HANDLE; }

/* No presentation diagnostics yet. */
PENDING void vk_pdiag_enter(struct nvn_texture *texture, uint64_t present, uint64_t draws_since_present)
{
    (void)texture;
    (void)present;
    (void)draws_since_present;
}
PENDING void vk_pdiag_image(struct vk_tex_backend *image, uint64_t present)
{
    (void)image;
    (void)present;
}
PENDING void vk_pdiag_hitch(uint64_t present) { (void)present; }
PENDING void vk_pdiag_stats(void) {}
PENDING void vk_pdiag_interval(uint64_t frame, int flush)
{
    (void)frame;
    (void)flush;
}
PENDING void vk_pdiag_slow(uint64_t frame) { (void)frame; }
PENDING void vk_pdiag_tail(struct nvn_texture *texture, uint64_t frame)
{
    (void)texture;
    (void)frame;
}

}  // extern "C"
