/* Stand-ins for what frame presentation owns and has not built yet: GPU
 * timing and pacing, the statistics and metrics, the presentation
 * diagnostics and the raw frame recorder. Each later unit deletes its entry
 * here when it lands. */
#include "runtime/nvn/vulkan/frame/vk_present_pending.h"

#include "runtime/nvn/nvn.h"
#include "runtime/nvn/vulkan/exec/vk_exec.h"
#include "runtime/nvn/vulkan/frame/vk_rec.h"
#include "runtime/nvn/vulkan/frame/vk_timing.h"
#include "runtime/nvn/vulkan/frame/vk_window.h"

extern "C" {

/* No GPU timing yet: unknown, no queries, never in the 30 fps mode. */
double vk_native_gpu_ms(void) { return -1.0; }
int vk_timing_wanted(void) { return 0; }
void vk_gpuprof_mark(VkCommandBuffer cb, const char *fmt, ...)
{
    (void)cb;
    (void)fmt;
}
void vk_timing_harvest(struct vk_ring_slot_rec *slot, int slot_index)
{
    (void)slot;
    (void)slot_index;
}
int vk_pace_thirty(void) { return 0; }
void vk_gpu_times_reset(void) {}
void vk_pace_frame(void) {}

/* No statistics lines or metrics file yet. */
void vk_prof_frame(uint64_t frame, uint64_t present_ns)
{
    (void)frame;
    (void)present_ns;
}
void vk_metrics_frame(uint64_t frame, uint64_t now_ns, uint64_t present_ns)
{
    (void)frame;
    (void)now_ns;
    (void)present_ns;
}
uint8_t renderer_origin_lower_left(void) { return nvn_window_origin() == 0 ? 1 : 0; }

/* No raw frame recorder yet. */
void vk_rec_toggle(void) {}
/* Nothing takes the input script's window shots yet. */
char g_window_shot_request[256];

/* No presentation diagnostics yet. */
void vk_pdiag_enter(struct nvn_texture *texture, uint64_t present, uint64_t draws_since_present)
{
    (void)texture;
    (void)present;
    (void)draws_since_present;
}
void vk_pdiag_image(struct vk_tex_backend *image, uint64_t present)
{
    (void)image;
    (void)present;
}
void vk_pdiag_hitch(uint64_t present) { (void)present; }
void vk_pdiag_stats(void) {}
void vk_pdiag_interval(uint64_t frame, int flush)
{
    (void)frame;
    (void)flush;
}
void vk_pdiag_slow(uint64_t frame) { (void)frame; }
void vk_pdiag_tail(struct nvn_texture *texture, uint64_t frame)
{
    (void)texture;
    (void)frame;
}

}  // extern "C"
