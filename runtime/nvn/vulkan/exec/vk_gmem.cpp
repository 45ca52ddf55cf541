/* Shader access to guest memory. The guest heap is imported as host memory
 * where the device allows it, so shaders read and write the guest's own
 * bytes; otherwise a whole-window staging snapshot stands in and only the
 * words the GPU changed are written back, because guest threads keep
 * writing the same memory while the GPU runs. */
#include "runtime/nvn/vulkan/exec/vk_gmem.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/kernel/kernel.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/exec/vk_exec.h"
#include "runtime/nvn/vulkan/exec/vk_exec_records.h"
#include "runtime/nvn/vulkan/exec/vk_exec_state.h"
#include "runtime/nvn/vulkan/device/vk_fatal.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/device/vk_transient.h"
#include "runtime/nvn/vulkan/device/vkq.h"

namespace {

// Guest heap addresses are host addresses here: the code casts this value straight to a pointer
// for memcpy and for the host-pointer import, and heap-relative offsets are measured from it.
constexpr uint64_t kHeapBase = VK_GUEST_HEAP_BASE;
constexpr uint64_t kPage = 4096;
// Import sizes and the storage-range cut are multiples of 64 KiB; e.g. a heap of 100 KiB imports
// 128 KiB in import_current.
constexpr uint64_t kBlock = 64 * 1024;
// Bound of the GPU-write page map: pages past the window are never marked or scanned, so marking
// and lookups clamp their last page to this count.
constexpr uint64_t kMarkPages = VK_GMEM_WINDOW / kPage;
// Storage buffers larger than 1 MiB are never mirrored by vk_mirror_stores.
constexpr uint64_t kMirrorMaxStore = 1ull << 20;
constexpr int kPassSiteWriteback = 4743;

// Rounds v up to a multiple of a, e.g. round_up(70000, 65536) = 131072; a must be nonzero and v +
// a - 1 must not overflow.
uint64_t round_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// The host-pointer import of the guest heap; buf and mem are set together by import_heap, and size
// is how many bytes from kHeapBase they cover.
struct import_state {
    int decided; /* 0 undecided, 1 on, -1 off for good */
    VkBuffer buf;
    VkDeviceMemory mem;
    uint64_t size;
} g_import;

// Staging snapshot used when import is off: a device copy of the window, reused while the pending
// sequence, the guest memory generation and the window size all match the key.
struct stage_state {
    VkBuffer buf;
    VmaAllocation mem;
    uint64_t size;
    uint64_t key_seq, key_gen, key_size;
    const uint8_t *uploaded; /* the transient copy the snapshot was filled from */
    // Set by each staging_snapshot call and cleared by vk_gmem_writeback, so a writeback only
    // reads back after a bind actually handed out the snapshot.
    uint8_t used;
} gmem_stage;

VkBuffer gfast_buf;
VmaAllocation gfast_mem;

// A device-local copy of the guest range [base, base + size) taken from the import; with refresh
// set, vk_mirror_stores recopies the whole range after each draw or dispatch that binds exactly
// this range as a storage buffer.
struct mirror {
    uint64_t base, size;
    VkBuffer buf;
    VmaAllocation mem;
    uint8_t refresh;
};
// Kept packed in [0, g_mirror_count); retirement shifts later entries down, so indices change
// after vk_mirror_retire.
mirror g_mirrors[VK_MIRRORS_MAX];
uint32_t g_mirror_count;

// A buffer waiting for submission seq to complete before vk_retired_release destroys it.
struct retired {
    VkBuffer buf;
    VmaAllocation mem;
    uint64_t seq;
};
retired g_retired[VK_RETIRED_MAX];
uint32_t g_retired_count;

// Distinct addresses noted by vk_fetch_note since the last reset, at most 32.
uint64_t g_fetch[32];
uint32_t g_fetch_count;

// -1 until vk_page_tracking has tested the written-pages source, then 1 or 0 for good.
int g_tracking = -1;
// Bumped when a page is newly marked and on reset; read through vk_gpu_writes_generation.
uint32_t g_gpu_map_gen;
uint64_t g_gpu_mark_calls;
uint64_t g_upload_bytes, g_readback_bytes;

bool no_gmem_env() { return std::getenv("TOLVENAR_VK_NO_GMEM") != nullptr; }

uint32_t storage_range_limit() { return g_vk.props.limits.maxStorageBufferRange; }

// The first call fixes the decision: off when the environment variable is set or the device lacks
// host-memory import; a failed import in import_current also turns it off for good.
bool import_decided_on()
{
    if (g_import.decided == 0) g_import.decided = (no_gmem_env() || !g_vk.external_memory_host) ? -1 : 1;
    return g_import.decided > 0;
}

void import_release()
{
    // The old import is passed to vk_defer_import, not destroyed here; the globals are cleared
    // either way, including g_vk_gmem_buffer.
    if (g_import.buf || g_import.mem) vk_defer_import(g_import.buf, g_import.mem);
    g_import.buf = VK_NULL_HANDLE;
    g_import.mem = VK_NULL_HANDLE;
    g_import.size = 0;
    g_vk_gmem_buffer = VK_NULL_HANDLE;
}

// Picks the lowest allowed memory type that is host coherent, else the lowest allowed one with a
// warning, else UINT32_MAX; e.g. mask 0b0110 with only type 2 coherent returns 2.
uint32_t pick_memory_type(uint32_t allowed)
{
    for (uint32_t i = 0; i < g_vk.mem_props.memoryTypeCount; i++)
        if ((allowed & (1u << i)) &&
            (g_vk.mem_props.memoryTypes[i].propertyFlags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT))
            return i;
    for (uint32_t i = 0; i < g_vk.mem_props.memoryTypeCount; i++)
        if (allowed & (1u << i)) {
            std::fprintf(stderr,
                         "[vk] guest heap import: no host-coherent memory type, using the first compatible one\n");
            return i;
        }
    return UINT32_MAX;
}

/* One import attempt of `size` bytes at the heap base; false leaves nothing
 * behind. */
bool import_heap(uint64_t size)
{
    // The host-pointer query is an extension entry point fetched from the device; without it the
    // attempt fails before anything is created.
    auto get_props = reinterpret_cast<PFN_vkGetMemoryHostPointerPropertiesEXT>(
        vkGetDeviceProcAddr(g_vk.dev, "vkGetMemoryHostPointerPropertiesEXT"));
    if (!get_props) return false;
    void *host = reinterpret_cast<void *>(kHeapBase);
    VkMemoryHostPointerPropertiesEXT hp{};
    hp.sType = VK_STRUCTURE_TYPE_MEMORY_HOST_POINTER_PROPERTIES_EXT;
    // The host pointer's properties give which memory types may import it; that mask is
    // intersected with the buffer's requirements below.
    if (get_props(g_vk.dev, VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT, host, &hp) != VK_SUCCESS)
        return false;
    VkExternalMemoryBufferCreateInfo ext{};
    ext.sType = VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_BUFFER_CREATE_INFO;
    ext.handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.pNext = &ext;
    bi.size = size;
    // Index and vertex usage let draws read guest memory straight from the import, besides storage
    // access and copies.
    bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
               VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT |
               VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
    bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkBuffer buf = VK_NULL_HANDLE;
    if (vkCreateBuffer(g_vk.dev, &bi, nullptr, &buf) != VK_SUCCESS) return false;
    VkMemoryRequirements req{};
    vkGetBufferMemoryRequirements(g_vk.dev, buf, &req);
    // An empty intersection of the two masks yields UINT32_MAX and the attempt fails.
    const uint32_t type = pick_memory_type(req.memoryTypeBits & hp.memoryTypeBits);
    VkDeviceMemory mem = VK_NULL_HANDLE;
    bool ok = type != UINT32_MAX;
    if (ok) {
        VkImportMemoryHostPointerInfoEXT imp{};
        imp.sType = VK_STRUCTURE_TYPE_IMPORT_MEMORY_HOST_POINTER_INFO_EXT;
        imp.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
        imp.pHostPointer = host;
        VkMemoryAllocateInfo ai{};
        ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        ai.pNext = &imp;
        ai.allocationSize = size;
        ai.memoryTypeIndex = type;
        ok = vkAllocateMemory(g_vk.dev, &ai, nullptr, &mem) == VK_SUCCESS &&
             vkBindBufferMemory(g_vk.dev, buf, mem, 0) == VK_SUCCESS;
    }
    // On failure both new objects are destroyed, so any previous import stays in place untouched.
    if (!ok) {
        if (mem) vkFreeMemory(g_vk.dev, mem, nullptr);
        vkDestroyBuffer(g_vk.dev, buf, nullptr);
        return false;
    }
    // The old import is released only after the new one succeeded, so a failed grow keeps the
    // smaller import bound.
    import_release();
    g_import.buf = buf;
    g_import.mem = mem;
    g_import.size = size;
    g_vk_gmem_buffer = buf;
    std::fprintf(stderr, "[vk] guest heap imported for shader global memory: %llu MB (maxStorageBufferRange %u MB)\n",
                 (unsigned long long)(size >> 20), storage_range_limit() >> 20);
    return true;
}

/* Makes the import cover the current heap when it is allowed. */
void import_current()
{
    if (!import_decided_on()) return;
    // The import covers the heap rounded up to 64 KiB and capped at the window; e.g. a heap of
    // 0x123000 bytes imports 0x130000 bytes.
    const uint64_t s = std::min<uint64_t>(round_up(kernel_heap_size(), kBlock), VK_GMEM_WINDOW);
    // Imports only grow: an empty heap, or one the current import already covers, changes nothing.
    if (s == 0 || g_import.size >= s) return;
    if (import_heap(s)) return;
    std::fprintf(stderr, "[vk] guest heap import failed (%llu MB): using staging for shader global memory\n",
                 (unsigned long long)(s >> 20));
    // A failed grow turns import off for good; an earlier import, if any, remains in g_import and
    // keeps being returned.
    g_import.decided = -1;
}

// A 4096-byte zero-filled range in transient memory, so a GMem binding has a buffer even with no
// import.
vk_buffer_range zeros()
{
    vk_transient_alloc t;
    vk_transient(&t, 4096, 256);
    std::memset(t.mapped, 0, 4096);
    return {t.buffer, t.offset, 4096};
}

/* The window a shader sees: min(heap, 0xd0000000), cut to the device's
 * storage-buffer range (rounded down to 64 KiB) with one line about it. */
uint64_t shader_window(uint64_t heap)
{
    uint64_t w = std::min<uint64_t>(heap, VK_GMEM_WINDOW);
    const uint64_t limit = storage_range_limit();
    if (w > limit) {
        static bool said;
        if (!said) {
            said = true;
            std::fprintf(stderr,
                         "[gmem] heap %llu MiB exceeds maxStorageBufferRange %u MiB on %s: using the first window "
                         "only\n",
                         (unsigned long long)(heap >> 20), (unsigned)(limit >> 20), g_vk.props.deviceName);
        }
        // Example: a 3 GiB heap on a device whose limit is 0x7fffffff gives a window of 0x7fff0000
        // bytes.
        w = limit / kBlock * kBlock;
    }
    return w;
}

// Device-local buffers of guest memory's own: the staging snapshot, GFast
// and the transform-feedback mirrors.
constexpr VkBufferUsageFlags kStorageCopyUsage =
    VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;

// Creates a VMA buffer preferring device memory; the result is returned unchecked, so each caller
// decides whether failure is fatal.
VkResult device_buffer(VkDeviceSize size, VkBufferUsageFlags usage, VkBuffer *buf, VmaAllocation *mem)
{
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = size;
    bi.usage = usage;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    return vmaCreateBuffer(g_vk.vma, &bi, &ai, buf, mem, nullptr);
}

vk_buffer_range staging_snapshot(uint64_t w)
{
    // Any new pending submission, any guest memory generation bump or a new window size makes a
    // fresh copy; otherwise the existing snapshot is handed out again.
    const uint64_t seq = vk_pending_seq(), gen = vk_gmem_generation();
    if (!gmem_stage.buf || gmem_stage.key_seq != seq || gmem_stage.key_gen != gen || gmem_stage.key_size != w) {
        // The stale snapshot is passed to vk_defer_buffer rather than destroyed at once.
        if (gmem_stage.buf) vk_defer_buffer(gmem_stage.buf, gmem_stage.mem);
        gmem_stage.buf = VK_NULL_HANDLE;
        VK_CHECK(device_buffer(w, kStorageCopyUsage, &gmem_stage.buf, &gmem_stage.mem));
        vk_transient_alloc t;
        vk_transient(&t, w, 256);
        // Never-touched heap pages are committed by the first-touch handler
        // as this copy reaches them.
        std::memcpy(t.mapped, reinterpret_cast<const void *>(kHeapBase), w);
        const VkBufferCopy c{t.offset, 0, w};
        // The whole window goes from the host copy in transient memory to the snapshot on the
        // upload command buffer, and is counted in g_upload_bytes.
        q_vkCmdCopyBuffer(vk_upload_cmd(), t.buffer, gmem_stage.buf, 1, &c);
        g_upload_bytes += w;
        gmem_stage.size = w;
        gmem_stage.key_seq = seq;
        gmem_stage.key_gen = gen;
        gmem_stage.key_size = w;
        // This host copy is the baseline write_changed_words compares against, so it must still be
        // readable when the writeback runs.
        gmem_stage.uploaded = static_cast<const uint8_t *>(t.mapped);
        static bool said;
        if (!said) {
            said = true;
            std::fprintf(stderr, "[gmem] staging fallback: %llu MiB per snapshot; slower than host import\n",
                         (unsigned long long)(w >> 20));
        }
    }
    gmem_stage.used = 1;
    return {gmem_stage.buf, 0, w};
}

/* Writes back the 32-bit words of the read-back snapshot that differ from
 * what was uploaded; the guest's own concurrent writes elsewhere survive. */
void write_changed_words(const uint8_t *now, const uint8_t *before, uint64_t size)
{
    auto *guest = reinterpret_cast<uint8_t *>(kHeapBase);
    // Only whole words are compared, so 1 to 3 trailing bytes past the last multiple of 4 are
    // never written back; e.g. uploaded 0x11223344 and read back 0x11223355 at +8 overwrites the
    // guest word at +8, while equal words keep whatever the guest wrote meanwhile.
    for (uint64_t off = 0; off + 4 <= size; off += 4) {
        uint32_t a, b;
        std::memcpy(&a, now + off, 4);
        std::memcpy(&b, before + off, 4);
        if (a != b) std::memcpy(guest + off, &a, 4);
    }
}

// Half-open intervals [a, a + an) and [b, b + bn); e.g. [0x100, +0x10) and [0x110, +8) do not
// overlap, since 0x110 < 0x110 fails.
bool overlaps(uint64_t a, uint64_t an, uint64_t b, uint64_t bn) { return a < b + bn && b < a + an; }

// Subtracting the base before comparing keeps the window test from overflowing near the top of the
// address space.
bool in_heap(uint64_t address) { return address >= kHeapBase && address - kHeapBase < VK_GMEM_WINDOW; }

// Full barriers on both sides order the copy after earlier GPU work on the source and before later
// use of the destination.
void buffer_copy_between_barriers(VkBuffer src, uint64_t src_off, VkBuffer dst, uint64_t dst_off, uint64_t size)
{
    VkCommandBuffer cb = vk_cmd();
    vk_full_barrier(cb);
    const VkBufferCopy c{src_off, dst_off, size};
    q_vkCmdCopyBuffer(cb, src, dst, 1, &c);
    vk_full_barrier(cb);
}

// Matches base and size exactly; a mirror with the same base but another size is not found.
int mirror_index(uint64_t address, uint64_t size)
{
    for (uint32_t i = 0; i < g_mirror_count; i++)
        if (g_mirrors[i].base == address && g_mirrors[i].size == size) return (int)i;
    return -1;
}

// True when a noted fetch address falls in [address, address + size).
bool fetched_inside(uint64_t address, uint64_t size)
{
    for (uint32_t i = 0; i < g_fetch_count; i++)
        if (g_fetch[i] >= address && g_fetch[i] - address < size) return true;
    return false;
}

// For each overlapping mirror, copies only the intersection from the import; e.g. mirror 0x1000
// +0x400 and store 0x1200 +0x400 copy 0x1200..0x1400 to mirror offset 0x200.
void refresh_overlapping(uint64_t address, uint64_t size)
{
    static int lines;
    for (uint32_t i = 0; i < g_mirror_count; i++) {
        mirror &m = g_mirrors[i];
        if (!overlaps(m.base, m.size, address, size)) continue;
        const uint64_t lo = std::max(m.base, address), hi = std::min(m.base + m.size, address + size);
        buffer_copy_between_barriers(g_import.buf, lo - kHeapBase, m.buf, lo - m.base, hi - lo);
        if (lines < 20) {
            lines++;
            std::fprintf(stderr, "[vk] mirror %llx +%llu refreshed by an overlapping store %llx +%llu\n",
                         (unsigned long long)m.base, (unsigned long long)m.size, (unsigned long long)address,
                         (unsigned long long)size);
        }
    }
}

void retire_partial_overlaps(uint64_t address, uint64_t size)
{
    // Retires mirrors that overlap the store without lying wholly inside it; those fully inside
    // survive and are then recopied by refresh_overlapping.
    for (uint32_t i = 0; i < g_mirror_count;) {
        const mirror &m = g_mirrors[i];
        const bool inside = m.base >= address && m.base + m.size <= address + size;
        if (overlaps(m.base, m.size, address, size) && !inside) {
            vk_mirror_retire(m.base, m.size);
            continue;  // the table moved down
        }
        i++;
    }
}

}  // namespace

extern "C" {

vk_buffer_range vk_gmem_buffer(void)
{
    import_current();
    // The range is cut to the device storage limit even when the import is larger.
    if (g_import.buf) return {g_import.buf, 0, std::min<uint64_t>(g_import.size, storage_range_limit())};
    return zeros();
}

vk_buffer_range vk_gmem_bind(void)
{
    const uint64_t heap = kernel_heap_size();
    // With no heap yet this returns any earlier import, else the zero range, since import_current
    // imports nothing for size 0.
    if (heap == 0) return vk_gmem_buffer();
    const uint64_t w = shader_window(heap);
    import_current();
    // A window larger than the import is bound only as far as the import reaches.
    if (g_import.buf) return {g_import.buf, 0, std::min(w, g_import.size)};
    // Without import every bind hands out the staging snapshot and marks it used.
    return staging_snapshot(w);
}

vk_buffer_range vk_gfast_buffer(void)
{
    // Created on the first call and left in place by vk_gmem_reset.
    if (!gfast_buf) {
        VK_CHECK(device_buffer(VK_GFAST_SIZE, kStorageCopyUsage, &gfast_buf, &gfast_mem));
    }
    return {gfast_buf, 0, VK_GFAST_SIZE};
}

void vk_gmem_writeback(int wrote)
{
    if (!gmem_stage.used) return;
    // Cleared first, so each run of snapshot binds leads to at most one readback, even when wrote
    // is zero.
    gmem_stage.used = 0;
    if (!wrote || !gmem_stage.buf) return;
    // The current pass is ended before the readback copy is recorded.
    vk_pass_finish(kPassSiteWriteback);
    VkCommandBuffer cb = vk_cmd();
    vk_full_barrier(cb);
    vk_transient_alloc rb;
    // The whole snapshot is read back, not just the ranges the GPU wrote.
    vk_readback(&rb, gmem_stage.size);
    const VkBufferCopy c{0, rb.offset, gmem_stage.size};
    q_vkCmdCopyBuffer(cb, gmem_stage.buf, rb.buffer, 1, &c);
    vk_wait_reason = "flush";
    // The flush must complete the copy before rb.mapped is read below.
    renderer_flush();
    g_readback_bytes += gmem_stage.size;
    write_changed_words(static_cast<const uint8_t *>(rb.mapped), gmem_stage.uploaded, gmem_stage.size);
    gmem_stage.key_seq = 0;  // the snapshot no longer matches guest memory
    // The generation bump also makes the next bind upload guest memory again, including the words
    // just written.
    vk_gmem_generation_bump();
}

VkBuffer vk_gmem_import_buffer(void) { return g_import.buf; }
uint64_t vk_gmem_imported_size(void) { return g_import.size; }

int vk_gmem_import_covers(uint64_t address, uint64_t size)
{
    if (address < kHeapBase) return 0;
    const uint64_t off = address - kHeapBase;
    // An end offset that overflows reports no coverage; a range past the import first tries to
    // grow it.
    if (off + size < off) return 0;
    if (off + size > g_import.size) import_current();
    return g_import.buf && off + size <= g_import.size;
}

int vk_mirrors_on(void)
{
    // Decided once: TAVO_STORE_SHADOW starting with 0 disables, else TAVO_XFB_SHADOW decides by
    // its first character, else integrated GPUs go without mirrors.
    static const int on = [] {
        const char *store = std::getenv("TAVO_STORE_SHADOW");
        if (store && store[0] == '0') return 0;
        const char *xfb = std::getenv("TAVO_XFB_SHADOW");
        if (xfb) return xfb[0] == '0' ? 0 : 1;
        return g_vk.props.deviceType == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU ? 0 : 1;
    }();
    return on;
}

void vk_mirror_stores(int stage)
{
    // Mirrors are copied from the import, so nothing happens without one.
    if (stage < 0 || stage >= EXEC_STAGES || !g_import.buf) return;
    static const bool overlap_refresh = vkx::env_number("TAVO_MIRROR_OVERLAP", 0) != 0;
    for (int k = 0; k < EXEC_STORAGE_BUFFERS; k++) {
        const exec_range r = g_exec.storage_buffers[stage][k];
        // Only nonempty in-heap storage buffers up to 1 MiB that the import covers are considered.
        if (!in_heap(r.address) || r.size == 0 || r.size > kMirrorMaxStore) continue;
        if (!vk_gmem_import_covers(r.address, r.size)) continue;
        const int at = mirror_index(r.address, r.size);
        // A mirror this function made for exactly this range is recopied whole after each use.
        if (at >= 0 && g_mirrors[at].refresh) {
            buffer_copy_between_barriers(g_import.buf, r.address - kHeapBase, g_mirrors[at].buf, 0, r.size);
            continue;
        }
        // Overlap handling is off unless TAVO_MIRROR_OVERLAP is a nonzero number.
        if (overlap_refresh) {
            retire_partial_overlaps(r.address, r.size);
            refresh_overlapping(r.address, r.size);
        }
        // A new mirror is made only when a noted vertex or index fetch address lies inside the
        // store.
        if (!fetched_inside(r.address, r.size)) continue;
        // Overlapping mirrors are retired first, so the new one overlaps none.
        vk_mirror_retire(r.address, r.size);
        if (vk_mirror_store(r.address, r.size, r.address, r.size)) {
            const int made = mirror_index(r.address, r.size);
            if (made >= 0) g_mirrors[made].refresh = 1;
        }
    }
}

int vk_mirror_store(uint64_t address, uint64_t size, uint64_t written, uint64_t written_size)
{
    // Refuses when mirrors are off, the range is empty or outside the heap, the written part is
    // empty or outside [address, address + size), or the import does not cover it.
    if (!vk_mirrors_on() || !in_heap(address) || size == 0 || written_size == 0) return 0;
    // e.g. address 0x1000 size 0x100 with written 0x10f0 size 0x20 is refused: 0x20 > 0x1100 -
    // 0x10f0 = 0x10.
    if (written < address || written - address > size || written_size > address + size - written) return 0;
    if (!vk_gmem_import_covers(address, size)) return 0;
    int at = mirror_index(address, size);
    // A new mirror first retires overlapping ones, is refused when 64 already exist, and is
    // otherwise filled whole from the import.
    if (at < 0) {
        vk_mirror_retire(address, size);
        if (g_mirror_count == VK_MIRRORS_MAX) return 0;
        mirror m{address, size, VK_NULL_HANDLE, VK_NULL_HANDLE, 0};
        if (device_buffer(size,
                          VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
                              VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT,
                          &m.buf, &m.mem) != VK_SUCCESS)
            return 0;
        at = (int)g_mirror_count++;
        g_mirrors[at] = m;
        buffer_copy_between_barriers(g_import.buf, address - kHeapBase, m.buf, 0, size);
        std::fprintf(stderr, "[vk] transform feedback mirror %llx +%llu in device memory\n",
                     (unsigned long long)address, (unsigned long long)size);
    }
    // Every accepted store copies the written part to the same offset in the mirror; for a new
    // mirror this repeats part of the fill.
    buffer_copy_between_barriers(g_import.buf, written - kHeapBase, g_mirrors[at].buf, written - address,
                                 written_size);
    return 1;
}

void vk_mirror_retire(uint64_t address, uint64_t size)
{
    static int lines;
    for (uint32_t i = 0; i < g_mirror_count;) {
        // Copied by value because the memmove below overwrites this entry.
        const mirror m = g_mirrors[i];
        if (!overlaps(m.base, m.size, address, size)) {
            i++;
            continue;
        }
        if (lines < 40) {
            lines++;
            std::fprintf(stderr, "[vk] mirror %llx +%llu retired (overlapped by %llx +%llu)\n",
                         (unsigned long long)m.base, (unsigned long long)m.size, (unsigned long long)address,
                         (unsigned long long)size);
        }
        // When the retired list is full, the renderer is synced and every retired buffer released,
        // so the retried add finds room.
        if (!vk_retired_add(m.buf, m.mem, vk_pending_seq())) {
            renderer_sync();
            vk_retired_release(1);
            vk_retired_add(m.buf, m.mem, vk_pending_seq());
        }
        // Closing the gap keeps the table packed; i is not advanced, so the shifted entry is
        // tested next.
        std::memmove(&g_mirrors[i], &g_mirrors[i + 1], (g_mirror_count - i - 1) * sizeof(mirror));
        g_mirror_count--;
    }
}

int vk_mirror_find(uint64_t address, VkBuffer *buffer, uint64_t *offset, uint64_t *remaining)
{
    for (uint32_t i = 0; i < g_mirror_count; i++) {
        const mirror &m = g_mirrors[i];
        // The first mirror containing the address wins; e.g. base 0x2000 size 0x100 and address
        // 0x2040 give offset 0x40 and 0xc0 remaining bytes.
        if (address >= m.base && address - m.base < m.size) {
            *buffer = m.buf;
            *offset = address - m.base;
            *remaining = m.size - *offset;
            return 1;
        }
    }
    return 0;
}

uint32_t vk_mirror_count(void) { return g_mirror_count; }

int vk_mirror_overlaps(uint64_t address, uint64_t size)
{
    for (uint32_t i = 0; i < g_mirror_count; i++)
        if (overlaps(g_mirrors[i].base, g_mirrors[i].size, address, size)) return 1;
    return 0;
}

void vk_fetch_note(uint64_t address)
{
    // Once 32 are held new addresses are dropped, even unseen ones; a duplicate is never stored
    // twice.
    if (g_fetch_count >= 32) return;
    for (uint32_t i = 0; i < g_fetch_count; i++)
        if (g_fetch[i] == address) return;
    g_fetch[g_fetch_count++] = address;
}

void vk_draw_fetch_reset(void) { g_fetch_count = 0; }

uint32_t vk_fetch_addresses(const uint64_t **out)
{
    *out = g_fetch;
    return g_fetch_count;
}

int vk_page_tracking(void)
{
    if (g_tracking >= 0) return g_tracking;
    uint64_t page = 0, gran = 0;
    // Asks the written-pages source about the first heap page; a negative count or a granularity
    // other than 4096 turns tracking off permanently.
    const int64_t got = vk_written_pages(kHeapBase, kPage, &page, 1, &gran);
    if (got < 0 || gran != kPage) {
        std::fprintf(stderr, "[vk] no page write tracking (%d, page %llu)\n", (int)got, (unsigned long long)gran);
        g_tracking = 0;
        return 0;
    }
    uint32_t *stamps = vk_page_stamps();
    // One byte per heap page, allocated once; failure to allocate is fatal.
    if (!vk_gpu_written_pages) {
        vk_gpu_written_pages = static_cast<uint8_t *>(std::calloc(VK_GUEST_HEAP_PAGES, 1));
        if (!vk_gpu_written_pages) vk_fatal("FATAL: [vk] cannot allocate the GPU-write page map\n");
    }
    uint32_t gen = ++vk_page_generation;
    // Zero is skipped when the counter wraps, so the stamp written for the first page is never 0.
    if (gen == 0) gen = ++vk_page_generation;
    stamps[0] = gen;
    g_tracking = 1;
    return 1;
}

void vk_gpu_writes_mark(uint64_t start, uint64_t end)
{
    if (!vk_page_tracking() || end <= start) return;
    static const bool trace = std::getenv("TAVO_TRACE_VC") != nullptr;
    static int lines;
    // Offsets are heap-relative; the end rounds up to a page and is clamped to the window, e.g.
    // [0x1800, 0x2001) marks pages 1 and 2.
    const uint64_t first = start / kPage, last = std::min((end + kPage - 1) / kPage, kMarkPages);
    if (first >= last) return;
    // Traces at most 40 calls, and only those whose first page was still unmarked.
    if (trace && lines < 40 && !vk_gpu_written_pages[first]) {
        lines++;
        std::fprintf(stderr, "[vc] GPU writes %llx..%llx\n", (unsigned long long)(kHeapBase + start),
                     (unsigned long long)(kHeapBase + end));
    }
    bool marked = false;
    for (uint64_t p = first; p < last; p++)
        if (!vk_gpu_written_pages[p]) {
            vk_gpu_written_pages[p] = 1;
            marked = true;
        }
    // The generation moves only when some page went from unmarked to marked, so marking the same
    // pages again leaves it unchanged.
    if (marked) {
        g_gpu_mark_calls++;
        g_gpu_map_gen++;
    }
}

int vk_gpu_written_range(uint64_t start, uint64_t end)
{
    // Before tracking allocated the map, nothing reports as GPU-written.
    if (!vk_gpu_written_pages) return 0;
    const uint64_t last = std::min((end + kPage - 1) / kPage, kMarkPages);
    for (uint64_t p = start / kPage; p < last; p++)
        if (vk_gpu_written_pages[p]) return 1;
    return 0;
}

uint32_t vk_gpu_writes_generation(void) { return g_gpu_map_gen; }

int vk_retired_add(VkBuffer buffer, VmaAllocation allocation, uint64_t seq)
{
    // A full list refuses without destroying anything; the caller must release and retry.
    if (g_retired_count == VK_RETIRED_MAX) return 0;
    g_retired[g_retired_count++] = {buffer, allocation, seq};
    return 1;
}

void vk_retired_release(int all)
{
    if (g_retired_count == 0) return;
    uint64_t v = 0;
    VK_CHECK(vkGetSemaphoreCounterValue(g_vk.dev, g_vk.timeline, &v));
    uint32_t kept = 0;
    for (uint32_t i = 0; i < g_retired_count; i++) {
        const retired r = g_retired[i];
        // Buffers whose sequence the timeline has reached are destroyed, the rest compacted in
        // order; e.g. timeline at 10 with seqs 9, 12, 10 keeps only 12.
        if (all || r.seq <= v)
            vmaDestroyBuffer(g_vk.vma, r.buf, r.mem);
        else
            g_retired[kept++] = r;
    }
    g_retired_count = kept;
}

uint32_t vk_retired_count(void) { return g_retired_count; }

void vk_gmem_reset(void)
{
    // Mirrors and the import are destroyed at once, with no deferral, relying on the device being
    // idle.
    for (uint32_t i = 0; i < g_mirror_count; i++) vmaDestroyBuffer(g_vk.vma, g_mirrors[i].buf, g_mirrors[i].mem);
    g_mirror_count = 0;
    if (g_import.buf) vkDestroyBuffer(g_vk.dev, g_import.buf, nullptr);
    if (g_import.mem) vkFreeMemory(g_vk.dev, g_import.mem, nullptr);
    // Clearing g_import also resets decided to 0, so the next use tests import again.
    g_import = {};
    g_vk_gmem_buffer = VK_NULL_HANDLE;
    if (gmem_stage.buf) vmaDestroyBuffer(g_vk.vma, gmem_stage.buf, gmem_stage.mem);
    gmem_stage = {};
    // The page map is cleared but kept allocated, and g_tracking keeps its tested value.
    if (vk_gpu_written_pages) std::memset(vk_gpu_written_pages, 0, VK_GUEST_HEAP_PAGES);
    g_gpu_map_gen++;
}

void vk_gmem_check(uint64_t frame)
{
    struct request {
        bool on;
        unsigned long long frame, address, size;
    };
    static const request want = [] {
        request r{};
        const char *v = std::getenv("TAVO_GMEM_CHECK");
        // Parsed once as decimal frame, hexadecimal address and size joined by colons; anything
        // else leaves the check off.
        r.on = v && std::sscanf(v, "%llu:%llx:%llx", &r.frame, &r.address, &r.size) == 3;
        return r;
    }();
    if (!want.on || frame != want.frame || !g_import.buf || want.size == 0 || want.address < kHeapBase) return;
    const uint64_t off = want.address - kHeapBase;
    // The range must lie within the import; the test is written so off + size cannot overflow.
    if (off >= g_import.size || want.size > g_import.size - off) return;
    VkCommandBuffer cb = vk_cmd();
    vk_full_barrier(cb);
    vk_transient_alloc rb;
    vk_readback(&rb, want.size);
    const VkBufferCopy c{off, rb.offset, want.size};
    q_vkCmdCopyBuffer(cb, g_import.buf, rb.buffer, 1, &c);
    vk_full_barrier(cb);
    vk_wait_reason = "flush";
    renderer_flush();
    const auto *gpu = static_cast<const uint8_t *>(rb.mapped);
    const auto *guest = reinterpret_cast<const uint8_t *>(want.address);
    uint64_t bytes = 0, pages = 0, first = UINT64_MAX, last_page = UINT64_MAX;
    for (uint64_t i = 0; i < want.size; i++) {
        if (gpu[i] == guest[i]) continue;
        bytes++;
        if (first == UINT64_MAX) first = i;
        // Indices only grow, so each page with a differing byte is counted once, when its first
        // differing byte is seen.
        if (i / kPage != last_page) {
            last_page = i / kPage;
            pages++;
        }
    }
    std::fprintf(stderr, "[gmem] frame %llu %llx+%llx: %llu bytes differ in %llu pages (first at +%llx)\n",
                 (unsigned long long)frame, want.address, want.size, (unsigned long long)bytes,
                 (unsigned long long)pages, (unsigned long long)first);
}

// Running totals that nothing here resets.
uint64_t vk_gmem_upload_bytes(void) { return g_upload_bytes; }
uint64_t vk_gmem_readback_bytes(void) { return g_readback_bytes; }

}  // extern "C"
