/* The GPU deswizzle: a compute shader that turns one block-linear level into
 * packed rows inside the transient ring, so that the host only copies raw
 * bytes for large levels; and the check that compares its results with the
 * host deswizzle (TAVO_DZ_CHECK). Executing thread only. */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/plat/plat.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/device/vk_fatal.h"
#include "runtime/nvn/vulkan/pipelines/vk_shaders.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/textures/vk_tex_internal.h"
#include "runtime/nvn/vulkan/textures/vk_tex_upload_internal.h"
#include "runtime/nvn/vulkan/device/vkq.h"

// Byte offset in block-linear source data of row byte xb in block row y of slice z. GOBs are 64
// bytes by 8 rows (512 bytes), and blocks are 1 << bh GOBs high and 1 << bd deep. Example: xb 70,
// y 9, z 0, width_gobs 2, bh 1, bd 0 gives 1024 + 512 + 22 = 1558.
uint64_t vk_deswizzle_offset(uint32_t xb, uint32_t y, uint32_t z, uint32_t width_gobs, uint32_t blocks_rows,
                             uint32_t bh, uint32_t bd)
{
    const uint64_t gob_x = xb >> 6, gob_y = y >> 3;
    const uint64_t block_y = gob_y >> bh, gy = gob_y & ((1u << bh) - 1);
    const uint64_t block_z = z >> bd, gz = z & ((1u << bd) - 1);
    const uint64_t block_size = 512ull << (bh + bd);
    uint64_t off = ((block_z * blocks_rows + block_y) * width_gobs + gob_x) * block_size + ((gz << bh) | gy) * 512;
    const uint32_t xi = xb & 63, yi = y & 7;
    // Interleaves the byte's column and row bits inside its 512-byte GOB.
    off += ((xi >> 5) << 8) | ((yi >> 1) << 6) | (((xi >> 4) & 1) << 5) | ((yi & 1) << 4) | (xi & 15);
    return off;
}

// Source bytes a level spans, with each dimension rounded up to whole GOBs and blocks. Example:
// 256-byte rows, 64 rows, depth 1, bh 3, bd 0 give 1 slab * 4096 * 4 GOBs across * 1 block row =
// 16384.
uint64_t vk_deswizzle_source_size(uint32_t row_bytes, uint32_t blocks_down, uint32_t depth, uint32_t bh, uint32_t bd)
{
    const uint64_t slabs = (depth + (1ull << bd) - 1) >> bd;
    const uint64_t width_gobs = (row_bytes + 63) / 64;
    const uint64_t rows = (blocks_down + (8ull << bh) - 1) / (8ull << bh);
    return slabs * (512ull << (bh + bd)) * width_gobs * rows;
}

namespace {

// Push constants of the shader, eight 32-bit words. src and dst are word indices into the bound
// buffer, not byte offsets.
struct push {
    uint32_t src, dst, row_words, hb, width_gobs, bh, bd, blocks_rows;
};
static_assert(sizeof(push) == 32, "push constants");

// One descriptor set per distinct transient buffer.
struct set_pair {
    VkBuffer buffer;
    VkDescriptorSet set;
};

struct deswizzle_state {
    // Once at 2, the GPU path declines every call for the rest of the run.
    int state; /* 0 not tried, 1 on, 2 off for good */
    VkPipeline pipeline;
    VkPipelineLayout layout;
    VkDescriptorSetLayout set_layout;
    VkDescriptorPool pool;
    // Holds at most 32 entries, matching maxSets of the pool.
    set_pair sets[32];
    uint32_t set_count;
};
deswizzle_state g_dz;

// The pipeline of the program's words for the shader (the layouts made
// before).
bool make_pipeline_of_words(void)
{
    size_t count = 0;
    const uint32_t *words = vk_builtin_spirv("deswizzle", &count);
    VkShaderModule module = vk_module(words, count);
    if (!module) return false;
    const bool ok = vk_compute_pipeline(module, g_dz.layout, nullptr, &g_dz.pipeline) == VK_SUCCESS;
    // The module can be destroyed once the pipeline exists, whether or not creation succeeded.
    vkDestroyShaderModule(g_vk.dev, module, nullptr);
    return ok;
}

bool make_pipeline(void)
{
    // TOLVENAR_GPU_DESWIZZLE=0 makes setup fail, which turns the GPU path off for good.
    if (const char *v = std::getenv("TOLVENAR_GPU_DESWIZZLE"); v && std::atoi(v) == 0) return false;
    VkDescriptorSetLayoutBinding bind{0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
    VkDescriptorSetLayoutCreateInfo li{};
    li.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    li.bindingCount = 1;
    li.pBindings = &bind;
    VkPushConstantRange pr{VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(push)};
    VkPipelineLayoutCreateInfo pl{};
    pl.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    pl.setLayoutCount = 1;
    pl.pushConstantRangeCount = 1;
    pl.pPushConstantRanges = &pr;
    VkDescriptorPoolSize ps{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 32};
    VkDescriptorPoolCreateInfo pi{};
    pi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pi.maxSets = 32;
    pi.poolSizeCount = 1;
    pi.pPoolSizes = &ps;
    // Each step runs only if the ones before it succeeded.
    bool ok = vkCreateDescriptorSetLayout(g_vk.dev, &li, nullptr, &g_dz.set_layout) == VK_SUCCESS;
    pl.pSetLayouts = &g_dz.set_layout;
    ok = ok && vkCreatePipelineLayout(g_vk.dev, &pl, nullptr, &g_dz.layout) == VK_SUCCESS;
    ok = ok && vkCreateDescriptorPool(g_vk.dev, &pi, nullptr, &g_dz.pool) == VK_SUCCESS;
    return ok && make_pipeline_of_words();
}

// Returns the cached set for the buffer, or allocates and writes a new one. The set binds the
// whole buffer, so offsets travel in the push constants and not in the descriptor. Returns
// VK_NULL_HANDLE once 32 buffers are cached or allocation fails.
VkDescriptorSet set_for(VkBuffer buffer)
{
    for (uint32_t i = 0; i < g_dz.set_count; i++)
        if (g_dz.sets[i].buffer == buffer) return g_dz.sets[i].set;
    if (g_dz.set_count >= 32) return VK_NULL_HANDLE;
    VkDescriptorSetAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    ai.descriptorPool = g_dz.pool;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &g_dz.set_layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (vkAllocateDescriptorSets(g_vk.dev, &ai, &set) != VK_SUCCESS) return VK_NULL_HANDLE;
    VkDescriptorBufferInfo bi{buffer, 0, VK_WHOLE_SIZE};
    VkWriteDescriptorSet w{};
    w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    w.dstSet = set;
    w.descriptorCount = 1;
    w.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    w.pBufferInfo = &bi;
    vkUpdateDescriptorSets(g_vk.dev, 1, &w, 0, nullptr);
    g_dz.sets[g_dz.set_count++] = {buffer, set};
    return set;
}

}  // namespace

int vk_gpu_deswizzle_state(void) { return g_dz.state; }

bool vk_gpu_deswizzle(VkCommandBuffer cb, const uint8_t *src, uint32_t row_bytes, uint32_t hb, uint32_t depth,
                      uint32_t bh, uint32_t bd, vk_transient_alloc *out)
{
    // The shader works in 32-bit words, so rows must be a whole number of words.
    if (g_dz.state == 2 || row_bytes % 4 != 0) return false;
    const uint64_t r = vk_deswizzle_source_size(row_bytes, hb, depth, bh, bd);
    const uint64_t d = (uint64_t)row_bytes * hb * depth;
    // The source copy plus the output must fit in 4 GiB of ring space, or the level is left to the
    // host.
    if (r + d > (4ull << 30)) return false;
    // The whole rounded-up source range must be guest memory, because all r bytes are copied.
    if (!plat_guest_contains((uint64_t)(uintptr_t)src, r)) return false;
    // The pipeline is made on first use. A failure is recorded so later calls do not retry it.
    if (g_dz.state == 0) {
        if (!make_pipeline()) {
            g_dz.state = 2;
            return false;
        }
        g_dz.state = 1;
        std::fprintf(stderr, "[vk] GPU deswizzle on\n");
    }
    vk_transient_alloc ta;
    {
        vk_prof_span span(g_upload_prof.transient);
        // Ring layout: source copy first, then output. The 256-byte alignment keeps ta.offset
        // divisible by 4, and r is a multiple of 512, so both word indices are exact.
        vk_transient(&ta, r + d, 256);
    }
    const VkDescriptorSet set = set_for(ta.buffer);
    // On failure the caller takes the host path.
    if (!set) return false;
    std::memcpy(ta.mapped, src, r);
    const uint32_t width_gobs = (row_bytes + 63) / 64;
    // The last field is the number of block rows: hb rounded up to whole blocks of 8 << bh rows.
    const push pc{(uint32_t)(ta.offset / 4),
                  (uint32_t)((ta.offset + r) / 4),
                  row_bytes / 4,
                  hb,
                  width_gobs,
                  bh,
                  bd,
                  (uint32_t)((hb + (8u << bh) - 1) / (8u << bh))};
    q_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, g_dz.pipeline);
    q_vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, g_dz.layout, 0, 1, &set, 0, nullptr);
    q_vkCmdPushConstants(cb, g_dz.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof pc, &pc);
    // One invocation per output word. x is grouped in 64s and rounded up, and y and z run over
    // every row and slice.
    q_vkCmdDispatch(cb, (pc.row_words + 63) / 64, hb, depth);
    // Makes the shader's writes visible to the buffer-to-image copy recorded next.
    VkMemoryBarrier2 mb{};
    mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
    mb.srcStageMask = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
    mb.srcAccessMask = VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT;
    mb.dstStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
    mb.dstAccessMask = VK_ACCESS_2_TRANSFER_READ_BIT;
    VkDependencyInfo di{};
    di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    di.memoryBarrierCount = 1;
    di.pMemoryBarriers = &mb;
    q_vkCmdPipelineBarrier2(cb, &di);
    // The caller copies from the output part only.
    out->buffer = ta.buffer;
    out->offset = ta.offset + r;
    out->mapped = static_cast<uint8_t *>(ta.mapped) + r;
    return true;
}

/* ---- deswizzle check ---- */

namespace {

// A pending comparison. gpu points at the mapped output, and seq is the submission whose
// completion makes it readable.
struct dz_entry {
    uint8_t *host;
    const uint8_t *gpu;
    uint64_t size, seq;
    uint32_t width, height, format, level;
};
dz_entry g_dz_list[64];
uint32_t g_dz_count;
uint64_t g_dz_checked, g_dz_bad;

}  // namespace

void vk_dz_check_add(uint8_t *host, const void *gpu, uint64_t size, uint32_t width, uint32_t height,
                     uint32_t nvn_format, uint32_t level)
{
    // Beyond 64 pending entries the host copy is dropped unchecked. The function takes ownership
    // of host either way.
    if (g_dz_count >= 64) {
        std::free(host);
        return;
    }
    g_dz_list[g_dz_count++] = {host, static_cast<const uint8_t *>(gpu), size, vk_pending_seq(), width, height,
                               nvn_format, level};
}

bool vk_dz_pending(void) { return g_dz_count > 0; }

void vk_dz_counts(uint64_t *checked, uint64_t *bad)
{
    *checked = g_dz_checked;
    *bad = g_dz_bad;
}

void vk_dz_check_collect(void)
{
    const uint64_t done = vk_completed_seq();
    uint32_t kept = 0;
    for (uint32_t i = 0; i < g_dz_count; i++) {
        dz_entry &e = g_dz_list[i];
        // Entries whose submission has not completed are kept, in their order, for a later
        // collect.
        if (e.seq > done) {
            g_dz_list[kept++] = e;
            continue;
        }
        uint64_t differ = 0;
        int64_t first = -1;
        for (uint64_t k = 0; k < e.size; k++) {
            if (e.host[k] != e.gpu[k]) {
                if (first < 0) first = (int64_t)k;
                differ++;
            }
        }
        g_dz_checked++;
        if (differ) g_dz_bad++;
        // Every mismatch is logged, plus the 1st, 201st, 401st and later matching checks.
        if (differ || g_dz_checked == 1 || (g_dz_checked - 1) % 200 == 0) {
            std::fprintf(stderr, "[dz-check] %ux%u fmt %#x level %u: %llu of %llu bytes differ (first at %lld) [%llu checked, %llu bad]\n",
                         e.width, e.height, e.format, e.level, (unsigned long long)differ,
                         (unsigned long long)e.size, (long long)first, (unsigned long long)g_dz_checked,
                         (unsigned long long)g_dz_bad);
        }
        std::free(e.host);
    }
    g_dz_count = kept;
}
