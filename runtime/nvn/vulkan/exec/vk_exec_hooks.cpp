/* Executor hooks for events outside the command stream: which guest pages
 * changed since a caller last looked, the save thumbnails the game reports
 * as loaded, the image-write watch, the frame-lag switch and the order the
 * vertex-cache flush sorts its ranges in.
 *
 * Page changes are answered from one table of 32-bit generations, one per
 * 4 KiB page of the guest heap, shared with the vertex-cache flush: both
 * take the written-page list (whose query resets the watch) and stamp what
 * it lists with a new generation, so each caller compares stamps with the
 * generation it saw last instead of needing the list to itself. */
#include <atomic>
#include <cstdio>

#include "runtime/nvn/vulkan/draw/vk_gmem.h"
#include "runtime/nvn/vulkan/device/vk_transient.h"
#include "runtime/nvn/vulkan/exec/vk_exec.h"
#include "runtime/nvn/vulkan/exec/vk_exec_hooks.h"
#include "runtime/nvn/vulkan/exec/vk_pass.h"

namespace {

constexpr uint64_t kHeapBase = VK_GUEST_HEAP_BASE;
constexpr uint64_t kPage = 4096;
constexpr int64_t kListMax = 4096;
constexpr uint32_t kUndetermined = 0xffffffffu;

struct thumb_entry {
    std::atomic<uint64_t> address; /* 0 while its hash is being written */
    std::atomic<uint64_t> hash;
};
thumb_entry g_thumbs[VK_THUMB_RING];
std::atomic<uint32_t> g_thumb_count;

VkImage g_watched;
std::atomic<uint8_t> g_frame_lag;

uint32_t next_generation()
{
    uint32_t g = __atomic_add_fetch(&vk_page_generation, 1, __ATOMIC_RELAXED);
    if (g == 0) g = __atomic_add_fetch(&vk_page_generation, 1, __ATOMIC_RELAXED);  // 0 means "never seen written"
    return g;
}

}  // namespace

extern "C" {

int vk_pages_changed(uint64_t address, uint64_t size, uint32_t cookie, uint32_t *new_cookie)
{
    if (size == 0 || address < kHeapBase || address - kHeapBase > VK_GMEM_WINDOW ||
        size > VK_GMEM_WINDOW - (address - kHeapBase) || !vk_page_tracking())
        return (int)kUndetermined;
    const uint64_t first = (address - kHeapBase) / kPage;
    const uint64_t last = (address - kHeapBase + size - 1) / kPage;  // inclusive
    // Each caller's own list: the function is exported and any thread may
    // ask, and a list shared between callers would be overwritten between
    // one caller's query and its stamping.
    uint64_t list[kListMax];
    uint64_t gran = kPage;
    const int64_t got = vk_written_pages(kHeapBase + first * kPage, (last - first + 1) * kPage, list, kListMax, &gran);
    if (got < 0) return (int)kUndetermined;
    const uint32_t g = next_generation();
    uint32_t *stamps = vk_page_stamps();
    if (got < kListMax) {
        for (int64_t i = 0; i < got; i++) {
            const uint64_t p = (list[i] - kHeapBase) / kPage;
            if (list[i] >= kHeapBase && p >= first && p <= last) stamps[p] = g;
        }
    } else {
        for (uint64_t p = first; p <= last; p++) stamps[p] = g;
    }
    if (new_cookie) *new_cookie = g;
    if (vk_gpu_written_range(first * kPage, (last + 1) * kPage)) return (int)kUndetermined;
    for (uint64_t p = first; p <= last; p++)
        if (stamps[p] > cookie) return 1;
    return 0;
}

void tavo_thumb_loaded(uint64_t address, uint64_t size)
{
    if (size != VK_THUMB_BYTES || address < kHeapBase || address > VK_THUMB_HEAP_END ||
        size > VK_THUMB_HEAP_END - address)
        return;
    thumb_entry &e = g_thumbs[g_thumb_count.fetch_add(1, std::memory_order_acq_rel) & (VK_THUMB_RING - 1)];
    e.address.exchange(0, std::memory_order_acq_rel);
    e.hash.store(vk_byte_hash(reinterpret_cast<const void *>(address), size), std::memory_order_release);
    e.address.exchange(address, std::memory_order_acq_rel);
}

uint32_t vk_thumb_registrations(void) { return g_thumb_count.load(std::memory_order_acquire); }

int vk_thumb_registered(uint64_t address, uint64_t hash)
{
    if (!address) return 0;
    for (thumb_entry &e : g_thumbs) {
        if (e.address.load(std::memory_order_acquire) != address) continue;
        const uint64_t h = e.hash.load(std::memory_order_acquire);
        // Published again meanwhile: the hash may belong to the new image.
        if (e.address.load(std::memory_order_acquire) == address && h == hash) return 1;
    }
    return 0;
}

uint64_t vk_byte_hash(const void *bytes, uint64_t size)
{
    const auto *b = static_cast<const uint8_t *>(bytes);
    uint64_t h = 0x14650fb0739d0383ull;
    for (uint64_t i = 0; i < size; i++) h = (h ^ b[i]) * 0x100000001b3ull;
    return h;
}

void vk_watch_image_set(VkImage image) { g_watched = image; }
VkImage vk_watched_image(void) { return g_watched; }

void vk_watch(VkImage image, const char *label)
{
    if (!g_watched || image != g_watched || !g_debug_frame) return;
    std::fprintf(stderr, "[watch] write to watched image at %s (pass %d)\n", label, vk_pass_frame_passes());
}

uint8_t vk_frame_lag(void) { return g_frame_lag.load(std::memory_order_acquire); }
void vk_set_frame_lag(uint8_t on) { g_frame_lag.exchange(on, std::memory_order_acq_rel); }

int vc_entry_compare(const void *a, const void *b)
{
    const uint64_t x = g_vk_vcache.ranges[*static_cast<const uint32_t *>(a)].start;
    const uint64_t y = g_vk_vcache.ranges[*static_cast<const uint32_t *>(b)].start;
    return x < y ? -1 : x > y ? 1 : 0;
}

}  // extern "C"
