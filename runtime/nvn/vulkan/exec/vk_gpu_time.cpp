/* The GPU time of each presented frame: every ring slot brackets its main
 * and upload command buffers with timestamps; a slot's pair is read when it
 * is ready (at slot reuse, or when the output scale asks) and added to the
 * frame that began the slot's main buffer. A frame counts only once no slot
 * of it still waits for its timestamps, so a partly measured frame is never
 * reported. */
#include <atomic>

#include "runtime/core/settings.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/device/vk_frames.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/exec/vk_exec.h"
#include "runtime/nvn/vulkan/exec/vk_timing.h"
#include "runtime/nvn/vulkan/exec/vk_timing_internal.h"
#include "runtime/nvn/vulkan/pipelines/vk_workers.h"

namespace {

constexpr uint32_t kQueriesPerSlot = 4;

vk_gpu_table g_table = [] {
    vk_gpu_table t{};
    t.ms = -1.0;
    return t;
}();
std::atomic<uint64_t> g_gpu_total_ns{0};

bool timing_asked() { return vk_exec_profiling() || g_settings.resolution == SETTINGS_RES_DYNAMIC; }

bool builds_pending()
{
    int32_t queued = 0, busy = 0, translations = 0;
    vk_build_queue_counts(&queued, &busy, &translations);
    return queued > 0 || busy > 0 || translations > 0;
}

// The slots are the executing thread's; the frame table asks on the same
// thread, so it may move a completed slot's marks along.
vk_ring_slot_rec *slot_at(int i) { return const_cast<vk_ring_slot_rec *>(vk_ring_slot_at(i)); }

}  // namespace

void vk_gpu_table_add(vk_gpu_table *t, uint64_t frame, uint64_t ns)
{
    const int i = (int)(frame % VK_GPU_FRAMES);
    if (t->frame1[i] != frame + 1) {
        t->frame1[i] = frame + 1;
        t->ns[i] = 0;
    }
    t->ns[i] += ns;
}

double vk_gpu_table_pick(vk_gpu_table *t, uint64_t present_count, const uint64_t *pending_frames, int npending)
{
    for (int i = 0; i < VK_GPU_FRAMES; i++) {
        const uint64_t f1 = t->frame1[i];
        if (f1 == 0 || f1 <= t->newest || f1 > present_count) continue;
        bool waiting = false;
        for (int k = 0; k < npending && !waiting; k++) waiting = pending_frames[k] + 1 == f1;
        if (waiting) continue;
        t->newest = f1;
        t->ms = (double)t->ns[i] / 1e6;
    }
    if (t->newest == 0 || present_count - (t->newest - 1) > VK_GPU_MAX_AGE) return -1.0;
    return t->ms;
}

uint64_t vk_timestamp_span(uint64_t start, uint64_t end, uint64_t valid_mask) { return (end - start) & valid_mask; }

uint64_t vk_timestamp_mask(void)
{
    static const uint64_t mask = [] {
        uint32_t n = 0;
        vkGetPhysicalDeviceQueueFamilyProperties(g_vk.phys, &n, nullptr);
        VkQueueFamilyProperties props[16];
        if (n > 16) n = 16;
        vkGetPhysicalDeviceQueueFamilyProperties(g_vk.phys, &n, props);
        const uint32_t bits = g_vk.queue_family < n ? props[g_vk.queue_family].timestampValidBits : 64;
        return bits >= 64 || bits == 0 ? ~0ull : (1ull << bits) - 1;
    }();
    return mask;
}

vk_gpu_table *vk_gpu_table_global(void) { return &g_table; }

extern "C" {

int vk_timing_wanted(void) { return vk_exec_timing_pool() != VK_NULL_HANDLE && timing_asked(); }

void vk_timing_harvest(vk_ring_slot_rec *slot, int slot_index)
{
    if (!slot->main_timing_written) return;
    VkQueryPool pool = vk_exec_timing_pool();
    if (!pool) return;
    const uint32_t first = (uint32_t)slot_index * kQueriesPerSlot;
    const uint32_t count = slot->upload_timing_written ? 4 : 2;
    uint64_t t[4] = {};
    if (vkGetQueryPoolResults(g_vk.dev, pool, first, count, sizeof t, t, sizeof t[0], VK_QUERY_RESULT_64_BIT) !=
        VK_SUCCESS)
        return;
    const uint64_t mask = vk_timestamp_mask();
    uint64_t ticks = vk_timestamp_span(t[0], t[1], mask);
    if (count == 4) ticks += vk_timestamp_span(t[2], t[3], mask);
    const uint64_t ns = (uint64_t)((double)ticks * (double)g_vk.props.limits.timestampPeriod);
    vk_gpu_table_add(&g_table, slot->present_count, ns);
    if (vk_exec_profiling()) g_gpu_total_ns.fetch_add(ns, std::memory_order_relaxed);
    slot->main_timing_written = 0;
}

double vk_native_gpu_ms(void)
{
    if (!timing_asked()) return -1.0;
    if (builds_pending()) return -2.0;
    if (!vk_exec_timing_pool()) return -1.0;
    const uint64_t done = vk_completed_seq();
    uint64_t pending[VK_RING_SLOTS];
    int npending = 0;
    for (int i = 0; i < VK_RING_SLOTS; i++) {
        vk_ring_slot_rec *s = slot_at(i);
        if (s->main_timing_written && s->seq != 0 && s->seq <= done) vk_timing_harvest(s, i);
        if (s->main_timing_written) pending[npending++] = s->present_count;
    }
    return vk_gpu_table_pick(&g_table, renderer_present_count(), pending, npending);
}

void vk_gpu_times_reset(void)
{
    g_table = vk_gpu_table{};
    g_table.ms = -1.0;
    for (int i = 0; i < VK_RING_SLOTS; i++) {
        vk_ring_slot_rec *s = slot_at(i);
        s->main_timing_written = 0;
        s->upload_timing_written = 0;
    }
}

uint64_t vk_gpu_total_take(void) { return g_gpu_total_ns.exchange(0, std::memory_order_relaxed); }

}  // extern "C"
