#pragma once
/* Samplers, texture pools and sampler pools: the sampler state the sampler
 * cache takes, the pool host object and its entries that the renderer reads
 * when it binds textures, and the two process-wide pool registries. */
#include <stddef.h>
#include <stdint.h>

#include "runtime/nvn/nvn_texture.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A sampler's state (72 bytes): bytes 8 to 79 of the sampler builder. It is
 * both the host object of a sampler and the entry of a sampler pool. */
typedef struct nvn_sampler_state {
    uint32_t min_filter;
    uint32_t mag_filter;
    uint32_t wrap_s;
    uint32_t wrap_t;
    uint32_t wrap_r;
    uint32_t compare_mode;
    uint32_t compare_func;
    uint32_t reduction_filter;
    float min_lod;
    float max_lod;
    float lod_bias;
    float max_anisotropy;
    uint32_t border_color[4]; /* float, signed or unsigned, as the game set it */
    /* 0 as the front end writes it (builder bytes 72-79); the sampler
     * translation may hang its Vulkan sampler variants here. */
    uint64_t vk_variants;
} nvn_sampler_state;

/* The game's sampler builder (80 bytes). SetDefaults keeps the device. */
typedef struct nvn_sampler_builder {
    uint64_t device;
    nvn_sampler_state state;
} nvn_sampler_builder;

/* One texture-pool entry (48 bytes). */
typedef struct nvn_texture_pool_entry {
    uint64_t texture;    /* nvn_texture of the registered texture, 0 = empty */
    uint8_t view[28];    /* first bytes of the view given, zero when none */
    uint8_t has_view;    /* 1 when a view was given */
    uint8_t zero[3];
    uint32_t present_count; /* renderer_present_count at registration */
    /* 0 as prepared; the pool write stores here the target of the texture
     * the entry named before (NVN_POOL_NO_TEXTURE_TARGET when none). */
    uint32_t previous_target;
} nvn_texture_pool_entry;

#define NVN_POOL_NO_TEXTURE_TARGET 255u

/* Host object of a texture or sampler pool. */
typedef struct nvn_pool {
    uint64_t base;  /* guest address of the pool's memory */
    int32_t count;  /* entries */
    void *entries;  /* count nvn_texture_pool_entry or nvn_sampler_state */
} nvn_pool;

/* The game's texture or sampler pool object. */
typedef struct nvn_pool_object {
    uint64_t pool; /* nvn_pool */
    uint64_t memory_pool;
    uint64_t offset;
    int32_t count;
    uint32_t zero;
} nvn_pool_object;

#define NVN_POOL_REGISTRY_SLOTS 64

/* Registered pools, filled from the first free slot; readers stop at the
 * first empty (0) slot. Only appended to until the module reset. */
extern nvn_pool *g_texture_pools[NVN_POOL_REGISTRY_SLOTS];
extern nvn_pool *g_sampler_pools[NVN_POOL_REGISTRY_SLOTS];

/* Replaces by 0 every texture-pool entry that names `texture` (an
 * nvn_texture), in every texture pool created, registered or not. */
void nvn_pools_forget_texture(uint64_t texture);
/* The nvn_pool of the game's pool object (0 for address 0). */
uint64_t nvn_find_pool(uint64_t ignored, uint64_t pool_object);

#ifdef __cplusplus
}

static_assert(sizeof(nvn_sampler_state) == 72, "sampler state");
static_assert(offsetof(nvn_sampler_state, wrap_s) == 8, "wrap");
static_assert(offsetof(nvn_sampler_state, compare_mode) == 20, "compare mode");
static_assert(offsetof(nvn_sampler_state, reduction_filter) == 28, "reduction");
static_assert(offsetof(nvn_sampler_state, min_lod) == 32, "LOD clamp");
static_assert(offsetof(nvn_sampler_state, lod_bias) == 40, "LOD bias");
static_assert(offsetof(nvn_sampler_state, max_anisotropy) == 44, "anisotropy");
static_assert(offsetof(nvn_sampler_state, border_color) == 48, "border colour");
static_assert(offsetof(nvn_sampler_state, vk_variants) == 64, "tail");
static_assert(sizeof(nvn_sampler_builder) == 80, "sampler builder");
static_assert(offsetof(nvn_sampler_builder, state) == 8, "builder state");
static_assert(sizeof(nvn_texture_pool_entry) == 48, "texture pool entry");
static_assert(offsetof(nvn_texture_pool_entry, view) == 8, "view");
static_assert(offsetof(nvn_texture_pool_entry, has_view) == 36, "has view");
static_assert(offsetof(nvn_texture_pool_entry, present_count) == 40, "present count");
static_assert(offsetof(nvn_texture_pool_entry, previous_target) == 44, "previous target");
static_assert(offsetof(nvn_pool, count) == 8 && offsetof(nvn_pool, entries) == 16, "pool");
static_assert(offsetof(nvn_pool_object, memory_pool) == 8 && offsetof(nvn_pool_object, offset) == 16 &&
                  offsetof(nvn_pool_object, count) == 24,
              "pool object");
#endif
