// Counter reports on lavapipe with validation: occlusion runs opened by
// RESET_COUNTER count exactly the samples of the draws recorded inside them
// (a 10x10 square reads 100, two read 200, a new run starts again at 0),
// a samples-passed report without counting keeps its placeholder, and
// timestamps are frozen per frame by default or follow the host clock.
// The draws are recorded by the test itself inside the executor's pass.
#include <gtest/gtest.h>

#include <unistd.h>

#include "runtime/core/plat/plat.h"
#include "runtime/nvn/vulkan/exec/vk_counter.h"
#include "runtime/nvn/vulkan/exec/vk_counter_internal.h"
#include "runtime/nvn/vulkan/exec/vk_exec.h"
#include "runtime/nvn/vulkan/exec/vk_exec_state.h"
#include "runtime/nvn/vulkan/exec/vk_pass.h"
#include "runtime/nvn/vulkan/pipelines/vk_shaders.h"
#include "runtime/nvn/vulkan/device/vkq.h"
#include "tests/runtime/nvn/vulkan/vk_draw_kit.h"

namespace {

using vxt::list_writer;

constexpr uint32_t kSize = 64;

const char *kSquareVs = R"(#version 450
void main() {
    // A 10x10 pixel square at (8, 8) of a 64x64 target, as two triangles.
    const vec2 c[6] = vec2[](vec2(0, 0), vec2(1, 0), vec2(0, 1), vec2(1, 0), vec2(1, 1), vec2(0, 1));
    vec2 p = (vec2(8.0) + c[gl_VertexIndex] * 10.0) / 32.0 - 1.0;
    gl_Position = vec4(p, 0.5, 1.0);
})";
const char *kWhiteFs = R"(#version 450
layout(location = 0) out vec4 o;
void main() { o = vec4(1.0); })";

// A pipeline without dynamic state or vertex input that draws the square
// into one RGBA8 attachment.
VkPipeline square_pipeline(VkPipelineLayout *layout_out)
{
    VkShaderModule vs = vk_compile_glsl(kSquareVs, VK_STAGE_VERTEX, "square.vert");
    VkShaderModule fs = vk_compile_glsl(kWhiteFs, VK_STAGE_FRAGMENT, "white.frag");
    EXPECT_TRUE(vs && fs);
    VkPipelineLayoutCreateInfo lci{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    EXPECT_EQ(vkCreatePipelineLayout(g_vk.dev, &lci, nullptr, layout_out), VK_SUCCESS);
    VkPipelineShaderStageCreateInfo st[2] = {};
    for (int i = 0; i < 2; i++) {
        st[i].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        st[i].stage = i ? VK_SHADER_STAGE_FRAGMENT_BIT : VK_SHADER_STAGE_VERTEX_BIT;
        st[i].module = i ? fs : vs;
        st[i].pName = "main";
    }
    VkPipelineVertexInputStateCreateInfo vi{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    VkPipelineInputAssemblyStateCreateInfo ia{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkViewport vp{0, 0, (float)kSize, (float)kSize, 0, 1};
    VkRect2D sc{{0, 0}, {kSize, kSize}};
    VkPipelineViewportStateCreateInfo vps{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    vps.viewportCount = 1;
    vps.pViewports = &vp;
    vps.scissorCount = 1;
    vps.pScissors = &sc;
    VkPipelineRasterizationStateCreateInfo rs{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    rs.lineWidth = 1;
    VkPipelineMultisampleStateCreateInfo ms{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineColorBlendAttachmentState att{};
    att.colorWriteMask = 0xf;
    VkPipelineColorBlendStateCreateInfo cb{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    cb.attachmentCount = 1;
    cb.pAttachments = &att;
    const VkFormat fmt = VK_FORMAT_R8G8B8A8_UNORM;
    VkPipelineRenderingCreateInfo ri{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
    ri.colorAttachmentCount = 1;
    ri.pColorAttachmentFormats = &fmt;
    VkGraphicsPipelineCreateInfo ci{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    ci.pNext = &ri;
    ci.stageCount = 2;
    ci.pStages = st;
    ci.pVertexInputState = &vi;
    ci.pInputAssemblyState = &ia;
    ci.pViewportState = &vps;
    ci.pRasterizationState = &rs;
    ci.pMultisampleState = &ms;
    ci.pColorBlendState = &cb;
    ci.layout = *layout_out;
    VkPipeline p = VK_NULL_HANDLE;
    EXPECT_EQ(vkCreateGraphicsPipelines(g_vk.dev, VK_NULL_HANDLE, 1, &ci, nullptr, &p), VK_SUCCESS);
    vkDestroyShaderModule(g_vk.dev, vs, nullptr);
    vkDestroyShaderModule(g_vk.dev, fs, nullptr);
    return p;
}

void exec(std::initializer_list<std::pair<uint32_t, std::vector<uint64_t>>> recs)
{
    list_writer l;
    for (const auto &r : recs) l.rec(r.first, r.second);
    l.end();
    vk_exec_list(l.first(), 0);
}

struct report {
    uint64_t value, timestamp;
};
report read_report(uint64_t a) { return {nvt::peek<uint64_t>(a), nvt::peek<uint64_t>(a + 8)}; }

class VkCounterGpu : public vdk::exec_test {
protected:
    // Binds a fresh 64x64 target and opens the executor's pass on it.
    void open_pass(vdk::textures &tx)
    {
        list_writer l;
        l.rec(NVN_CMD_SET_RENDER_TARGETS, {1}, vdk::targets({tx.make(vdk::kRGBA8, kSize, kSize)}, nullptr));
        l.end();
        vk_exec_list(l.first(), 0);
        vk_pass_begin();
        ASSERT_TRUE(g_exec_vars.in_pass);
    }
    void square()
    {
        q_vkCmdBindPipeline(vk_cmd(), VK_PIPELINE_BIND_POINT_GRAPHICS, pipe);
        g_exec_bound_pipeline = VK_NULL_HANDLE;
        q_vkCmdDraw(vk_cmd(), 6, 1, 0, 0);
    }
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipe = square_pipeline(&layout);
    ~VkCounterGpu() override
    {
        renderer_flush();
        vkDestroyPipeline(g_vk.dev, pipe, nullptr);
        vkDestroyPipelineLayout(g_vk.dev, layout, nullptr);
    }
};

TEST_F(VkCounterGpu, OcclusionRunsCountExactSamples)
{
    ASSERT_TRUE(vk_occlusion_enabled());
    vdk::textures tx;
    const uint64_t a = nvt::galloc(16, 0x55), b = nvt::galloc(16, 0x55), c = nvt::galloc(16, 0x55);
    open_pass(tx);
    exec({{NVN_CMD_RESET_COUNTER, {1}}});
    square();
    exec({{NVN_CMD_REPORT_COUNTER, {1, a}}});
    EXPECT_EQ(read_report(a).value, 0x100000u) << "the placeholder until the GPU has counted";
    square();
    exec({{NVN_CMD_REPORT_COUNTER, {1, b}}});
    exec({{NVN_CMD_RESET_COUNTER, {1}}});
    square();
    // A pass break inside the run: the open query ends with the pass and a
    // new one begins with the next pass.
    vk_pass_finish(0);
    g_exec.pass_restart = 1;
    vk_pass_begin();
    square();
    exec({{NVN_CMD_REPORT_COUNTER, {1, c}}});
    vk_pass_finish(0);
    renderer_flush();
    EXPECT_EQ(read_report(a).value, 100u);
    EXPECT_EQ(read_report(b).value, 200u) << "the run goes on after a report";
    EXPECT_EQ(read_report(c).value, 200u) << "a reset starts a new run, across passes";
    EXPECT_NE(read_report(a).timestamp, 0x5555555555555555u);
}

TEST_F(VkCounterGpu, TimestampsFrozenInAFrameByDefault)
{
    ASSERT_EQ(vk_counter_mode(), 1);
    const uint64_t a = nvt::galloc(32), b = nvt::galloc(16);
    const uint64_t before = vk_ticks_of_ns(plat_now_ns());
    exec({{NVN_CMD_REPORT_COUNTER, {0, a}}});
    usleep(3000);
    exec({{NVN_CMD_REPORT_COUNTER, {0, a + 16}}, {NVN_CMD_REPORT_COUNTER, {0, b}}});
    renderer_flush();
    EXPECT_EQ(read_report(a).value, 0u);
    EXPECT_EQ(read_report(a).timestamp, read_report(a + 16).timestamp);
    EXPECT_EQ(read_report(a).timestamp, read_report(b).timestamp);
    EXPECT_NE(read_report(a).timestamp, 0u);
    EXPECT_LE(read_report(a).timestamp, before + vk_ticks_of_ns(60000000000ull)) << "host clock ticks";
}

// Children: switches read once per process.
TEST_F(VkCounterGpu, ChildSamplesWithoutCounting)
{
    if (!vkt::is_child()) GTEST_SKIP() << "runs as a child";
    vdk::textures tx;
    const uint64_t a = nvt::galloc(16);
    open_pass(tx);
    square();
    exec({{NVN_CMD_REPORT_COUNTER, {1, a}}});
    vk_pass_finish(0);
    renderer_flush();
    EXPECT_EQ(read_report(a).value, 0x100000u);
    EXPECT_NE(read_report(a).timestamp, 0u);
}

TEST_F(VkCounterGpu, ChildHostClock)
{
    if (!vkt::is_child()) GTEST_SKIP() << "runs as a child";
    ASSERT_EQ(vk_counter_mode(), 0);
    const uint64_t a = nvt::galloc(16), b = nvt::galloc(16);
    const uint64_t before = vk_ticks_of_ns(plat_now_ns());
    exec({{NVN_CMD_REPORT_COUNTER, {0, a}}});
    usleep(3000);
    exec({{NVN_CMD_REPORT_COUNTER, {0, b}}});
    const uint64_t after = vk_ticks_of_ns(plat_now_ns());
    EXPECT_GE(read_report(a).timestamp, before);
    EXPECT_GE(read_report(b).timestamp, read_report(a).timestamp + vk_ticks_of_ns(3000000));
    EXPECT_LE(read_report(b).timestamp, after);
}

TEST(VkCounterSwitches, InChildren)
{
    struct row {
        const char *test;
        std::map<std::string, std::string> env;
    } rows[] = {
        {"VkCounterGpu.ChildSamplesWithoutCounting", {{"TAVO_OCCLUSION", "0"}}},
        {"VkCounterGpu.ChildSamplesWithoutCounting", {}},
        {"VkCounterGpu.ChildHostClock", {{"TOLVENAR_VK_COUNTER", "cpu"}}},
    };
    for (const row &r : rows) {
        const auto res = vkt::run_self(r.test, r.env);
        EXPECT_EQ(res.exit_code, 0) << r.test << "\n" << res.out << res.err;
        EXPECT_NE(res.out.find("[  PASSED  ] 1 test"), std::string::npos) << res.out << res.err;
    }
}

}  // namespace
