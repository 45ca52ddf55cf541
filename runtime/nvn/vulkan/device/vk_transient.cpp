/*
 * Hands out short-lived, GPU-visible memory by bumping through a growing set of mapped chunks.
 * Each chunk is stamped with the submission sequence that last used it, and is reused only once
 * that submission has completed. One growable host buffer serves GPU-to-host readbacks. vc_flush
 * brings guest-heap ranges up to date in their GPU buffers: it stamps the pages written since the
 * last flush with a new generation, then each range copies only the pages stamped after its own
 * generation, either straight from the imported heap buffer or staged through a transient
 * allocation.
 */
#include "runtime/nvn/vulkan/device/vk_transient.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

#include "runtime/nvn/vulkan/exec/vk_exec.h"
#include "runtime/nvn/vulkan/exec/vk_exec_hooks.h"
#include "runtime/core/plat/plat.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/device/vk_fatal.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/device/vk_totals.h"
#include "runtime/nvn/vulkan/device/vkq.h"

extern "C" {
std::atomic<uint64_t> prof_vc_copied{0}, prof_vc_queries{0}, prof_vc_scan_ns{0}, prof_vc_scan_pages{0};
vk_vcache_table g_vk_vcache;
// Generation given to pages found written by each vc_flush; it is never 0, because a range
// generation of 0 means the range has never been copied.
uint32_t vk_page_generation;
// One byte per guest-heap page, nonzero where the GPU has written the page; while null, no range
// counts as GPU-written.
uint8_t *vk_gpu_written_pages;
// Imported buffer over the guest heap: heap offset X sits at buffer offset X, which the direct
// copies in vc_flush rely on. While null, every copy is staged.
VkBuffer g_vk_gmem_buffer;
}

namespace {

// Sizes in bytes: chunks are at least 64 MiB, are populated 4 MiB at a time, and readback buffers
// grow in 16 MiB steps.
constexpr uint64_t kChunkMin = 64ull << 20;
constexpr uint64_t kPopulateStep = 4ull << 20;
constexpr uint64_t kReadbackStep = 16ull << 20;
constexpr uint64_t kPage = 4096;
// Most copy regions per range before vc_range_regions gives up and copies the whole range.
constexpr int kMaxRegions = 64;
// Capacity of one written-page query; a full result is treated like a failed query.
constexpr int64_t kMaxPages = 4096;

// used is the bump front, where the next allocation may start; last_seq is the pending sequence at
// the chunk's latest allocation.
struct chunk {
    VkBuffer buf;
    VmaAllocation mem;
    uint8_t *mapped;
    uint64_t size;
    uint64_t used;
    uint64_t last_seq;
    uint64_t populated; /* bytes from the start made present */
};
/* Grown by one at a time through realloc, so that running out of memory
 * reaches the fatal line instead of an exception. */
chunk *chunks;
size_t g_chunk_count;
int g_current = -1;
// Replaceable through vk_transient_table_realloc; passing null restores realloc.
vk_table_realloc_fn g_table_realloc = std::realloc;

struct readback_buffer {
    VkBuffer buf;
    VmaAllocation mem;
    uint64_t size;
    void *mapped;
} g_readback;

// Generation of the latest vc_flush that found each guest-heap page written; 0 until then.
// Allocated lazily by vk_page_stamps.
uint32_t *g_stamps;
vk_written_pages_fn g_written_pages = plat_written_pages;

uint64_t round_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

/* Makes the pages of a fresh chunk [p, p + size) present and written: one
 * madvise where the kernel has MADV_POPULATE_WRITE (5.14) and the mapping
 * allows it, else a zero written per page (the chunk holds nothing yet; no
 * reads, which device mappings make slow). */
void prefault(uint8_t *p, uint64_t size)
{
    constexpr int kPopulateWrite = 23;
    // Widens the range to whole pages, because madvise needs a page-aligned start: the range is
    // rounded down at its start and up at its end.
    const uint64_t lo = (uint64_t)(uintptr_t)p & ~(kPage - 1);
    const uint64_t hi = round_up((uint64_t)(uintptr_t)p + size, kPage);
    // A null or empty range does nothing. If madvise fails, the loop below touches one byte per
    // page instead.
    if (!p || !size || madvise(reinterpret_cast<void *>(lo), hi - lo, kPopulateWrite) == 0) return;
    volatile uint8_t *bytes = p;
    for (uint64_t at = 0; at < size; at += kPage) bytes[at] = 0;
}

/* The largest single allocation asked of the ring so far: new chunks are
 * made at least this big, so that a large upload fits the current chunk
 * like any other instead of taking a chunk of its own. */
uint64_t g_largest;

void add_upload(uint64_t bytes)
{
    vk_totals.upload_bytes.fetch_add(bytes, std::memory_order_relaxed);
    vk_totals.upload_bytes_metrics.fetch_add(bytes, std::memory_order_relaxed);
}

/* The device's largest single allocation: a chunk or readback buffer past
 * it may be made and mapped short, and its prefault or its users would
 * then run past the end of the mapping. */
uint64_t g_limit_override;

uint64_t allocation_limit()
{
    // A nonzero override wins on every call. The device query runs once, and a device reporting 0
    // is treated as if the limit were kChunkMin.
    if (g_limit_override) return g_limit_override;
    static const uint64_t limit = [] {
        VkPhysicalDeviceMaintenance3Properties m3{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_3_PROPERTIES};
        VkPhysicalDeviceProperties2 p{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
        p.pNext = &m3;
        vkGetPhysicalDeviceProperties2(g_vk.phys, &p);
        return m3.maxMemoryAllocationSize ? (uint64_t)m3.maxMemoryAllocationSize : kChunkMin;
    }();
    return limit;
}

void refuse_oversize(const char *what, uint64_t size)
{
    vk_fatal("FATAL: [vk] %s of %llu bytes is over the device's largest allocation (%llu bytes)\n", what,
             (unsigned long long)size, (unsigned long long)allocation_limit());
}

/* Faults of fresh pages cost more than the copies into them, so a chunk's
 * pages are made present ahead of its front a step at a time (one madvise
 * each) rather than by the copies page by page; and not all at once, so
 * that the first upload of a process pays for what it takes, not for the
 * whole chunk. */
void populate_to(chunk &c, uint64_t end)
{
    if (end <= c.populated) return;
    // Rounds the front up to the next 4 MiB step. For example, populated 0 with end 100 KiB faults
    // [0, 4 MiB); a later end of 5 MiB faults [4 MiB, 8 MiB). The result never goes past the
    // chunk.
    const uint64_t to = std::min(c.size, round_up(end, kPopulateStep));
    prefault(c.mapped + c.populated, to - c.populated);
    c.populated = to;
}

int new_chunk(uint64_t size)
{
    uint64_t t0 = plat_now_ns();
    // Realloc may move the table, so a chunk pointer held across this call goes stale; callers
    // index it again afterwards.
    auto *grown = static_cast<chunk *>(g_table_realloc(chunks, (g_chunk_count + 1) * sizeof(chunk)));
    if (!grown) vk_fatal("FATAL: [vk] cannot grow transient allocation tracking\n");
    chunks = grown;
    int index = (int)g_chunk_count++;
    chunk *c = &chunks[index];
    *c = {};
    // Never past what one allocation may hold; size itself always fits.
    c->size = std::min(std::max(kChunkMin, round_up(std::max(size, g_largest), 1ull << 20)), allocation_limit());
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = c->size;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
               VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
               VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
    VmaAllocationCreateInfo ai{};
    ai.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT;
    // When this environment variable is set, the chunk prefers host memory.
    ai.usage = std::getenv("TOLVENAR_VK_RING_SYSMEM") ? VMA_MEMORY_USAGE_AUTO_PREFER_HOST : VMA_MEMORY_USAGE_AUTO;
    VmaAllocationInfo info{};
    VK_CHECK(vmaCreateBuffer(g_vk.vma, &bi, &ai, &c->buf, &c->mem, &info));
    c->mapped = (uint8_t *)info.pMappedData;
    std::fprintf(stderr, "[vk] transient chunk %d: %llu MB in %.1f ms\n", index, (unsigned long long)(c->size >> 20),
                 (plat_now_ns() - t0) / 1e6);
    // The memory type is reported only for the first chunk.
    if (index == 0) {
        VkMemoryPropertyFlags f = g_vk.mem_props.memoryTypes[info.memoryType].propertyFlags;
        std::fprintf(stderr, "[vk] transient ring: memory type %u (%s%s%s)\n", info.memoryType,
                     (f & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT) ? "device-local " : "system memory ",
                     (f & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) ? "host-visible " : "",
                     (f & VK_MEMORY_PROPERTY_HOST_CACHED_BIT) ? "cached" : "");
    }
    return index;
}

bool staging_on()
{
    static const bool on = [] {
        const char *v = std::getenv("TAVO_VC_STAGE");
        // Staging stays on unless the variable starts with '0'; the value is read only once.
        return !v || v[0] != '0';
    }();
    return on;
}

bool range_gpu_written(const vk_vcache_range &r)
{
    if (!vk_gpu_written_pages) return false;
    // Checks every page the range overlaps, including a partial last page.
    for (uint64_t p = r.start / kPage; p * kPage < r.end; p++)
        if (vk_gpu_written_pages[p]) return true;
    return false;
}

void stamp_span(uint32_t *stamps, uint64_t start, uint64_t end, uint32_t gen)
{
    // Pages past the guest heap are not stamped.
    for (uint64_t p = start / kPage; p * kPage < end && p < VK_GUEST_HEAP_PAGES; p++) stamps[p] = gen;
}

}  // namespace

extern "C" {

vk_transient_alloc *vk_transient(vk_transient_alloc *out, uint64_t size, uint64_t alignment)
{
    // Alignment is at least 16. For example, with used 100 and alignment 256, the allocation
    // starts at offset 256.
    uint64_t a = std::max<uint64_t>(alignment, 16);
    if (size > allocation_limit()) refuse_oversize("transient request", size);
    g_largest = std::max(g_largest, size);
    uint64_t offset = 0;
    int take = -1;
    if (g_current >= 0) {
        offset = round_up(chunks[g_current].used, a);
        // Testing offset against size first keeps size - offset from wrapping when the aligned
        // offset runs past the end.
        if (offset <= chunks[g_current].size && size <= chunks[g_current].size - offset) take = g_current;
    }
    if (take < 0) {
        uint64_t done = vk_completed_seq();
        for (int i = 0; i < (int)g_chunk_count && take < 0; i++)
            if (i != g_current && chunks[i].last_seq <= done && chunks[i].size >= size) take = i;
        if (take < 0) take = new_chunk(size);
        g_current = take;
        offset = 0;
    }
    chunk &c = chunks[take];
    populate_to(c, offset + size);
    c.used = offset + size;
    // Marks the chunk busy until the submission now being recorded completes.
    c.last_seq = vk_pending_seq();
    add_upload(size);
    out->buffer = c.buf;
    out->offset = offset;
    out->mapped = c.mapped + offset;
    return out;
}

vk_transient_alloc *vk_transient_copy(vk_transient_alloc *out, const void *data, uint64_t size, uint64_t alignment)
{
    // A zero-byte copy still takes 16 bytes so the caller gets a real range; nothing is copied.
    vk_transient(out, size ? size : 16, alignment);
    if (size) std::memcpy(out->mapped, data, size);
    return out;
}

void vk_transient_flush_for(uint64_t seq)
{
    for (size_t i = 0; i < g_chunk_count; i++)
        if (chunks[i].last_seq == seq && chunks[i].used != 0)
            VK_CHECK(vmaFlushAllocation(g_vk.vma, chunks[i].mem, 0, chunks[i].used));
}

uint32_t vk_transient_chunk_count(void) { return (uint32_t)g_chunk_count; }

uint64_t vk_transient_chunk_size(uint32_t i) { return i < g_chunk_count ? chunks[i].size : 0; }

VkBuffer vk_transient_chunk_buffer(uint32_t i) { return i < g_chunk_count ? chunks[i].buf : VK_NULL_HANDLE; }

void vk_transient_table_realloc(vk_table_realloc_fn fn) { g_table_realloc = fn ? fn : std::realloc; }

uint64_t vk_readback_size(void) { return g_readback.size; }

uint64_t vk_transient_max(void) { return allocation_limit(); }

void vk_transient_limit_override(uint64_t bytes) { g_limit_override = bytes; }

vk_transient_alloc *vk_readback(vk_transient_alloc *out, uint64_t size)
{
    if (size > allocation_limit()) refuse_oversize("readback", size);
    if (g_readback.size < size) {
        if (g_readback.buf) {
            // Keeps a reason the caller already set.
            if (!vk_wait_reason) vk_wait_reason = "readback";
            // Waits for the last submitted sequence, the one before the submission being recorded,
            // before retiring the old buffer.
            vk_wait_seq(vk_pending_seq() - 1);
            // The submission being recorded may name it too (a copy recorded
            // before this call): it goes once that submission has completed.
            vk_defer_buffer(g_readback.buf, g_readback.mem);
            g_readback = {};
        }
        VkBufferCreateInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        // size never exceeds the limit here, so this rounds up to 16 MiB and caps at the limit;
        // for example, 20 MiB becomes 32 MiB.
        bi.size = std::min(round_up(size, kReadbackStep), std::max(size, allocation_limit()));
        bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        VmaAllocationCreateInfo ai{};
        ai.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
        ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
        VmaAllocationInfo info{};
        VkBuffer buf = VK_NULL_HANDLE;
        VmaAllocation mem = VK_NULL_HANDLE;
        VK_CHECK(vmaCreateBuffer(g_vk.vma, &bi, &ai, &buf, &mem, &info));
        g_readback = {buf, mem, bi.size, info.pMappedData};
    }
    // Every call hands out the same buffer from offset 0, tied to the submission being recorded.
    vk_pending_readback_set(g_readback.mem, vk_pending_seq());
    vk_readback_request();
    out->buffer = g_readback.buf;
    out->offset = 0;
    out->mapped = g_readback.mapped;
    return out;
}

uint32_t *vk_page_stamps(void)
{
    if (!g_stamps) {
        // calloc leaves every page at generation 0.
        g_stamps = (uint32_t *)std::calloc(VK_GUEST_HEAP_PAGES, sizeof *g_stamps);
        if (!g_stamps) vk_fatal("FATAL: [vk] cannot allocate the page stamp table\n");
    }
    return g_stamps;
}

void vk_written_pages_source(vk_written_pages_fn fn) { g_written_pages = fn ? fn : plat_written_pages; }

int64_t vk_written_pages(uint64_t base, uint64_t size, uint64_t *list, int64_t max, uint64_t *granularity_out)
{
    return g_written_pages(base, size, list, max, granularity_out);
}

uint32_t vc_range_regions(const vk_vcache_range *r, const uint32_t *stamps, vk_vc_region *out)
{
    uint32_t n = 0;
    bool whole = false;
    for (uint64_t p = r->start / kPage; p * kPage < r->end; p++) {
        // A range with generation 0 takes every page. Otherwise it takes only pages stamped after
        // its own generation, and it skips pages past the heap, which have no stamp.
        if (r->gen != 0 && (p >= VK_GUEST_HEAP_PAGES || stamps[p] <= r->gen)) continue;
        // Offsets are relative to the range start and clipped to it. For example, with start
        // 0x1800 and end 0x3800, pages 1, 2 and 3 give [0,0x800), [0x800,0x1800) and
        // [0x1800,0x2000), which merge into one region of 0x2000 bytes.
        uint64_t lo = std::max(r->start, p * kPage) - r->start;
        uint64_t hi = std::min(r->end, (p + 1) * kPage) - r->start;
        if (n > 0 && out[n - 1].offset + out[n - 1].size == lo) {
            out[n - 1].size = hi - out[n - 1].offset;
        } else if (n == kMaxRegions) {
            whole = true;
            break;
        } else {
            out[n++] = {lo, hi - lo};
        }
    }
    if (whole) {
        out[0] = {0, r->end - r->start};
        n = 1;
    }
    return n;
}

void vc_flush(void)
{
    vk_vcache_table &t = g_vk_vcache;
    if (t.used_count == 0) return;
    vk_vcache_range *ranges = t.ranges;
    // The merge loop below walks the entries in this sorted order.
    std::qsort(t.used, t.used_count, sizeof *t.used, vc_entry_compare);
    uint32_t gen = ++vk_page_generation;
    if (gen == 0) gen = ++vk_page_generation;  // 0 means "never copied"
    uint32_t *stamps = vk_page_stamps();

    uint64_t t0 = plat_now_ns();
    static uint64_t pages[kMaxPages];
    for (uint32_t i = 0; i < t.used_count;) {
        uint64_t start = ranges[t.used[i]].start, end = ranges[t.used[i]].end;
        uint32_t j = i + 1;
        // Ranges starting at most 0x40000 bytes past the current span's end join it, so a single
        // written-page query covers them and the gap between them.
        while (j < t.used_count && ranges[t.used[j]].start <= end + 0x40000) {
            end = std::max(end, ranges[t.used[j]].end);
            j++;
        }
        uint64_t gran = kPage;
        int64_t got = g_written_pages(VK_GUEST_HEAP_BASE + start, end - start, pages, kMaxPages, &gran);
        prof_vc_queries.fetch_add(1, std::memory_order_relaxed);
        // A negative result (an error) or a full list (possibly cut short) marks the whole span
        // written.
        if (got >= 0 && got < kMaxPages) {
            for (int64_t k = 0; k < got; k++) {
                uint64_t off = pages[k] - VK_GUEST_HEAP_BASE;
                // Listed addresses are absolute; those outside the guest heap are dropped.
                if (pages[k] >= VK_GUEST_HEAP_BASE && off / kPage < VK_GUEST_HEAP_PAGES) stamps[off / kPage] = gen;
            }
            prof_vc_scan_pages.fetch_add((uint64_t)got, std::memory_order_relaxed);
        } else {
            stamp_span(stamps, start, end, gen);
            if (got >= 0)
                prof_vc_scan_pages.fetch_add((end - 1) / kPage - start / kPage + 1, std::memory_order_relaxed);
        }
        i = j;
    }
    prof_vc_scan_ns.fetch_add(plat_now_ns() - t0, std::memory_order_relaxed);

    const bool lag = vk_frame_lag() != 0;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    vk_vc_region regions[kMaxRegions];
    VkBufferCopy copies[kMaxRegions];
    for (uint32_t u = 0; u < t.used_count; u++) {
        vk_vcache_range &r = ranges[t.used[u]];
        uint32_t n = vc_range_regions(&r, stamps, regions);
        // Nothing in this range has changed since its last copy.
        if (n == 0) continue;
        // The upload command buffer is fetched only once some range actually needs a copy.
        if (!cb) cb = vk_upload_cmd();
        uint64_t bytes = 0;
        for (uint32_t k = 0; k < n; k++) bytes += regions[k].size;
        VkBuffer src = g_vk_gmem_buffer;
        // Without the imported heap buffer the bytes can only come through
        // the host, so they are staged then as well.
        bool stage = !src || (lag && staging_on() && !range_gpu_written(r));
        if (stage) {
            vk_transient_alloc ta;
            vk_transient(&ta, bytes, 16);
            uint64_t at = 0;
            for (uint32_t k = 0; k < n; k++) {
                std::memcpy((uint8_t *)ta.mapped + at,
                            (const void *)(uintptr_t)(VK_GUEST_HEAP_BASE + r.start + regions[k].offset),
                            regions[k].size);
                // Staged regions are packed end to end in the transient allocation, while each one
                // lands at its own offset in the range buffer.
                copies[k] = {ta.offset + at, regions[k].offset, regions[k].size};
                at += regions[k].size;
            }
            src = ta.buffer;
        } else {
            for (uint32_t k = 0; k < n; k++) copies[k] = {r.start + regions[k].offset, regions[k].offset, regions[k].size};
        }
        q_vkCmdCopyBuffer(cb, src, r.buffer, n, copies);
        prof_vc_copied.fetch_add(bytes, std::memory_order_relaxed);
        // Later flushes copy this range only for pages stamped after this generation.
        r.gen = gen;
    }
    t.used_count = 0;
}

}  // extern "C"
