#pragma once
/* Vertex and index input of a draw: per range the cheapest valid source (a
 * mirror of a shader-written range, the vertex cache, a direct read of the
 * imported guest heap, or a copy into transient memory), and the index
 * conversions Vulkan cannot draw natively (8-bit indices, fans, polygons,
 * quads). Executor thread only. */
#include <stdint.h>

#include <vulkan/vulkan.h>

#ifdef __cplusplus
#include <atomic>
extern "C" {
#endif

#define VK_INPUT_STREAMS 17 /* 16 guest streams and the default stream */
#define VK_VCACHE_ENTRIES 8192u
#define VK_VCACHE_BUDGET 0x30000000ull /* 768 MiB */
#define VK_VCACHE_ENTRY_MAX 0x4000000ull /* 64 MiB */
/* Above this many indices or vertices a draw is skipped: a garbage count
 * would otherwise ask for gigabytes of copies. */
#define VK_INPUT_COUNT_CAP (1u << 26)

/* One draw's input as the draw records it (through its state filter). */
typedef struct vk_input_draw {
    uint32_t mode;            /* NVN primitive mode */
    uint8_t indexed;
    uint32_t index_type;      /* 0 8-bit, 1 16-bit, 2 32-bit */
    uint32_t count;           /* vertices or indices */
    uint64_t index_address;   /* indexed draws */
    int32_t base_vertex;      /* indexed draws */
    uint32_t first_vertex;    /* arrays */
    uint32_t first_instance;
    uint32_t instance_count;  /* at least 1 */
    /* from the pipeline key */
    uint32_t stream_mask;     /* bit 16: the default stream */
    const uint32_t *stream_strides;  /* 17 */
    const uint32_t *stream_divisors; /* 17 */
} vk_input_draw;

typedef struct vk_input_plan {
    uint8_t index_bound;      /* draw indexed */
    VkBuffer index_buffer;
    uint64_t index_offset;
    VkIndexType index_type;
    uint32_t draw_count;      /* indices (expanded) or vertices to draw */
    int32_t base_vertex;      /* 0 for expanded array draws */
    uint32_t first_vertex;    /* non-indexed draws */
    uint32_t stream_used;     /* bit s: stream s bound; the arrays below
                                 hold only these streams */
    VkBuffer stream_buffer[VK_INPUT_STREAMS];
    uint64_t stream_offset[VK_INPUT_STREAMS];
    uint64_t stream_size[VK_INPUT_STREAMS]; /* VK_WHOLE_SIZE when unbounded */
} vk_input_plan;

/* Fills the plan; 0 when the draw must be skipped whole (indices or a
 * vertex range outside the guest window, a count above the cap; logged
 * once), 1 otherwise. Nothing is recorded here. */
int vk_input_prepare(const vk_input_draw *draw, vk_input_plan *plan);

/* Whether the mode is converted to a 32-bit triangle list (fan 6, quads 7,
 * polygon 9). */
int vk_input_expanded_mode(uint32_t mode);

/* Expands fan/polygon/quad source indices (type 0/1/2, or none: first + i)
 * to a triangle list in the process-wide expansion buffer, a 0 after the
 * last; *written = number of indices. Growth failure is fatal. */
uint32_t *vk_expand_indices(uint32_t mode, uint32_t count, const void *indices, uint32_t type, uint32_t first,
                            uint32_t *written);

/* Vertex cache lookup: 1 with buffer and offset when the range is served
 * from a mirror, the cache or the imported heap; 0 when the caller copies.
 * *mirror_left = bytes a mirror holds from the address, else UINT64_MAX. */
int vk_vcache_lookup(uint64_t address, uint64_t size, VkBuffer *buffer, uint64_t *offset, uint64_t *mirror_left);
/* Retires one cache entry (its buffer goes to the retired list). */
int vk_vcache_retire(uint32_t entry);
/* The cache's total bytes and entries in use. */
uint64_t vk_vcache_total(void);
uint32_t vk_vcache_entries(void);
/* The cache's byte budget (VK_VCACHE_BUDGET); tests set a small one, 0
 * restores the default. */
void vk_vcache_budget_set(uint64_t bytes);
/* Device reset: destroys every cache buffer and empties the cache; the
 * switch is decided again at the next use. */
void vk_vcache_reset(void);

#ifdef __cplusplus
}
extern "C" std::atomic<uint64_t> prof_vc_hits, prof_vc_bypass;
#endif
