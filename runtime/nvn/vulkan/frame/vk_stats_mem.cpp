/* The "[mem]" line of the statistics report: the process's private bytes
 * and working set (from /proc/self/smaps_rollup), the guest memory
 * committed and the guest heap, the vertex cache and the transient ring,
 * and what the allocator says of the first four memory heaps. */
#include <cstdio>
#include <cstdlib>

#include "runtime/core/kernel/kernel.h"
#include "runtime/core/plat/plat.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/device/vk_transient.h"
#include "runtime/nvn/vulkan/draw/vk_input.h"
#include "runtime/nvn/vulkan/frame/vk_stats_internal.h"

namespace {

constexpr uint32_t kHeapsShown = 4;
constexpr int kMapEvery = 30;
constexpr double kMiB = 1048576.0;

double mib(uint64_t bytes) { return (double)bytes / kMiB; }

}  // namespace

void vk_heap_texts(char *buf, size_t size)
{
    buf[0] = 0;
    if (!g_vk.vma) return;
    VmaBudget budgets[VK_MAX_MEMORY_HEAPS];
    vmaGetHeapBudgets(g_vk.vma, budgets);
    size_t at = 0;
    const uint32_t n = g_vk.mem_props.memoryHeapCount < kHeapsShown ? g_vk.mem_props.memoryHeapCount : kHeapsShown;
    for (uint32_t i = 0; i < n && at + 1 < size; i++) {
        const bool device = g_vk.mem_props.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT;
        const VmaBudget &b = budgets[i];
        const int w = std::snprintf(buf + at, size - at, " heap%u(%s) ours %.0f MB of %.0f, process %.0f MB, budget %.0f MB",
                                    i, device ? "device" : "host", mib(b.statistics.allocationBytes),
                                    mib(b.statistics.blockBytes), mib(b.usage), mib(b.budget));
        if (w < 0) break;
        at += (size_t)w;
    }
}

void vk_mem_line(int report)
{
    static const bool map = std::getenv("TAVO_MEM_MAP") != nullptr;
    uint64_t priv = 0, ws = 0, guest = 0;
    plat_mem_info(&priv, &ws, &guest);
    char heaps[512];
    vk_heap_texts(heaps, sizeof heaps);
    if (map && (report - 1) % kMapEvery == 0) plat_mem_map();
    std::fprintf(stderr,
                 "[mem] private %.0f MB, working set %.0f MB, guest committed %.0f MB (heap %.0f MB); vertex cache "
                 "%.0f MB, ring %d x 64 MB;%s\n",
                 mib(priv), mib(ws), mib(guest), mib(kernel_heap_size()), mib(vk_vcache_total()),
                 (int)vk_transient_chunk_count(), heaps);
}
