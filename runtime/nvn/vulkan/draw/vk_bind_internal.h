#pragma once
/* What the binding's own units and tests share: the per-unit records the
 * resolution-scale block (RScale) is built from, and the block's fill. */
#include <stdint.h>

#include <vulkan/vulkan.h>

struct nvn_texture;
struct nvn_texture_pool_entry;

#ifdef __cplusplus
extern "C" {
#endif

/* One texture unit as the RScale block sees it. */
typedef struct vk_rscale_unit {
    float sx, sy;     /* the texture's render scale */
    uint8_t d16;      /* a D16 texture */
    uint8_t scene;    /* the backend carries the scene-target mark */
    uint32_t w, h;    /* the texture's own size */
    uint32_t aw, ah;  /* the backend's allocated size */
} vk_rscale_unit;

#define VK_RSCALE_UNITS 64

/* Fills the 129 vec4 of RScale: vec4 0 = resolution (1, 1, 0, 0 when
 * null); vec4 1 + n = {sx, sy, d16, 0} for n < count; vec4 65 + n = the
 * sampling correction of a scene target scaled unevenly (fragment stage
 * with the draw's correction switch only), zero otherwise. */
void vk_rscale_fill(const vk_rscale_unit *units, uint32_t count, int fragment, int correction,
                    const float *resolution, float out[516]);

/* The texture view memo. The view of a texture through a pool entry for a
 * shader texture kind (alias source followed, as vk_view makes it), kept
 * while the frame (vk_tex_frame) and the view generation stay the same;
 * TOLVENAR_VK_NO_TEX_MEMO turns the memo off. *mismatch: vk_view reported a
 * kind mismatch (only when the view was made now). */
VkImageView vk_view_memo(struct nvn_texture *texture, const struct nvn_texture_pool_entry *entry, uint32_t type,
                         uint8_t *mismatch);
/* The hash of a pool entry's 28-byte view copy (0 without a view). */
uint64_t vk_view_copy_hash(const uint8_t view[28], uint8_t has_view);
uint64_t vk_view_memo_hits(void);
/* Forgets every entry (device reset). */
void vk_view_memo_reset(void);

#ifdef __cplusplus
}
#endif
