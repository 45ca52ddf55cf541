/* The two builds the precompile threads run: one program (its translation,
 * SPIR-V and library parts) and one recorded pipeline, each on a temporary
 * program object outside the tables, destroyed again at once. What stays
 * is what they put in the SPIR-V cache and in the driver's own cache. */
#include <cstdlib>
#include <cstring>

#include "runtime/nvn/nvn_program.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/device/vk_services.h"
#include "runtime/nvn/vulkan/pipelines/vk_pipeline_internal.h"
#include "runtime/nvn/vulkan/pipelines/vk_prewarm_internal.h"
#include "runtime/nvn/vulkan/pipelines/vk_program_internal.h"
#include "runtime/nvn/vulkan/pipelines/vk_variants.h"
#include "runtime/nvn/vulkan/pipelines/vk_workers.h"

namespace {

constexpr uint8_t GEOMETRY_BIT = 1u << NVN_STAGE_GEOMETRY;

/* Translates and compiles on this thread (its compile posts run inline). */
vk_program *build_program(const nvn_program *np, const maxwell_options *vs, const maxwell_options *fs)
{
    nvn_program image = *np;
    image.stage_mask &= ~(uint32_t)GEOMETRY_BIT;
    vk_program *p = vk_program_make(&image, vs, fs);
    vk_shader_jobs_inline(1);
    vk_translate_program(p);
    vk_shader_jobs_inline(0);
    return p;
}

bool ready(const vk_program *p) { return __atomic_load_n(&p->state, __ATOMIC_ACQUIRE) == VK_BUILD_READY; }

void destroy_program(vk_program *p)
{
    VkDevice dev = g_vk.dev;
    for (VkShaderModule m : {p->vs_module, p->fs_module, p->gs_module})
        if (m) vkDestroyShaderModule(dev, m, nullptr);
    if (p->layout) vkDestroyPipelineLayout(dev, p->layout, nullptr);
    for (VkDescriptorSetLayout l : p->set_layouts)
        if (l) vkDestroyDescriptorSetLayout(dev, l, nullptr);
    for (maxwell_result *r : {p->vs, p->fs, p->gs})
        if (r) maxwell_free(r);
    delete p;
}

/* One library part of the program, made and destroyed. */
bool library_part(const vk_program *p, int kind)
{
    vk_pipeline_key k;
    std::memset(&k, 0, sizeof k);
    k.program = (uint64_t)(uintptr_t)p;
    k.fill = 1;
    k.samples = VK_SAMPLE_COUNT_1_BIT;
    VkPipeline part = VK_NULL_HANDLE;
    if (vk_library_create_part(&k, kind, &part) != VK_SUCCESS || !part) return false;
    vkDestroyPipeline(g_vk.dev, part, nullptr);
    return true;
}

bool whole(const vk_pipeline_key &key)
{
    vk_pipeline_key k = key;
    vk_pipeline_canon(&k);
    if (!vk_variant_formats_usable(&k)) return false;
    VkPipeline made = VK_NULL_HANDLE;
    if (vk_pipeline_create_guarded(&k, 0, &made) != VK_SUCCESS || !made) return false;
    vkDestroyPipeline(g_vk.dev, made, nullptr);
    return true;
}

}  // namespace

int vk_variant_depth_keys(const vk_pipeline_key *recorded, VkFormat d24, vk_pipeline_key out[2])
{
    vk_variant_key_for_device(recorded, d24, &out[0]);
    if (d24 != VK_FORMAT_D24_UNORM_S8_UINT) return 1;
    if (recorded->depth_format != VK_FORMAT_D32_SFLOAT_S8_UINT && recorded->stencil_format != VK_FORMAT_D32_SFLOAT_S8_UINT)
        return 1;
    // Recorded where depth24-stencil8 was missing: this device makes them D24S8.
    out[1] = *recorded;
    if (out[1].depth_format == VK_FORMAT_D32_SFLOAT_S8_UINT) out[1].depth_format = VK_FORMAT_D24_UNORM_S8_UINT;
    if (out[1].stencil_format == VK_FORMAT_D32_SFLOAT_S8_UINT) out[1].stencil_format = VK_FORMAT_D24_UNORM_S8_UINT;
    return 2;
}

extern "C" {

int vk_precompile_program(const nvn_program *program, const maxwell_options *vs, const maxwell_options *fs,
                          uint32_t *input_mask)
{
    vk_program *p = build_program(program, vs, fs);
    if (input_mask) *input_mask = p->vs ? p->vs->input_mask : 0;
    bool ok = ready(p);
    if (ok && g_vk.pipeline_libraries)
        ok = library_part(p, 1) && (!p->fs_module || library_part(p, 2));
    destroy_program(p);
    return ok;
}

int vk_precompile_variant(const nvn_program *program, const variant_record *record, size_t size)
{
    if (size != sizeof(variant_record) || record->geometry || !vk_variant_record_ok(record)) return 0;
    vk_program *p = build_program(program, &record->vs_opt, &record->fs_opt);
    bool ok = ready(p);
    if (ok) {
        vk_pipeline_key keys[2];
        const int n = vk_variant_depth_keys(&record->key, vk_depth24_stencil8(), keys);
        for (int i = 0; i < n && ok; i++) {
            keys[i].program = (uint64_t)(uintptr_t)p;
            ok = whole(keys[i]);
        }
    }
    destroy_program(p);
    return ok;
}

}  // extern "C"
