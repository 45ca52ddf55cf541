/* The renderer's own shaders, by name: modules of the SPIR-V the build
 * compiled (tools/builtin_spirv), made on first use and kept for the
 * process's life. No run compiles them, and the SPIR-V cache never holds
 * them. One mutex covers lookup and creation, so the presenting and executor
 * threads asking for a new name at once get one module. */
#include <cstdio>
#include <cstring>
#include <mutex>

#include "runtime/core/dispatch/dispatch.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/pipelines/spirv_internal.h"
#include "runtime/nvn/vulkan/pipelines/vk_pipeline_internal.h"

namespace {

constexpr int CACHE_SLOTS = 64;
constexpr size_t NAME_MAX_CHARS = 31;
constexpr uint32_t API_1_3 = VK_MAKE_API_VERSION(0, 1, 3, 0);

struct cache_slot {
    char name[NAME_MAX_CHARS + 1];
    VkShaderModule module;
};
std::mutex g_lock;
cache_slot g_cache[CACHE_SLOTS];
int g_cached = 0;

cache_slot *slot_of(const char *name)
{
    for (int i = 0; i < g_cached; i++)
        if (std::strcmp(g_cache[i].name, name) == 0) return &g_cache[i];
    return nullptr;
}

// The module of the name's words; fatal when there is no such name or no
// module can be made of them.
VkShaderModule make_module(const char *name)
{
    size_t count = 0;
    const uint32_t *words = vk_builtin_spirv(name, &count);
    if (!words) rt_fatal("FATAL: no built-in shader %s\n", name);
    VkShaderModule m = vk_module(words, count);
    if (!m) rt_fatal("FATAL: built-in shader %s failed to compile\n", name);
    return m;
}

}  // namespace

const uint32_t *spirv_builtin_words(const char *name, uint32_t api, bool optimise, size_t *count)
{
    char canonical[SPIRV_BUILTIN_NAME_BYTES];
    const char *key = spirv_builtin_canonical(name, canonical);
    const int variant = spirv_builtin_variant(api >= API_1_3, optimise);
    for (size_t i = 0; i < g_spirv_builtin_count; i++) {
        const spirv_builtin_module &m = g_spirv_builtins[i];
        if (std::strcmp(m.name, key) != 0) continue;
        *count = m.count[variant];
        return m.words[variant];
    }
    *count = 0;
    return nullptr;
}

extern "C" const uint32_t *vk_builtin_spirv(const char *name, size_t *count)
{
    return spirv_builtin_words(name, spirv_api(), spirv_optimise(), count);
}

extern "C" VkShaderModule vk_builtin_shader(const char *name)
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (const cache_slot *slot = slot_of(name)) return slot->module;
    VkShaderModule m = make_module(name);
    if (g_cached < CACHE_SLOTS && std::strlen(name) <= NAME_MAX_CHARS) {
        std::strcpy(g_cache[g_cached].name, name);
        g_cache[g_cached].module = m;
        g_cached++;
    }
    return m;
}

extern "C" VkResult vk_builtin_pipeline(const VkGraphicsPipelineCreateInfo *ci, const char *const *names,
                                        VkPipeline *out)
{
    (void)names;
    PFN_vkCreateGraphicsPipelines create = g_vk_create_pipelines ? g_vk_create_pipelines : vkCreateGraphicsPipelines;
    return create(g_vk.dev, g_vk.pcache, 1, ci, nullptr, out);
}
