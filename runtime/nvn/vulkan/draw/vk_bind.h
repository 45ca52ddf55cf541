#pragma once
/* Shader resource binding: one stage's descriptor set filled from the
 * executor state before a draw or a dispatch (constant buffers copied from
 * guest memory, textures and images through the pools, the special blocks,
 * the guest-memory buffers). Sets are cached per submission, so identical
 * bindings in one submission cost no descriptor update. Executor thread. */
#include <stdint.h>

#include <vulkan/vulkan.h>

#include "runtime/nvn/maxwell/maxwell.h"
#include "runtime/nvn/vulkan/pipelines/vk_shaders.h"

#ifdef __cplusplus
extern "C" {
#endif

struct nvn_texture;
struct nvn_program_stage;

/* Shader binding scheme: bindings of one stage's set. */
enum {
    VK_BIND_CBUF_LAST = 16, /* 0..16 constant buffers */
    VK_BIND_GMEM = 17,
    VK_BIND_RSCALE = 18,
    VK_BIND_TINT = 19,
    VK_BIND_GMAP = 20,
    VK_BIND_GFAST = 21,
    VK_BIND_XFBP = 22,
    VK_BIND_TEXTURE0 = 32,
    VK_BIND_IMAGE0 = 100,
};

#define VK_BIND_RSCALE_BYTES 2064u /* 129 vec4 */
#define VK_BIND_TINT_BYTES 32u
#define VK_BIND_GMAP_BYTES 272u
#define VK_BIND_XFBP_BYTES 32u
#define VK_BIND_CB0_BYTES 2048u

/* One combined image sampler or storage image. */
typedef struct vk_tex_desc {
    VkSampler sampler;
    VkImageView view;
    VkImageLayout layout;
} vk_tex_desc;

/* What one stage's set is built from. Optional pointers may be null. */
typedef struct vk_bind_request {
    const vk_binding_entry *bindings; /* the program's reflection (all sets) */
    uint32_t binding_count;
    VkDescriptorSetLayout layout;
    uint32_t set;                     /* 0 vertex or compute, 1 fragment, 2 geometry */
    int stage;                        /* exec stage: 0 vertex, 1 fragment, 2 geometry, 5 compute */
    const maxwell_result *result;     /* the stage's translation */
    const struct nvn_program_stage *code; /* for cb1: constants after the code; null = none */
    const float *resolution;          /* 4 floats, RScale vec4 0 */
    const void *tint;                 /* 32 bytes */
    const uint32_t *groups;           /* compute group counts x, y, z */
    const vk_tex_desc *textures;      /* already resolved texture units */
    const void *gmap;                 /* 272 bytes (compute) */
    const void *xfbp;                 /* 32 bytes */
    uint8_t rscale_correction;        /* the draw's sampling-correction switch */
    uint64_t vs_code, fs_code;        /* names in audit lines */
    uint64_t fs_fingerprint;          /* the draw's fragment fingerprint (colour fix) */
} vk_bind_request;

/* Returns the descriptor set to bind (from the cache or newly written).
 * Returns VK_NULL_HANDLE when a constant buffer lies outside the guest
 * window: the caller skips the draw whole (logged once). */
VkDescriptorSet vk_bind_stage(const vk_bind_request *request);

/* One texture unit of `stage` for the slot whose handle lies at
 * `handle_offset` in the driver constant buffer: {sampler, view, layout}
 * (dummy view and default sampler when missing), its scale pair and the
 * texture's size. sampler_type / shadow as the translation gives them. */
void vk_bind_texture(int stage, const maxwell_tex_slot *slot, vk_tex_desc *out, float scale[2], uint32_t size[2]);
/* The texture behind a texture slot of `stage`, or null. */
struct nvn_texture *vk_unit_texture(int stage, const maxwell_tex_slot *slot);
/* The pool entry a slot of `stage` names: its texture unit, or its image
 * unit for handle offsets 281 to 351; null when the handle names nothing in
 * the bound texture pool. */
struct nvn_texture_pool_entry;
const struct nvn_texture_pool_entry *vk_slot_entry(int stage, const maxwell_tex_slot *slot);

/* The program whose shaders the lines of the next bindings name (the draw
 * tells it before it resolves its fragment textures). */
void vk_bind_names(uint64_t vs_code, uint64_t fs_code, uint64_t fs_fingerprint);
/* Whether the colour fix applied to the last fragment constant buffer 4
 * bound (TAVO_BLUE_FIX's shader, or TAVO_DUMP_FS_HASH's). */
int vk_bind_colour_fixed(void);

/* Prints "[audit] %s\n" once per distinct text (1024 remembered). */
void vk_audit(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* Counters since the start. */
typedef struct vk_bind_counts {
    uint64_t set_hits;    /* sets reused from the cache */
    uint64_t set_updates; /* sets written */
    uint64_t cb_copies;   /* constant-buffer copies made from guest memory */
    uint64_t cb_skips;    /* stages refused for an address outside the guest window */
} vk_bind_counts;
void vk_bind_counters(vk_bind_counts *out);
/* Sets a like draw takes again without asking for them: counted as the
 * hits they would have been. */
void vk_bind_hits_note(uint32_t sets);
/* Empties the descriptor-set cache and the constant-buffer copy cache
 * (device reset). */
void vk_desc_cache_reset(void);

#ifdef __cplusplus
}
#endif
