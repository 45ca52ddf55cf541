#pragma once
/* Memory that lives for one submission (the transient ring), the one
 * readback buffer, and the vertex-cache flush that runs before every
 * submission. All of it is used by the thread that executes and submits. */
#include <stddef.h>
#include <stdint.h>

#include <vk_mem_alloc.h>

#ifdef __cplusplus
#include <atomic>
extern "C" {
#endif

typedef struct vk_transient_alloc {
    VkBuffer buffer;
    uint64_t offset;
    void *mapped;
} vk_transient_alloc;

/* size bytes (at least 16-aligned) valid until the current submission has
 * completed; never more than vk_transient_max() (a larger request is a
 * fatal stop: callers with sizes from the game refuse those first). */
vk_transient_alloc *vk_transient(vk_transient_alloc *out, uint64_t size, uint64_t alignment);
vk_transient_alloc *vk_transient_copy(vk_transient_alloc *out, const void *data, uint64_t size, uint64_t alignment);
/* The readback buffer, at least size bytes; the same limit holds. */
vk_transient_alloc *vk_readback(vk_transient_alloc *out, uint64_t size);
/* The largest single transient request or readback: the device's largest
 * allocation. */
uint64_t vk_transient_max(void);
/* Tests put a smaller limit here to reach it; 0 restores the device's. */
void vk_transient_limit_override(uint64_t bytes);
/* Flushes the used part of every chunk that the given submission wrote. */
void vk_transient_flush_for(uint64_t seq);
/* Chunks made so far, and the size of the readback buffer (0 before one). */
uint32_t vk_transient_chunk_count(void);
uint64_t vk_transient_chunk_size(uint32_t i);
VkBuffer vk_transient_chunk_buffer(uint32_t i);
uint64_t vk_readback_size(void);
/* How the chunk table grows (realloc); tests put a failing one here to
 * reach the fatal line. Null restores realloc. */
typedef void *(*vk_table_realloc_fn)(void *ptr, size_t size);
void vk_transient_table_realloc(vk_table_realloc_fn fn);

/* ---- vertex cache (the ranges belong to the draw execution) ---- */

#define VK_GUEST_HEAP_BASE 0x7240000000ull
#define VK_GUEST_HEAP_END 0x7320000000ull
#define VK_GUEST_HEAP_PAGES ((VK_GUEST_HEAP_END - VK_GUEST_HEAP_BASE) >> 12)

typedef struct vk_vcache_range {
    uint64_t start, end; /* offsets into the guest heap, end exclusive */
    uint32_t gen;        /* flush generation of the last copy, 0 = never */
    VkBuffer buffer;     /* device copy of [start, end) at offset 0 */
} vk_vcache_range;

/* The ranges and the indices of those used since the last flush. */
typedef struct vk_vcache_table {
    vk_vcache_range *ranges;
    uint32_t *used;
    uint32_t used_count;
} vk_vcache_table;
extern vk_vcache_table g_vk_vcache;

/* Per 4 KiB page of the guest heap: the generation at which a write was last
 * seen, and the shared generation counter. Allocated on first use. */
uint32_t *vk_page_stamps(void);
extern uint32_t vk_page_generation;
/* Per page: not 0 when the GPU itself writes it (never staged through the
 * host). Null until someone marks a page. */
extern uint8_t *vk_gpu_written_pages;
/* The buffer over the whole guest heap imported as host memory. */
extern VkBuffer g_vk_gmem_buffer;

void vc_flush(void);

/* Where vc_flush asks for written pages; tests put a recorder of their own
 * here. Same contract as plat_written_pages. */
typedef int64_t (*vk_written_pages_fn)(uint64_t base, uint64_t size, uint64_t *list, int64_t max,
                                       uint64_t *granularity_out);
void vk_written_pages_source(vk_written_pages_fn fn);
/* Asks the current source. */
int64_t vk_written_pages(uint64_t base, uint64_t size, uint64_t *list, int64_t max, uint64_t *granularity_out);

/* Regions of one range to copy (offsets relative to the range start):
 * pages whose stamp is newer than the range's generation (every page when
 * never flushed), contiguous pages joined, and one region over the whole
 * range when more than 64 would be needed. Returns the region count. */
typedef struct vk_vc_region {
    uint64_t offset, size;
} vk_vc_region;
uint32_t vc_range_regions(const vk_vcache_range *r, const uint32_t *stamps, vk_vc_region *out /* 64 */);

#ifdef __cplusplus
}
/* Vertex-cache flush counters, read by the statistics. */
extern "C" std::atomic<uint64_t> prof_vc_copied, prof_vc_queries, prof_vc_scan_ns, prof_vc_scan_pages;
#endif
