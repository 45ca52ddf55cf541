/* The renderer's own shaders, by name: GLSL texts compiled on first use and
 * kept for the process's life. One mutex covers lookup and compilation, so
 * the presenting and executor threads asking for a new name at once get one
 * module. A pipeline of them that fails with modules of cached SPIR-V is
 * made once more of modules compiled afresh: only a fresh module's failure
 * stops the run. */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runtime/core/dispatch/dispatch.h"
#include "runtime/nvn/vulkan/frame/vk_post_shaders.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/pipelines/spirv_internal.h"
#include "runtime/nvn/vulkan/pipelines/vk_pipeline_internal.h"
#include "runtime/nvn/vulkan/temporal/vk_temporal_shaders.h"

namespace {

constexpr int CACHE_SLOTS = 64;
constexpr size_t NAME_MAX_CHARS = 31;
constexpr uint32_t BUILTIN_STAGES_MAX = 5;
constexpr int CLEAR_TARGETS = 8;

/* Every full-screen vertex shader draws one triangle from the vertex index
 * alone. */
#define FULLSCREEN_P "vec2 p = vec2(float((gl_VertexIndex << 1) & 2), float(gl_VertexIndex & 2));\n"

const char PRESENT_VERT[] = "#version 450\n"
                            "layout(push_constant) uniform pc_t { vec4 a; vec4 crop; } pc;\n"
                            "layout(location = 0) out vec2 uv;\n"
                            "void main() {\n" FULLSCREEN_P "    vec2 u = p;\n"
                            "    if (pc.a.x > 0.5) u.y = 1.0 - u.y;\n"
                            "    uv = pc.crop.xy + u * pc.crop.zw;\n"
                            "    gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);\n"
                            "}\n";

const char PRESENT_FRAG[] = "#version 450\n"
                            "layout(set = 0, binding = 0) uniform sampler2D src;\n"
                            "layout(location = 0) in vec2 uv;\n"
                            "layout(location = 0) out vec4 color;\n"
                            "void main() { color = vec4(texture(src, uv).rgb, 1.0); }\n";

const char POST_VERT[] = "#version 450\n"
                         "void main() {\n" FULLSCREEN_P "    gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);\n"
                         "}\n";

const char CLEAR_VERT[] = "#version 450\n"
                          "layout(push_constant) uniform pc_t { vec4 c; vec4 d; } pc;\n"
                          "void main() {\n" FULLSCREEN_P "    gl_Position = vec4(p * 2.0 - 1.0, pc.d.x, 1.0);\n"
                          "}\n";

const char CLEAR_FRAG_NONE[] = "#version 450\nvoid main() {}\n";

struct fixed_text {
    const char *name;
    int stage;
    const char *text;
};
const fixed_text FIXED[] = {
    {"present.vert", VK_STAGE_VERTEX, PRESENT_VERT},
    {"present.frag", VK_STAGE_FRAGMENT, PRESENT_FRAG},
    {"post.vert", VK_STAGE_VERTEX, POST_VERT},
    {"clear.vert", VK_STAGE_VERTEX, CLEAR_VERT},
    {"clear.frag.none", VK_STAGE_FRAGMENT, CLEAR_FRAG_NONE},
    {"tmp_prep.frag", VK_STAGE_FRAGMENT, tmp_prep_frag_text},
    {"tmp_hud.frag", VK_STAGE_FRAGMENT, tmp_hud_frag_text},
};

struct cache_slot {
    char name[NAME_MAX_CHARS + 1];
    VkShaderModule module;
    int cached;  /* made of SPIR-V from a cache */
};
std::mutex g_lock;
cache_slot g_cache[CACHE_SLOTS];
int g_cached = 0;

/* "clear.frag." + type letter + target location: the clear colour written
 * as floats, or as integers for the letters i and u. */
const char *clear_frag_text(const char *name)
{
    static const char prefix[] = "clear.frag.";
    if (std::strncmp(name, prefix, sizeof prefix - 1) != 0) return nullptr;
    const char *p = name + sizeof prefix - 1;
    const char letter = p[0];
    if (!letter || p[1] < '0' || p[1] > '9') return nullptr;
    char *end = nullptr;
    const long loc = std::strtol(p + 1, &end, 10);
    if (*end || loc >= CLEAR_TARGETS) return nullptr;
    const char *type = letter == 'i' ? "ivec4" : letter == 'u' ? "uvec4" : "vec4";
    const char *value = letter == 'i' ? "floatBitsToInt(pc.c)" : letter == 'u' ? "floatBitsToUint(pc.c)" : "pc.c";
    thread_local char text[512];
    std::snprintf(text, sizeof text,
                  "#version 450\n"
                  "layout(push_constant) uniform pc_t { vec4 c; vec4 d; } pc;\n"
                  "layout(location = %ld) out %s color;\n"
                  "void main() { color = %s; }\n",
                  loc, type, value);
    return text;
}

cache_slot *slot_of(const char *name)
{
    for (int i = 0; i < g_cached; i++)
        if (std::strcmp(g_cache[i].name, name) == 0) return &g_cache[i];
    return nullptr;
}

// The module of the name's text, from its cached SPIR-V or compiled;
// fatal when there is no such name or no module can be made.
VkShaderModule make_module(const char *name, int *cached)
{
    int stage = 0;
    const char *text = nullptr;
    if (!spirv_builtin_text(name, &stage, &text)) rt_fatal("FATAL: no built-in shader %s\n", name);
    VkShaderModule m = vk_module_glsl(text, stage, name, cached);
    if (!m) rt_fatal("FATAL: built-in shader %s failed to compile\n", name);
    return m;
}

// A pipeline made of the name's module failed: when that module came from
// cached SPIR-V, the words are dropped and the module made afresh (kept in
// the slot; the old one stays, a pipeline in the making elsewhere may read
// it). False when the module was made afresh already.
bool renew(const char *name, VkShaderModule *out)
{
    std::lock_guard<std::mutex> guard(g_lock);
    cache_slot *slot = slot_of(name);
    if (slot && !slot->cached) return false;
    int stage = 0;
    const char *text = nullptr;
    if (!spirv_builtin_text(name, &stage, &text)) return false;
    vk_spirv_forget(text, stage);
    int cached = 0;
    *out = make_module(name, &cached);
    if (slot) {
        slot->module = *out;
        slot->cached = cached;
    }
    return true;
}

}  // namespace

bool spirv_builtin_text(const char *name, int *stage, const char **text)
{
    for (const fixed_text &f : FIXED) {
        if (std::strcmp(f.name, name) == 0) {
            *stage = f.stage;
            *text = f.text;
            return true;
        }
    }
    if (const char *t = clear_frag_text(name)) {
        *stage = VK_STAGE_FRAGMENT;
        *text = t;
        return true;
    }
    if (const char *t = vk_post_shader_text(name)) {
        *stage = VK_STAGE_FRAGMENT;
        *text = t;
        return true;
    }
    return false;
}

extern "C" VkShaderModule vk_builtin_shader(const char *name)
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (const cache_slot *slot = slot_of(name)) return slot->module;
    int cached = 0;
    VkShaderModule m = make_module(name, &cached);
    if (g_cached < CACHE_SLOTS && std::strlen(name) <= NAME_MAX_CHARS) {
        std::strcpy(g_cache[g_cached].name, name);
        g_cache[g_cached].module = m;
        g_cache[g_cached].cached = cached;
        g_cached++;
    }
    return m;
}

extern "C" VkResult vk_builtin_pipeline(const VkGraphicsPipelineCreateInfo *ci, const char *const *names,
                                        VkPipeline *out)
{
    PFN_vkCreateGraphicsPipelines create = g_vk_create_pipelines ? g_vk_create_pipelines : vkCreateGraphicsPipelines;
    VkResult r = create(g_vk.dev, g_vk.pcache, 1, ci, nullptr, out);
    if (r == VK_SUCCESS) return r;
    VkPipelineShaderStageCreateInfo stages[BUILTIN_STAGES_MAX];
    const uint32_t n = ci->stageCount < BUILTIN_STAGES_MAX ? ci->stageCount : BUILTIN_STAGES_MAX;
    bool renewed = false;
    for (uint32_t i = 0; i < n; i++) {
        stages[i] = ci->pStages[i];
        renewed = renew(names[i], &stages[i].module) || renewed;
    }
    if (!renewed) return r;
    std::fprintf(stderr, "[shader] pipeline of %s failed (%d) with modules of cached SPIR-V: made afresh\n", names[0],
                 (int)r);
    VkGraphicsPipelineCreateInfo again = *ci;
    again.pStages = stages;
    return create(g_vk.dev, g_vk.pcache, 1, &again, nullptr, out);
}
