// The compiler service on the device: built-in shader modules (one module
// per name, also when threads ask at once), modules from GLSL, and set
// layouts from reflected bindings, with the validation layers watching.
#include <thread>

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

}  // namespace
