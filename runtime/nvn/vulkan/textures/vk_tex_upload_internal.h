#pragma once
/* The upload path's own pieces: the frame it counts by, the level copies,
 * the GPU deswizzle and its check. */
#include <stdint.h>

#include "runtime/core/plat/plat.h"
#include "runtime/nvn/texdata/tegra_layout.h"
#include "runtime/nvn/vulkan/textures/vk_texture.h"
#include "runtime/nvn/vulkan/device/vk_transient.h"

/* The frame change detection counts by: vk_frame_counter, or what a test
 * puts here (null restores it). */
typedef uint64_t (*vk_tex_frame_fn)(void);
void vk_tex_frame_source(vk_tex_frame_fn fn);

/* Change detection and copy of one texture (the guest-memory upload). */
void vk_tex_upload(struct nvn_texture *texture, vk_tex_backend *b);
/* Copies every level and layer of the texture into its image. */
void vk_tex_copy_levels(struct nvn_texture *texture, vk_tex_backend *b);

/* GPU deswizzle of one block-linear level from src into a fresh transient
 * range (returned through out, row bytes x blocks down x depth bytes at
 * out->offset); false when the host must do it. Records on cb. */
bool vk_gpu_deswizzle(VkCommandBuffer cb, const uint8_t *src, uint32_t row_bytes, uint32_t blocks_down,
                      uint32_t depth, uint32_t bh, uint32_t bd, vk_transient_alloc *out);
/* Deswizzle check (TAVO_DZ_CHECK): keeps a host copy of a GPU-deswizzled
 * level (taking ownership of host) to compare once the GPU is done. */
void vk_dz_check_add(uint8_t *host, const void *gpu, uint64_t size, uint32_t width, uint32_t height,
                     uint32_t nvn_format, uint32_t level);
bool vk_dz_pending(void);
void vk_dz_check_collect(void);
/* Checks and bad ones so far. */
void vk_dz_counts(uint64_t *checked, uint64_t *bad);
/* State of the GPU deswizzle: 0 not tried, 1 on, 2 off for good. */
int vk_gpu_deswizzle_state(void);

/* Sub-totals of the last upload in nanoseconds, for TAVO_PROF_UPLOAD's line:
 * texture patches, page tracking and hashing while detecting a change; the
 * upload command buffer, transient memory and the copies (linear rows made
 * and copies recorded) while copying. Cleared before each upload; executing
 * thread only. */
struct vk_upload_prof {
    uint64_t patch, watch, hash, cmd, transient, copy;
    double hashed_mb;
};
extern vk_upload_prof g_upload_prof;

/* Adds the time until the end of its scope to one sub-total. */
struct vk_prof_span {
    uint64_t &slot;
    uint64_t t0;
    explicit vk_prof_span(uint64_t &s) : slot(s), t0(plat_now_ns()) {}
    ~vk_prof_span() { slot += plat_now_ns() - t0; }
    vk_prof_span(const vk_prof_span &) = delete;
    vk_prof_span &operator=(const vk_prof_span &) = delete;
};
