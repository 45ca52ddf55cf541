/* The single-frame GPU profiler: while g_gpuprof_frame is 1, the executor
 * and the timeline put labelled timestamps into one pool; the report after
 * the frame waits for the GPU and prints the time from each mark to the
 * next. The pool is reset at the frame's first mark, which must therefore
 * lie outside any render pass (a reset inside one is invalid). */
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/device/vkq.h"
#include "runtime/nvn/vulkan/exec/vk_exec.h"
#include "runtime/nvn/vulkan/exec/vk_exec_state.h"
#include "runtime/nvn/vulkan/frame/vk_swapchain.h"
#include "runtime/nvn/vulkan/frame/vk_timing.h"
#include "runtime/nvn/vulkan/frame/vk_timing_internal.h"

namespace {

constexpr uint32_t kQueries = 512;
constexpr int kMaxMarks = 511;
constexpr size_t kLabelBytes = 112;

// The executing thread's (the profiled frame is recorded there).
struct profiler {
    VkQueryPool pool;
    bool tried;
    int marks;
    char label[kQueries][kLabelBytes];
    uint32_t draws[kQueries];
} g_prof;

bool pool_ready()
{
    if (!g_prof.tried) {
        g_prof.tried = true;
        VkQueryPoolCreateInfo ci{};
        ci.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
        ci.queryType = VK_QUERY_TYPE_TIMESTAMP;
        ci.queryCount = kQueries;
        if (vkCreateQueryPool(g_vk.dev, &ci, nullptr, &g_prof.pool) != VK_SUCCESS) g_prof.pool = VK_NULL_HANDLE;
    }
    return g_prof.pool != VK_NULL_HANDLE;
}

bool inside_pass() { return g_exec_vars.in_pass || vk_frame_open(); }

void print_rows(const uint64_t *ts, int n)
{
    const uint64_t mask = vk_timestamp_mask();
    const double period = (double)g_vk.props.limits.timestampPeriod;
    const double total = (double)vk_timestamp_span(ts[0], ts[n - 1], mask) * period / 1e6;
    std::fprintf(stderr, "[gpuprof] %d marks, %.2f ms first to last (rows: the work after each mark, until the next)\n",
                 n, total);
    const double share = total == 0.0 ? 1.0 : total;
    for (int i = 0; i + 1 < n; i++) {
        const double ms = (double)vk_timestamp_span(ts[i], ts[i + 1], mask) * period / 1e6;
        std::fprintf(stderr, "[gpuprof] %6.3f ms %5.1f%%  %s", ms, ms / share * 100.0, g_prof.label[i]);
        if (g_prof.draws[i])
            std::fprintf(stderr, ", %u draws\n", g_prof.draws[i]);
        else
            std::fputc('\n', stderr);
    }
}

}  // namespace

int vk_gpuprof_marks(void) { return g_prof.marks; }

extern "C" {

void vk_gpuprof_mark(VkCommandBuffer cb, const char *fmt, ...)
{
    if (g_gpuprof_frame != 1 || g_prof.marks >= kMaxMarks) return;
    if (!pool_ready()) {
        g_gpuprof_frame = 0;
        return;
    }
    if (g_prof.marks == 0) {
        if (inside_pass()) return;
        q_vkCmdResetQueryPool(cb, g_prof.pool, 0, kQueries);
    }
    q_vkCmdWriteTimestamp2(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, g_prof.pool, (uint32_t)g_prof.marks);
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(g_prof.label[g_prof.marks], kLabelBytes, fmt, ap);
    va_end(ap);
    g_prof.draws[g_prof.marks] = 0;
    g_prof.marks++;
}

void vk_gpuprof_draw(const char *fmt, ...)
{
    if (g_gpuprof_frame != 1 || g_prof.marks == 0) return;
    const int m = g_prof.marks - 1;
    if (g_prof.draws[m]++) return;
    char *label = g_prof.label[m];
    const size_t used = std::strlen(label);
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(label + used, kLabelBytes - used, fmt, ap);
    va_end(ap);
}

void vk_gpuprof_report(void)
{
    const int n = g_prof.marks;
    if (n == 0) return;
    g_prof.marks = 0;
    renderer_flush();
    static uint64_t ts[kQueries];
    if (vkGetQueryPoolResults(g_vk.dev, g_prof.pool, 0, (uint32_t)n, sizeof(uint64_t) * (size_t)n, ts,
                              sizeof(uint64_t), VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT) != VK_SUCCESS)
        return;
    print_rows(ts, n);
}

}  // extern "C"
