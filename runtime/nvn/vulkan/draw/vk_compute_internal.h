#pragma once
/* Compute dispatch's own decisions and counters (tests, benchmarks). */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VK_GMAP_RANGES 16

/* A heap-relative range. */
typedef struct vk_gmap_range {
    uint64_t offset, size;
} vk_gmap_range;

/* The fast-buffer plan of a dispatch: merged ranges, each with its first
 * 32-bit word in the fast buffer. */
typedef struct vk_gmap_plan {
    uint32_t count;
    vk_gmap_range range[VK_GMAP_RANGES];
    uint32_t word[VK_GMAP_RANGES];
} vk_gmap_plan;

/* Rounds each storage range out to 256 bytes (capped at `limit`, the
 * imported size), sorts them and merges ranges that start within 4096
 * bytes of the previous end. 0 when more than 16 ranges or more than the
 * fast buffer remain: the dispatch reads the heap directly. */
int vk_gmap_merge(const vk_gmap_range *in, uint32_t n, uint64_t limit, vk_gmap_plan *out);

/* Device reset: forgets every compute program. */
void vk_compute_table_reset(void);
/* Compute programs known. */
uint32_t vk_compute_programs(void);

#ifdef __cplusplus
}
#endif
