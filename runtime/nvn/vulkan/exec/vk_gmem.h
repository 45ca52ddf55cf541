#pragma once
/* Shader access to guest memory: the guest heap imported as one Vulkan
 * buffer (GMem), the staging snapshot that replaces it where import is not
 * possible, the 32 MiB fast buffer (GFast), device-memory mirrors of guest
 * ranges that shaders write and draws read back as vertex or index data,
 * the GPU-write page marks, the page-write tracking test and the list of
 * retired buffers. Executor thread only, unless a function says otherwise. */
#include <stdint.h>

#include <vk_mem_alloc.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A buffer range as a descriptor or a binding takes it. */
typedef struct vk_buffer_range {
    VkBuffer buffer;
    uint64_t offset;
    uint64_t range;
} vk_buffer_range;

#define VK_GMEM_WINDOW 0xd0000000ull   /* the largest guest heap a shader sees */
#define VK_GFAST_SIZE 0x2000000ull     /* 32 MiB */
#define VK_MIRRORS_MAX 64
#define VK_RETIRED_MAX 1024

/* The import decision and the import itself: the imported heap {buffer, 0,
 * min(imported size, maxStorageBufferRange)}, else 4096 zero bytes in
 * transient memory. Imports again when the heap grew beyond the import. */
vk_buffer_range vk_gmem_buffer(void);
/* What the descriptor writer binds for GMem (binding 17 and any storage
 * buffer other than 21): the import, or the staging snapshot, over the
 * window min(heap, 0xd0000000) cut to maxStorageBufferRange ("first window
 * only" printed once); vk_gmem_buffer's result when the heap is empty or
 * TOLVENAR_VK_NO_GMEM is set. */
vk_buffer_range vk_gmem_bind(void);
/* GFast: {gfast buffer, 0, 32 MiB}, created on first use (failure fatal). */
vk_buffer_range vk_gfast_buffer(void);
/* After a draw or dispatch: with a staging snapshot used in this
 * submission and `wrote` set, reads the snapshot back and writes to guest
 * memory only the 32-bit words the GPU changed (then bumps the guest memory
 * generation). */
void vk_gmem_writeback(int wrote);

/* The imported heap: buffer (null when none), its size in bytes. The import
 * is re-made when kernel_heap_size changed since the last one; returns 1
 * when an import covers [address, address + size) afterwards. */
VkBuffer vk_gmem_import_buffer(void);
uint64_t vk_gmem_imported_size(void);
int vk_gmem_import_covers(uint64_t address, uint64_t size);

/* Mirrors: whether they are used (TAVO_STORE_SHADOW, TAVO_XFB_SHADOW,
 * integrated GPUs); after a draw or dispatch the written storage buffers of
 * `stage` (exec stage number) are mirrored where vertex or index fetch
 * read them; a store into [address, address + size) of which
 * [written, written + written_size) was written (0 when refused); the
 * retirement of every mirror overlapping a range. */
int vk_mirrors_on(void);
void vk_mirror_stores(int stage);
int vk_mirror_store(uint64_t address, uint64_t size, uint64_t written, uint64_t written_size);
void vk_mirror_retire(uint64_t address, uint64_t size);
/* The mirror holding `address`: 1 with its buffer, the offset of the
 * address in it and the bytes it holds from there; 0 when none. */
int vk_mirror_find(uint64_t address, VkBuffer *buffer, uint64_t *offset, uint64_t *remaining);
uint32_t vk_mirror_count(void);
/* 1 when a mirror overlaps [address, address + size). */
int vk_mirror_overlaps(uint64_t address, uint64_t size);

/* Addresses that vertex or index fetch read directly from GPU-written
 * pages (at most 32 distinct), which the mirrors watch. */
void vk_fetch_note(uint64_t address);
uint32_t vk_fetch_addresses(const uint64_t **out);
/* Forgets them (device reset). */
void vk_draw_fetch_reset(void);

/* Page-write tracking, tested once through the written-pages source of
 * vc_flush (vk_written_pages_source): 1 when it works (granularity 4096),
 * else 0 with "[vk] no page write tracking (%d, page %llu)". */
int vk_page_tracking(void);
/* Marks the 4 KiB pages of the heap-relative range [start, end) as written
 * by the GPU (only while tracking works); the map's generation changes when
 * a page is newly marked. */
void vk_gpu_writes_mark(uint64_t start, uint64_t end);
/* 1 when a page of the heap-relative range [start, end) is GPU-written. */
int vk_gpu_written_range(uint64_t start, uint64_t end);
/* Changes whenever the GPU-write page map changes. */
uint32_t vk_gpu_writes_generation(void);

/* Retired buffers: destroyed after the submission sequence `seq` has
 * completed. vk_retired_add returns 0 when the list is full. */
int vk_retired_add(VkBuffer buffer, VmaAllocation allocation, uint64_t seq);
/* Destroys every retired buffer whose sequence has completed (all of them
 * when `all` is set), keeping the rest in order. A failed timeline read is
 * fatal. */
void vk_retired_release(int all);
uint32_t vk_retired_count(void);

/* Device reset (device idle): destroys the mirrors, the import and the
 * staging buffer, clears the GPU-write page map. Retired buffers go with
 * vk_retired_release(1). */
void vk_gmem_reset(void);

/* TAVO_GMEM_CHECK = "frame:address:size" (hexadecimal address and size):
 * on that presented frame, compares the range as the GPU reads it through
 * the import with guest memory and prints one "[gmem] frame" line. */
void vk_gmem_check(uint64_t frame);

/* Counters: bytes uploaded to and read back from the staging snapshot. */
uint64_t vk_gmem_upload_bytes(void);
uint64_t vk_gmem_readback_bytes(void);

#ifdef __cplusplus
}
#endif
