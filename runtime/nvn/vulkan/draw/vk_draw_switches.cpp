/* The draw's filters, profiler marks, pass splits and the equal-depth
 * check. The check asks the GPU, per program pair, whether draws with an
 * EQUAL depth test ever pass a sample: a pair that never does over 30
 * frames is reported once when its queries are harvested. */
#include "runtime/nvn/vulkan/draw/vk_draw_switches.h"

#include <cstdlib>
#include <cstring>

#include "runtime/nvn/nvn.h"
#include "runtime/nvn/nvn_program.h"
#include "runtime/nvn/nvn_state.h"
#include "runtime/nvn/vulkan/draw/vk_draw_internal.h"
#include "runtime/nvn/vulkan/draw/vk_fingerprint.h"
#include "runtime/nvn/vulkan/exec/vk_counter.h"
#include "runtime/nvn/vulkan/exec/vk_exec_records.h"
#include "runtime/nvn/vulkan/exec/vk_pass.h"
#include "runtime/nvn/vulkan/frame/vk_timing.h"

namespace {

// kOnlyVsMax and kProfiledVsMax cap how many addresses each list switch keeps; entries past the
// cap are dropped without notice.
constexpr int kOnlyVsMax = 16, kProfiledVsMax = 8;
// TAVO_ONLY_VS filters only draws with at least this many colour targets bound, so draws with
// fewer targets always go through.
constexpr int kOnlyVsTargets = 4;
// Compared with the depth-stencil state's depth_func; only draws using this function get the
// equal-depth query.
constexpr uint32_t kDepthEqual = 3;
constexpr int kSplitSite = 6749;
// The upper pass bound when TAVO_SPLIT_DRAWS_TO is unset or zero; it is large enough that the
// range is effectively open above.
constexpr long kSplitToDefault = 1073741824;

/* A list switch of hexadecimal code addresses, the first `max` kept. */
vk_fs_list code_list(const char *name, int max)
{
    vk_fs_list l;
    vk_fs_list_parse(&l, std::getenv(name));
    // Clipping the count keeps the first max addresses and ignores the rest.
    if (l.n > max) l.n = max;
    return l;
}

}  // namespace

extern "C" {

int vk_draw_only_vs_drops(uint64_t vs_code)
{
    static const vk_fs_list only = code_list("TAVO_ONLY_VS", kOnlyVsMax);
    // With no list, on a normal frame, or with fewer than four colour targets, the draw is kept
    // (0).
    if (!only.n || !g_debug_frame || g_exec.color_count < kOnlyVsTargets) return 0;
    // Returns 1, which drops the draw, only when the vertex code is missing from the list.
    return !vk_fs_list_has(&only, vs_code);
}

void vk_draw_profile_mark(VkCommandBuffer cb, uint64_t vs_code, uint64_t instances, uint64_t count)
{
    static const vk_fs_list profiled = code_list("TAVO_GPUPROF_VS", kProfiledVsMax);
    // Marks appear only on the frame where g_gpuprof_frame is exactly 1, and only for listed
    // vertex code.
    if (g_gpuprof_frame != 1 || !vk_fs_list_has(&profiled, vs_code)) return;
    vk_gpuprof_mark(cb, "  draw vs %llx inst %llu count %llu", (unsigned long long)vs_code,
                    (unsigned long long)instances, (unsigned long long)count);
}

void vk_draw_profile_count(const nvn_program *np, const nvn_command_record *r)
{
    if (g_gpuprof_frame != 1) return;
    vk_gpuprof_draw(", first fs %016llx vs %016llx (x2 %u x4 %u)", (unsigned long long)vk_draw_fingerprint(np),
                    (unsigned long long)np->stages[NVN_STAGE_VERTEX].code_hash, (unsigned)r->x[1],
                    (unsigned)r->x[3]);
}

int vk_draw_check_eq_begin(VkCommandBuffer cb, const nvn_program *np)
{
    if (!vk_check_eq_on()) return -1;
    nvn_depth_stencil_state ds;
    std::memcpy(&ds, g_exec.depth_stencil_state, sizeof ds);
    // Any failed condition returns -1 and no query is begun. The caller then passes -1 to
    // vk_draw_check_eq_end.
    if (!ds.depth_test || ds.depth_func != kDepthEqual || g_pass.depth_format == VK_FORMAT_UNDEFINED ||
        vk_occlusion_query_open() || g_exec.rasterizer_discard)
        return -1;
    // The pair index comes from the vertex and fragment code hashes, so results gather per program
    // pair across draws and frames.
    const int pair = vk_check_eq_pair(np->stages[NVN_STAGE_VERTEX].code_hash, np->stages[NVN_STAGE_FRAGMENT].code_hash);
    return vk_check_eq_begin(cb, pair);
}

void vk_draw_check_eq_end(VkCommandBuffer cb, int query) { vk_check_eq_end(cb, query); }

void vk_draw_split_after(void)
{
    static const long from = vkx::env_number("TAVO_SPLIT_DRAWS", 0);
    static const long to = [] {
        const long v = vkx::env_number("TAVO_SPLIT_DRAWS_TO", 0);
        return v ? v : kSplitToDefault;
    }();
    // A start of zero or less (unset or unparsable) turns splitting off.
    if (from <= 0 || !g_debug_frame) return;
    const long pass = vk_pass_frame_passes();
    // The range is inclusive: from 5 and to 7 split after every draw of passes 5, 6 and 7.
    if (pass < from || pass > to) return;
    vk_pass_finish(kSplitSite);
    // After the pass is finished, pass_restart makes the next draw begin a new pass.
    g_exec.pass_restart = 1;
}

}  // extern "C"
