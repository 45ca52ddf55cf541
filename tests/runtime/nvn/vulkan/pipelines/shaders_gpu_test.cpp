// The compiler service on the device: built-in shader modules (one module
// per name, also when threads ask at once, made of the program's own words
// and never compiled or cached), modules from GLSL, and set layouts from
// reflected bindings, with the validation layers watching.
#include <string>
#include <thread>
#include <vector>

#include "runtime/nvn/vulkan/pipelines/vk_pipeline_internal.h"
#include "tests/runtime/nvn/vulkan/pipelines/shaders_kit.h"
#include "tests/runtime/nvn/vulkan/vk_test_support.h"

namespace {

struct ShadersGpu : testing::Test {
    shk::work_dir wd;
    void SetUp() override { vkt::device_up(); }
};

TEST_F(ShadersGpu, BuiltinShadersAreMadeOnceAndKept)
{
    for (const char *name : {"present.vert", "present.frag", "post.vert", "clear.vert", "clear.frag.none",
                             "clear.frag.f0", "clear.frag.i1", "clear.frag.u7"}) {
        VkShaderModule m = vk_builtin_shader(name);
        EXPECT_NE(m, VK_NULL_HANDLE) << name;
        EXPECT_EQ(vk_builtin_shader(name), m) << name;
    }
    // Threads asking for a new name at once get the same module.
    VkShaderModule got[6] = {};
    std::vector<std::thread> threads;
    for (VkShaderModule &g : got) threads.emplace_back([&g] { g = vk_builtin_shader("clear.frag.f6"); });
    for (std::thread &t : threads) t.join();
    for (VkShaderModule g : got) EXPECT_EQ(g, got[0]);
    EXPECT_NE(got[0], VK_NULL_HANDLE);
    vkt::expect_validation_clean();
}

TEST_F(ShadersGpu, ModulesAndSetLayoutsFromReflection)
{
    const char *frag = "#version 450\n"
                       "layout(set = 1, binding = 0) uniform U { vec4 a; } u;\n"
                       "layout(set = 1, binding = 1, std430) buffer S { vec4 b[]; } s;\n"
                       "layout(set = 1, binding = 2) uniform sampler2D tex;\n"
                       "layout(set = 0, binding = 3) uniform sampler smp;\n"
                       "layout(location = 0) out vec4 o;\n"
                       "void main() { o = u.a + s.b[0] + texture(tex, vec2(0.5)); }\n";
    size_t n = 0;
    uint32_t *w = vk_glsl_to_spirv(frag, VK_STAGE_FRAGMENT, "layout.frag", &n);
    ASSERT_NE(w, nullptr);
    VkShaderModule m = vk_module(w, n);
    EXPECT_NE(m, VK_NULL_HANDLE);
    vk_binding_entry e[96];
    const uint32_t count = vk_reflect(w, n, e, 96);
    std::free(w);
    ASSERT_EQ(count, 4u); // the unused separate sampler is declared, so it is bound
    VkDescriptorSetLayout l1 = vk_set_layout(e, count, 1, VK_SHADER_STAGE_FRAGMENT_BIT);
    VkDescriptorSetLayout l0 = vk_set_layout(e, count, 0, VK_SHADER_STAGE_FRAGMENT_BIT);
    EXPECT_NE(l1, VK_NULL_HANDLE);
    EXPECT_NE(l0, VK_NULL_HANDLE);
    VkDescriptorSetLayout sets[2] = {l0, l1};
    VkPipelineLayoutCreateInfo pl{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    pl.setLayoutCount = 2;
    pl.pSetLayouts = sets;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    EXPECT_EQ(vkCreatePipelineLayout(g_vk.dev, &pl, nullptr, &layout), VK_SUCCESS);
    vkDestroyPipelineLayout(g_vk.dev, layout, nullptr);
    vkDestroyDescriptorSetLayout(g_vk.dev, l0, nullptr);
    vkDestroyDescriptorSetLayout(g_vk.dev, l1, nullptr);
    vkDestroyShaderModule(g_vk.dev, m, nullptr);
    EXPECT_EQ(vk_compile_glsl("#version 450\nvoid main() { nope(); }\n", VK_STAGE_FRAGMENT, "bad.frag"),
              VK_NULL_HANDLE);
    vkt::expect_validation_clean();
}

// vkCreateGraphicsPipelines as a driver that refuses the first `refusals`
// pipelines it is asked for.
int g_refusals;
int g_creates;
VKAPI_ATTR VkResult VKAPI_CALL refusing_create(VkDevice dev, VkPipelineCache cache, uint32_t n,
                                               const VkGraphicsPipelineCreateInfo *ci, const VkAllocationCallbacks *a,
                                               VkPipeline *out)
{
    g_creates++;
    if (g_refusals-- > 0) return VK_ERROR_UNKNOWN;
    return vkCreateGraphicsPipelines(dev, cache, n, ci, a, out);
}

// A pipeline of "clear.vert" and a clear fragment shader through
// vk_builtin_pipeline, with the rasterizer off (no target state needed).
VkResult clear_pipeline_of(const char *frag, VkPipeline *out)
{
    static VkPipelineLayout layout = [] {
        VkPushConstantRange range{VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, 32};
        VkPipelineLayoutCreateInfo pl{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
        pl.pushConstantRangeCount = 1;
        pl.pPushConstantRanges = &range;
        VkPipelineLayout l = VK_NULL_HANDLE;
        vkCreatePipelineLayout(g_vk.dev, &pl, nullptr, &l);
        return l;
    }();
    const char *const names[2] = {"clear.vert", frag};
    VkPipelineShaderStageCreateInfo st[2]{};
    for (int i = 0; i < 2; i++) {
        st[i].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        st[i].stage = i ? VK_SHADER_STAGE_FRAGMENT_BIT : VK_SHADER_STAGE_VERTEX_BIT;
        st[i].module = vk_builtin_shader(names[i]);
        st[i].pName = "main";
    }
    VkPipelineVertexInputStateCreateInfo vi{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    VkPipelineInputAssemblyStateCreateInfo ia{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineRasterizationStateCreateInfo rs{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    rs.rasterizerDiscardEnable = VK_TRUE;
    rs.lineWidth = 1.0f;
    VkPipelineRenderingCreateInfo ri{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
    VkGraphicsPipelineCreateInfo pi{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    pi.pNext = &ri;
    pi.stageCount = 2;
    pi.pStages = st;
    pi.pVertexInputState = &vi;
    pi.pInputAssemblyState = &ia;
    pi.pRasterizationState = &rs;
    pi.layout = layout;
    return vk_builtin_pipeline(&pi, names, out);
}

// Every built-in shader is made of the words the program carries: a fresh
// process in an empty folder compiles none of them and caches none (no
// counted compilation or cache hit, no cache file). A pipeline of them the
// driver refuses is tried once, its refusal returned: no cache holds their
// words, so there is nothing to renew.
TEST_F(ShadersGpu, BuiltinShadersAreNeverCompiledOrCached)
{
    const uint64_t misses = g_spirv_misses.load(), hits = g_spirv_hits.load();
    std::vector<std::string> names;
    for (int i = 0; const char *n = spirv_builtin_name(i); i++) names.emplace_back(n);
    names.push_back("clear.frag.x3");  // any letter other than i and u writes floats
    ASSERT_GT(names.size(), 30u);
    for (const std::string &n : names) {
        EXPECT_NE(vk_builtin_shader(n.c_str()), VK_NULL_HANDLE) << n;
        size_t count = 0;
        EXPECT_NE(vk_builtin_spirv(n.c_str(), &count), nullptr) << n;
        EXPECT_GT(count, 5u) << n;
    }
    EXPECT_EQ(g_spirv_misses.load(), misses) << "a built-in shader was compiled";
    EXPECT_EQ(g_spirv_hits.load(), hits) << "a built-in shader was looked up in the cache";
    EXPECT_EQ(spirv_cache_entries(), 0u);
    EXPECT_FALSE(tavo_test::file_exists("cache/spirv.pack"));
    EXPECT_FALSE(tavo_test::file_exists("cache/spirv"));

    const VkShaderModule frag = vk_builtin_shader("clear.frag.u0");
    g_vk_create_pipelines = refusing_create;
    g_refusals = 100;
    g_creates = 0;
    VkPipeline p = VK_NULL_HANDLE;
    EXPECT_EQ(clear_pipeline_of("clear.frag.u0", &p), VK_ERROR_UNKNOWN);
    EXPECT_EQ(g_creates, 1);
    EXPECT_EQ(vk_builtin_shader("clear.frag.u0"), frag);
    g_refusals = 0;
    EXPECT_EQ(clear_pipeline_of("clear.frag.u0", &p), VK_SUCCESS);
    g_vk_create_pipelines = nullptr;
    vkDestroyPipeline(g_vk.dev, p, nullptr);
    EXPECT_FALSE(tavo_test::file_exists("cache/spirv.pack"));
    vkt::expect_validation_clean();
}

}  // namespace
