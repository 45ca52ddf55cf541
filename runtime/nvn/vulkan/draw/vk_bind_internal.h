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

/* ---- trace lines (vk_bind_traces.cpp) ---- */

/* The program the lines name: set by each stage built and by the draw
 * before it resolves its fragment textures. */
typedef struct vk_bind_program_names {
    uint64_t vs, fs, fp; /* vertex and fragment code, fragment fingerprint */
} vk_bind_program_names;
extern vk_bind_program_names g_vk_bind_names;

/* "[tex-fix] <why>: ..." once per (shader, stage, unit, pool slot, type),
 * 128 kept. */
void vk_bind_tex_fix(const char *why, int stage, int unit, uint32_t pool_slot, int type, const struct nvn_texture *t);
/* A unit sampling an empty pool entry: the "[glitch]" line (TAVO_GLITCH_WATCH
 * a non-zero number, 400 at most) and the "[tex-fix]" line. */
void vk_bind_empty_slot_lines(int stage, int unit, uint32_t pool_slot, int type);
/* TAVO_GLITCH_WATCH present: a texture whose view cannot take the shader's
 * type, which samples black (2000 lines at most). */
void vk_bind_mismatch_line(int stage, int unit, uint32_t pool_slot, int type, const struct nvn_texture *t,
                           const struct nvn_texture_pool_entry *e);
/* TAVO_TRACE_WIDE on a debug frame: a scene target sampled outside the
 * vertex stage at two different scales. */
void vk_bind_wide_sample_line(int stage, int unit, const struct nvn_texture *t, const float scale[2]);
/* TAVO_TRACE_CB's level on a debug frame (0 off, 1, or 2 for "2"), and its
 * lines of a stage's storage buffers and of one constant buffer. */
int vk_bind_cb_trace(void);
void vk_bind_trace_storage(int stage);
void vk_bind_trace_cbuf(int stage, uint32_t n, uint64_t address, uint64_t size, const void *bytes);
/* TAVO_DUMP_FS_HASH (0 unset), and the "[tex-fix] cb4" line of its
 * shader's fragment buffer 4 (the first 6 draws, then every 200th; 100
 * lines at most). */
uint64_t vk_bind_dump_hash(void);
struct vk_bind_request;
void vk_bind_cb4_line(const struct vk_bind_request *q, uint64_t address, uint64_t bound, uint64_t used);

#ifdef __cplusplus
}
#endif
