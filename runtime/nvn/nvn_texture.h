#pragma once
/* Textures and texture views: the game's builder and view objects and the
 * host texture the texture backend, the executor and the present path read.
 * Every layout here is a format; offsets are checked below. */
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "runtime/nvn/texdata/tegra_layout.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Target codes as the front end reads them. */
enum nvn_texture_target_code {
    NVN_TARGET_1D = 0,
    NVN_TARGET_2D = 1,
    NVN_TARGET_3D = 2,
    NVN_TARGET_1D_ARRAY = 3,
    NVN_TARGET_2D_ARRAY = 4,
    NVN_TARGET_2D_MULTISAMPLE_ARRAY = 6,
    NVN_TARGET_CUBEMAP = 8, /* six layers */
    NVN_TARGET_CUBEMAP_ARRAY = 9,
    NVN_TARGET_BUFFER = 10, /* storage = width texels */
};

/* Texture builder flags. */
#define NVN_TEXTURE_FLAG_VIDEO 0x2u
#define NVN_TEXTURE_FLAG_SCALABLE 0x8u /* may receive a render-scale class */
#define NVN_TEXTURE_FLAG_LINEAR 0x10u  /* linear rows with a stride */

/* The game's texture builder (96 bytes). SetDefaults keeps the device. */
typedef struct nvn_texture_builder {
    uint64_t device;
    uint32_t flags;
    uint32_t target;
    uint32_t width;
    uint32_t height;
    uint32_t depth;
    uint32_t levels;
    uint32_t format;
    uint32_t samples;
    uint8_t swizzle[4]; /* red, green, blue, alpha sources */
    uint32_t depth_stencil_mode;
    uint64_t stride;          /* linear textures */
    uint64_t memory_pool;     /* the game's memory-pool object */
    uint64_t offset;          /* in the pool */
    uint64_t packaged_data;   /* packaged texture data address */
    uint64_t packaged_layout; /* first 8 bytes of the packaged-layout object */
    uint32_t gl_name;
    uint32_t zero;
} nvn_texture_builder;

/* Set-mask bits of a texture view. */
#define NVN_VIEW_SET_LEVELS 0x1u
#define NVN_VIEW_SET_LAYERS 0x2u
#define NVN_VIEW_SET_FORMAT 0x4u
#define NVN_VIEW_SET_SWIZZLE 0x8u
#define NVN_VIEW_SET_DEPTH_STENCIL 0x10u
#define NVN_VIEW_SET_TARGET 0x20u

/* The game's texture view (40 bytes). Records and pool entries copy its
 * first NVN_VIEW_BYTES (28) bytes; a copy decodes with this struct too. */
typedef struct nvn_texture_view {
    uint32_t set_mask;
    uint16_t base_level;
    uint16_t level_count;
    uint16_t base_layer;
    uint16_t layer_count;
    uint32_t format;
    uint32_t target;
    uint32_t depth_stencil_mode;
    uint8_t swizzle[4];
    uint8_t zero[12];
} nvn_texture_view;

struct vk_tex_backend;

/* The host texture (zero-filled at creation; the game's texture object
 * holds its address in its first 8 bytes). It never changes after
 * Initialize except for its label and the backend pointer. */
typedef struct nvn_texture {
    tegra_layout layout; /* layout.format is the format-table row */
    uint32_t target;
    uint32_t format;
    uint32_t flags;
    uint32_t width;
    uint32_t height;
    uint32_t depth;
    uint32_t levels; /* at least 1 */
    uint32_t samples;
    uint32_t depth_stencil_mode;
    uint8_t swizzle[4];
    uint64_t stride;
    uint64_t address;     /* guest address of the texels, 0 without a pool */
    uint64_t memory_pool; /* nvn_memory_pool, 0 when none */
    uint64_t offset;
    struct vk_tex_backend *backend; /* set by the texture backend on first use */
    uint64_t debug_id;
    char label[64];
} nvn_texture;

/* Runs fn(texture, ctx) with the host texture behind the game's texture
 * object at `object`, while that texture lives (initialised and not yet
 * finalised) and the object still names it; a finalise waits until fn has
 * returned. False, with fn not run, for any other address. Any thread. */
bool nvn_texture_with_live(uint64_t object, void (*fn)(struct nvn_texture *texture, void *ctx), void *ctx);

/* Frees a finalised texture's host object (the render worker does it
 * once queued work that names it has run). */
void nvn_texture_release(uint64_t texture);

/* The target code of an nvn_texture (its address). */
uint32_t nvn_texture_target(uint64_t texture);

/* The layout a builder describes: target rules, levels, block height and
 * depth, and the packaged-layout override. */
void nvn_texture_layout_from_builder(tegra_layout *out, const nvn_texture_builder *builder);

#ifdef __cplusplus
}

static_assert(sizeof(nvn_texture_builder) == 96, "texture builder");
static_assert(offsetof(nvn_texture_builder, flags) == 8, "flags");
static_assert(offsetof(nvn_texture_builder, target) == 12, "target");
static_assert(offsetof(nvn_texture_builder, width) == 16, "width");
static_assert(offsetof(nvn_texture_builder, levels) == 28, "levels");
static_assert(offsetof(nvn_texture_builder, format) == 32, "format");
static_assert(offsetof(nvn_texture_builder, samples) == 36, "samples");
static_assert(offsetof(nvn_texture_builder, swizzle) == 40, "swizzle");
static_assert(offsetof(nvn_texture_builder, depth_stencil_mode) == 44, "depth-stencil mode");
static_assert(offsetof(nvn_texture_builder, stride) == 48, "stride");
static_assert(offsetof(nvn_texture_builder, memory_pool) == 56, "pool");
static_assert(offsetof(nvn_texture_builder, offset) == 64, "offset");
static_assert(offsetof(nvn_texture_builder, packaged_data) == 72, "packaged data");
static_assert(offsetof(nvn_texture_builder, packaged_layout) == 80, "packaged layout");
static_assert(offsetof(nvn_texture_builder, gl_name) == 88, "GL name");

static_assert(sizeof(nvn_texture_view) == 40, "texture view");
static_assert(offsetof(nvn_texture_view, base_level) == 4, "levels");
static_assert(offsetof(nvn_texture_view, base_layer) == 8, "layers");
static_assert(offsetof(nvn_texture_view, format) == 12, "format");
static_assert(offsetof(nvn_texture_view, target) == 16, "target");
static_assert(offsetof(nvn_texture_view, depth_stencil_mode) == 20, "depth-stencil mode");
static_assert(offsetof(nvn_texture_view, swizzle) == 24, "swizzle");
static_assert(offsetof(nvn_texture_view, zero) == 28, "copied bytes");

static_assert(sizeof(tegra_layout) == 40, "layout first");
static_assert(offsetof(nvn_texture, target) == 40, "target");
static_assert(offsetof(nvn_texture, format) == 44, "format");
static_assert(offsetof(nvn_texture, flags) == 48, "flags");
static_assert(offsetof(nvn_texture, width) == 52, "width");
static_assert(offsetof(nvn_texture, height) == 56, "height");
static_assert(offsetof(nvn_texture, depth) == 60, "depth");
static_assert(offsetof(nvn_texture, levels) == 64, "levels");
static_assert(offsetof(nvn_texture, samples) == 68, "samples");
static_assert(offsetof(nvn_texture, depth_stencil_mode) == 72, "depth-stencil mode");
static_assert(offsetof(nvn_texture, swizzle) == 76, "swizzle");
static_assert(offsetof(nvn_texture, stride) == 80, "stride");
static_assert(offsetof(nvn_texture, address) == 88, "address");
static_assert(offsetof(nvn_texture, memory_pool) == 96, "memory pool");
static_assert(offsetof(nvn_texture, offset) == 104, "offset");
static_assert(offsetof(nvn_texture, backend) == 112, "backend");
static_assert(offsetof(nvn_texture, debug_id) == 120, "debug id");
static_assert(offsetof(nvn_texture, label) == 128, "label");
static_assert(sizeof(nvn_texture) == 192, "host texture");
#endif
