// Shader resource binding on lavapipe with validation. A compute shader
// reads the constant buffers that vk_bind_stage binds and stores what it saw
// into guest memory through the imported heap, so every check reads real
// descriptors: the driver constant buffer's records per stage (group counts,
// uniform and storage buffer records), the program's constants after its
// code, the zero buffer, a buffer bound smaller than the shader reads
// (zero-filled), and the per-submission descriptor-set cache.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "runtime/core/plat/plat.h"
#include "runtime/nvn/nvn.h"
#include "runtime/nvn/texdata/nvn_formats.h"
#include "runtime/nvn/nvn_pools.h"
#include "runtime/nvn/nvn_program.h"
#include "runtime/nvn/nvn_texture.h"
#include "runtime/nvn/texdata/tegra_layout.h"
#include "runtime/nvn/vulkan/device/vk_frames.h"
#include "runtime/nvn/vulkan/frame/vk_render_worker.h"
#include "runtime/nvn/vulkan/exec/vk_alias.h"
#include "runtime/nvn/vulkan/draw/vk_bind.h"
#include "runtime/nvn/vulkan/draw/vk_bind_internal.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/exec/vk_exec.h"
#include "runtime/nvn/vulkan/exec/vk_exec_state.h"
#include "runtime/nvn/vulkan/exec/vk_gmem.h"
#include "runtime/nvn/vulkan/frame/vk_tex_release.h"
#include "runtime/nvn/vulkan/pipelines/vk_shaders.h"
#include "runtime/nvn/vulkan/textures/vk_tex_upload_internal.h"
#include "runtime/nvn/vulkan/textures/vk_texture.h"
#include "tests/runtime/nvn/vulkan/gmem_test_kit.h"
#include "tests/runtime/nvn/vulkan/vk_exec_lists.h"
#include "tests/runtime/nvn/vulkan/vk_tex_kit.h"

namespace {

using gmt::kHeap;

constexpr uint64_t kOut = 0x8000;  // heap offset of the shader's output
constexpr int kWords = 128;

// out[4 i .. 4 i + 3] = one uvec4 per probe, in this order.
const char *kShader = R"(#version 450
layout(local_size_x = 1) in;
layout(std140, set = 0, binding = 0) uniform CB0 { uvec4 cb0[128]; };
layout(std140, set = 0, binding = 1) uniform CB1 { uvec4 cb1[1]; };
layout(std140, set = 0, binding = 2) uniform CB2 { uvec4 cb2[16]; };
layout(std140, set = 0, binding = 3) uniform CB3 { uvec4 cb3[256]; };
layout(std430, set = 0, binding = 17) buffer GMem { uint w[]; } gmem_;
layout(std140, set = 0, binding = 18) uniform RScale { vec4 rscale[129]; };
layout(set = 0, binding = 32) uniform sampler2D t0;
layout(set = 0, binding = 33) uniform sampler2D t1;
layout(set = 0, binding = 34) uniform sampler2D t2;
layout(push_constant) uniform P { uvec4 r[2]; } pc;
void put(uint i, uvec4 v) { uint o = 0x2000u + 4u * i; gmem_.w[o] = v.x; gmem_.w[o + 1u] = v.y; gmem_.w[o + 2u] = v.z; gmem_.w[o + 3u] = v.w; }
void main() {
  for (uint i = 0u; i < 6u; i++) put(i, cb0[pc.r[i / 4u][i % 4u]]);
  put(6u, cb1[0]);
  put(7u, cb2[15]);
  put(8u, cb3[0]);
  put(9u, cb3[63]);
  put(10u, cb3[64]);
  put(11u, cb3[255]);
  put(12u, uvec4(texelFetch(t0, ivec2(1, 1), 0) * 255.0 + 0.5));
  put(13u, uvec4(texelFetch(t1, ivec2(0, 0), 0) * 255.0 + 0.5));
  put(14u, uvec4(texelFetch(t2, ivec2(0, 0), 0) * 255.0 + 0.5));
  put(15u, floatBitsToUint(rscale[0]));
  put(16u, floatBitsToUint(rscale[1]));
}
)";

struct compute_kit {
    std::vector<vk_binding_entry> bindings;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipe = VK_NULL_HANDLE;

    explicit compute_kit(const char *source = kShader)
    {
        size_t n = 0;
        uint32_t *w = vk_glsl_to_spirv(source, VK_STAGE_COMPUTE, "bind_probe.comp", &n);
        EXPECT_NE(w, nullptr);
        bindings.resize(32);
        bindings.resize(vk_reflect(w, n, bindings.data(), 32));
        VkShaderModule m = vk_module(w, n);
        std::free(w);
        set_layout = vk_set_layout(bindings.data(), (uint32_t)bindings.size(), 0, VK_SHADER_STAGE_COMPUTE_BIT);
        VkPushConstantRange pr{VK_SHADER_STAGE_COMPUTE_BIT, 0, 32};
        VkPipelineLayoutCreateInfo li{};
        li.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        li.setLayoutCount = 1;
        li.pSetLayouts = &set_layout;
        li.pushConstantRangeCount = 1;
        li.pPushConstantRanges = &pr;
        EXPECT_EQ(vkCreatePipelineLayout(g_vk.dev, &li, nullptr, &layout), VK_SUCCESS);
        VkComputePipelineCreateInfo ci{};
        ci.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
        ci.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
        ci.stage.module = m;
        ci.stage.pName = "main";
        ci.layout = layout;
        EXPECT_EQ(vkCreateComputePipelines(g_vk.dev, VK_NULL_HANDLE, 1, &ci, nullptr, &pipe), VK_SUCCESS);
        vkDestroyShaderModule(g_vk.dev, m, nullptr);
    }

    // Binds the set and runs the probe; returns what it stored.
    std::vector<uint32_t> run(VkDescriptorSet set, const uint32_t rows[8])
    {
        std::memset(reinterpret_cast<void *>(kHeap + kOut), 0xee, kWords * 4);
        VkCommandBuffer cb = vk_cmd();
        vk_full_barrier(cb);
        q_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipe);
        q_vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &set, 0, nullptr);
        q_vkCmdPushConstants(cb, layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, 32, rows);
        q_vkCmdDispatch(cb, 1, 1, 1);
        vk_full_barrier(cb);
        renderer_flush();
        std::vector<uint32_t> out(kWords);
        std::memcpy(out.data(), reinterpret_cast<const void *>(kHeap + kOut), kWords * 4);
        return out;
    }
};

std::vector<uint32_t> row_of(const std::vector<uint32_t> &out, int i) { return {out.begin() + 4 * i, out.begin() + 4 * i + 4}; }
std::vector<uint32_t> range_row(uint64_t address, uint32_t size)
{
    return {(uint32_t)address, (uint32_t)(address >> 32), size, 0};
}

class VkBind : public testing::Test {
protected:
    static compute_kit *kit;
    static uint64_t guest;
    static void SetUpTestSuite()
    {
        vkt::device_up();
        gmt::heap_size(1 << 20);
        kit = new compute_kit();
        guest = 0x7190000000ull;
        plat_commit(guest, 1 << 20);
    }
    void SetUp() override
    {
        renderer_flush();
        vk_exec_defaults();
        std::memset(&res, 0, sizeof res);
        res.cbuf_size[0] = 2048;  // the probe reads the whole driver buffer
        res.cbuf_size[1] = 16;
        res.cbuf_size[3] = 4096;
        // Constants after 256 bytes of code; a 1024-byte buffer for cb3.
        code = {};
        code.code = guest;
        code.code_size = 256;
        code.const_size = 16;
        const uint32_t consts[4] = {11, 22, 33, 44};
        std::memcpy(reinterpret_cast<void *>(guest + 256), consts, 16);
        for (uint32_t i = 0; i < 1024 / 4; i++) gmt::poke<uint32_t>(guest + 0x1000 + 4 * i, 0x300 + i);
        // What lies past the bound 1024 bytes must not reach the shader.
        std::memset(reinterpret_cast<void *>(guest + 0x1400), 0x5a, 4096);
    }
    vk_bind_request request(int stage, const uint32_t *groups = nullptr)
    {
        vk_bind_request q{};
        q.bindings = kit->bindings.data();
        q.binding_count = (uint32_t)kit->bindings.size();
        q.layout = kit->set_layout;
        q.set = 0;
        q.stage = stage;
        q.result = &res;
        q.code = &code;
        q.groups = groups;
        return q;
    }
    maxwell_result res;
    nvn_program_stage code;
};
compute_kit *VkBind::kit;
uint64_t VkBind::guest;

TEST_F(VkBind, ComputeDriverBufferAndConstantBuffers)
{
    const uint64_t storage = kHeap + 0x1000, uniform = guest + 0x1000;
    g_exec.uniform_buffers[5][3] = {uniform, 1024};
    g_exec.storage_buffers[5][0] = {storage, 64};
    g_exec.storage_buffers[5][15] = {storage + 0x100, 0x123456789ull};  // sizes are 32-bit in the record
    const uint32_t groups[3] = {7, 8, 9};
    const vk_bind_request q = request(5, groups);
    VkDescriptorSet set = vk_bind_stage(&q);
    ASSERT_NE(set, VK_NULL_HANDLE);
    const uint32_t rows[8] = {512 / 16, (528 + 16 * 3) / 16, 784 / 16, (784 + 16 * 15) / 16, (528 + 16 * 4) / 16, 0, 0, 0};
    const std::vector<uint32_t> out = kit->run(set, rows);
    EXPECT_EQ(row_of(out, 0), (std::vector<uint32_t>{7, 8, 9, 0})) << "group counts at 512";
    EXPECT_EQ(row_of(out, 1), range_row(uniform, 1024)) << "uniform buffer 3 at 528 + 48";
    EXPECT_EQ(row_of(out, 2), range_row(storage, 64)) << "storage buffer 0 at 784";
    EXPECT_EQ(row_of(out, 3), range_row(storage + 0x100, 0xffffffffu)) << "storage buffer 15, its size saturated";
    EXPECT_EQ(row_of(out, 4), range_row(0, 0)) << "unbound uniform buffer 4";
    EXPECT_EQ(row_of(out, 6), (std::vector<uint32_t>{11, 22, 33, 44})) << "cb1: the constants after the code";
    EXPECT_EQ(row_of(out, 7), (std::vector<uint32_t>{0, 0, 0, 0})) << "cb2 is zeros";
    EXPECT_EQ(row_of(out, 8), (std::vector<uint32_t>{0x300, 0x301, 0x302, 0x303}));
    EXPECT_EQ(row_of(out, 9), (std::vector<uint32_t>{0x3fc, 0x3fd, 0x3fe, 0x3ff})) << "last bound row";
    EXPECT_EQ(row_of(out, 10), (std::vector<uint32_t>{0, 0, 0, 0})) << "past the bound 1024 bytes: zeros";
    EXPECT_EQ(row_of(out, 11), (std::vector<uint32_t>{0, 0, 0, 0}));
    vkt::expect_validation_clean();
}

// Graphics stages: storage buffer k at B + 272 + 16 k, B = 1024 for the
// fragment stage and 0 for the others.
TEST_F(VkBind, GraphicsStorageRecordsPerStage)
{
    struct row {
        int stage;
        int k;
        uint32_t byte;
    };
    const row rows[] = {{0, 0, 272}, {0, 5, 272 + 80}, {1, 0, 1024 + 272}, {1, 15, 1024 + 272 + 240}, {2, 3, 272 + 48}};
    for (const row &r : rows) {
        vk_exec_defaults();
        const uint64_t a = kHeap + 0x10000 + 0x100 * r.k;
        g_exec.storage_buffers[r.stage][r.k] = {a, 0x40u + r.k};
        const vk_bind_request q = request(r.stage);
        VkDescriptorSet set = vk_bind_stage(&q);
        ASSERT_NE(set, VK_NULL_HANDLE);
        const uint32_t probe[8] = {r.byte / 16, 512 / 16, r.stage == 1 ? 272u / 16 : (1024u + 272) / 16, 0, 0, 0, 0, 0};
        const std::vector<uint32_t> out = kit->run(set, probe);
        EXPECT_EQ(row_of(out, 0), range_row(a, 0x40u + r.k)) << "stage " << r.stage << " k " << r.k;
        EXPECT_EQ(row_of(out, 1), range_row(0, 0)) << "no group counts outside compute";
        EXPECT_EQ(row_of(out, 2), range_row(0, 0)) << "the other stage group's records stay empty";
    }
    vkt::expect_validation_clean();
}

TEST_F(VkBind, LikeBindingsShareOneSetPerSubmission)
{
    g_exec.uniform_buffers[5][3] = {guest + 0x1000, 1024};
    const uint32_t groups[3] = {1, 1, 1};
    const vk_bind_request q = request(5, groups);
    vk_bind_counts c0, c1, c2, c3;
    vk_bind_counters(&c0);
    VkDescriptorSet first = vk_bind_stage(&q);
    for (int i = 1; i < 100; i++) ASSERT_EQ(vk_bind_stage(&q), first) << i;
    vk_bind_counters(&c1);
    EXPECT_EQ(c1.set_updates - c0.set_updates, 1u) << "one set update for 100 like draws";
    EXPECT_EQ(c1.set_hits - c0.set_hits, 99u);

    // Other bindings are another set; a new submission writes sets again.
    g_exec.uniform_buffers[5][3] = {guest + 0x1400, 1024};
    vk_bind_stage(&q);
    vk_bind_counters(&c2);
    EXPECT_EQ(c2.set_updates - c1.set_updates, 1u);
    vk_full_barrier(vk_cmd());
    renderer_flush();
    vk_bind_stage(&q);
    vk_bind_counters(&c3);
    EXPECT_EQ(c3.set_updates - c2.set_updates, 1u);
    renderer_flush();
    vkt::expect_validation_clean();
}

TEST_F(VkBind, ConstantBufferOutsideTheGuestWindowRefusesTheStage)
{
    g_exec.uniform_buffers[5][3] = {0x1000, 4096};
    const vk_bind_request q = request(5);
    vk_bind_counts c0, c1;
    vk_bind_counters(&c0);
    EXPECT_EQ(vk_bind_stage(&q), VK_NULL_HANDLE);
    vk_bind_counters(&c1);
    EXPECT_EQ(c1.cb_skips - c0.cb_skips, 1u);
    code.code = 0x7320000000ull - 128;  // constants would run past the window
    g_exec.uniform_buffers[5][3] = {};
    EXPECT_EQ(vk_bind_stage(&q), VK_NULL_HANDLE);
}

// The executor's texture pool: four entries, the texture in entry 2.
void bind_pool_with_slot_2(nvn_texture *t)
{
    static nvn_texture_pool_entry entries[4];
    std::memset(entries, 0, sizeof entries);
    entries[2].texture = (uint64_t)t;
    static nvn_pool pool;
    pool = {0, 4, entries};
    g_exec.texture_pool = (uint64_t)&pool;
}

// Texture units through the texture pool: unit 1's handle names pool entry
// 2 (an RGBA8 texture cleared to a known colour), unit 2's an empty entry,
// and binding 34 lies past the translation's two texture slots. RScale's
// first rows carry the resolution record and unit 0's scales.
// An RGBA8 4x4 texture cleared to (1, 0.5, 0.25, 0), made once.
nvn_texture *cleared_texture()
{
    static vdk::tex_box box;
    nvn_texture *t = box.t();
    if (t->width) return t;
    t->address = nvt::galloc(vdk::describe_2d(t, vdk::kRGBA8, 4, 4));
    vxt::list_writer l;
    std::vector<uint8_t> colour(16);
    const float c[4] = {1.0f, 0.5f, 0.25f, 0.0f};
    std::memcpy(colour.data(), c, 16);
    l.rec(NVN_CMD_SET_RENDER_TARGETS, {1}, vdk::targets({t}, nullptr));
    l.rec(NVN_CMD_CLEAR_COLOR, {0, 0, 15}, colour);
    l.end();
    backend_execute(l.first());
    vk_pass_finish(0);
    return t;
}

TEST_F(VkBind, TextureUnitsThroughThePool)
{
    nvn_texture *t = cleared_texture();
    vk_exec_defaults();
    bind_pool_with_slot_2(t);
    g_exec.texture_units[5][1] = 2;
    g_exec.texture_units[5][2] = 0;
    res.tex_count = 2;
    res.tex[0].handle_offset = 32 + 8 * 1;
    res.tex[0].type = 1;
    res.tex[1].handle_offset = 32 + 8 * 2;
    res.tex[1].type = 1;
    vk_bind_request q = request(5);
    const float resolution[4] = {0.5f, 2.0f, 3.0f, 4.0f};
    q.resolution = resolution;
    VkDescriptorSet set = vk_bind_stage(&q);
    ASSERT_NE(set, VK_NULL_HANDLE);
    const uint32_t rows[8] = {};
    const std::vector<uint32_t> out = kit->run(set, rows);
    EXPECT_EQ(row_of(out, 12), (std::vector<uint32_t>{255, 128, 64, 0})) << "the pool's texture";
    EXPECT_EQ(row_of(out, 13), (std::vector<uint32_t>{0, 0, 0, 0})) << "an empty entry samples a dummy";
    EXPECT_EQ(row_of(out, 14), (std::vector<uint32_t>{0, 0, 0, 0})) << "past the slots: a dummy";
    float r0[4], r1[4];
    std::memcpy(r0, &out[4 * 15], 16);
    std::memcpy(r1, &out[4 * 16], 16);
    EXPECT_EQ(std::vector<float>(r0, r0 + 4), std::vector<float>(resolution, resolution + 4));
    EXPECT_EQ(std::vector<float>(r1, r1 + 4), (std::vector<float>{1.0f, 1.0f, 0.0f, 0.0f})) << "unit 0 unscaled";
    struct nvn_texture *bound = vk_unit_texture(5, &res.tex[0]);
    EXPECT_EQ(bound, t);
    EXPECT_EQ(vk_unit_texture(5, &res.tex[1]), nullptr);
    vkt::expect_validation_clean();
    renderer_flush();
}

// A shader that samples the 2D texture as 3D gets a dummy and one line per
// (shader, stage, unit, pool slot, type).
TEST_F(VkBind, TextureTypeMismatchSaidOnce)
{
    nvn_texture *t = cleared_texture();
    vk_exec_defaults();
    bind_pool_with_slot_2(t);
    g_exec.texture_units[5][1] = 2;
    maxwell_tex_slot slot{};
    slot.handle_offset = 40;
    slot.type = 2;
    vk_tex_desc d;
    float scale[2];
    uint32_t size[2];
    testing::internal::CaptureStderr();
    vk_bind_texture(5, &slot, &d, scale, size);
    vk_bind_texture(5, &slot, &d, scale, size);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(d.view, VK_NULL_HANDLE);
    EXPECT_EQ(size[0], 4u);
    EXPECT_EQ(gmt::count_of(err, "[tex-fix] tipo incompatible (textura dummy): stage 5 unit 1 pool slot 2, shader type 2, "
                                 "texture target "),
              1u)
        << err;
    renderer_flush();
}

// TAVO_TRACE_CB=2 on a debug frame: the bound constant buffers, the full
// rows of fragment buffers and the fragment stage's storage buffers.
TEST(VkBindChild, TraceCb)
{
    if (!vkt::is_child()) GTEST_SKIP() << "run by VkBindTrace";
    vkt::device_up();
    gmt::heap_size(1 << 20);
    compute_kit kit;
    vk_exec_defaults();
    const uint64_t guest = 0x71a0000000ull;
    plat_commit(guest, 1 << 16);
    const float f[8] = {1.5f, 2.0f, -3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f};
    std::memcpy(reinterpret_cast<void *>(guest), f, sizeof f);
    gmt::poke<uint32_t>(kHeap + 0x40, 0xfeedf00du);
    g_exec.uniform_buffers[1][3] = {guest, 32};
    g_exec.storage_buffers[1][2] = {kHeap + 0x40, 16};
    maxwell_result res{};
    res.cbuf_size[3] = 32;
    vk_bind_request q{};
    q.bindings = kit.bindings.data();
    q.binding_count = (uint32_t)kit.bindings.size();
    q.layout = kit.set_layout;
    q.stage = 1;
    q.result = &res;
    g_debug_frame = 1;
    EXPECT_NE(vk_bind_stage(&q), VK_NULL_HANDLE);
    g_debug_frame = 0;
    renderer_flush();
}

TEST(VkBindTrace, TraceCbLines)
{
    if (vkt::is_child()) GTEST_SKIP();
    const std::string err = gmt::child("VkBindChild.TraceCb", {{"TAVO_TRACE_CB", "2"}});
    EXPECT_EQ(gmt::count_of(err, "[cb] stage 1 k 3 addr 71a0000000 size 32 : 1.5 2 -3 4\n"), 1u) << err;
    EXPECT_EQ(gmt::count_of(err, "[cbfull] k 3 size 32 (pass "), 1u) << err;
    EXPECT_EQ(gmt::count_of(err, "[cbfull]   1:          5          6          7          8\n"), 1u) << err;
    EXPECT_EQ(gmt::count_of(err, "[sbuf] pass "), 1u) << err;
    EXPECT_EQ(gmt::count_of(err, " stage 1 s2 addr 7240000040 size 16 : feedf00d 00000000"), 1u) << err;
}

// The stage memo: a stage bound again in one submission with the same
// inputs takes its last set without building it; each input changed
// between two binds must reach the shader. Resolved textures are passed
// (as the draw does for the fragment stage) so that the memo applies.
TEST_F(VkBind, StageMemoSeesEveryInputChange)
{
    struct memo_case {
        const char *what;
        std::function<void(vk_bind_request &)> change;
        uint32_t cb0_row; /* the driver buffer row the probe's row 0 reads */
        int row;
        std::vector<uint32_t> want;
    };
    static uint32_t groups[3];
    static float resolution[4];
    const std::vector<memo_case> cases = {
        {"uniform buffer 3 rebound", [](vk_bind_request &) { g_exec.uniform_buffers[5][3] = {guest + 0x1400, 1024}; },
         0, 8, {0x5a5a5a5a, 0x5a5a5a5a, 0x5a5a5a5a, 0x5a5a5a5a}},
        {"guest bytes after a generation bump",
         [](vk_bind_request &) {
             for (uint32_t i = 0; i < 4; i++) gmt::poke<uint32_t>(guest + 0x1000 + 4 * i, 0xc0de0000u + i);
             vk_gmem_generation_bump();
         },
         0, 8, {0xc0de0000u, 0xc0de0001u, 0xc0de0002u, 0xc0de0003u}},
        {"group counts", [](vk_bind_request &q) { groups[0] = 2, groups[1] = 3, groups[2] = 4, q.groups = groups; },
         512 / 16, 0, {2, 3, 4, 0}},
        {"storage buffer record", [](vk_bind_request &) { g_exec.storage_buffers[5][0] = {kHeap + 0x100, 64}; },
         784 / 16, 0, {(uint32_t)(kHeap + 0x100), (uint32_t)((kHeap + 0x100) >> 32), 64, 0}},
        {"resolution record",
         [](vk_bind_request &q) { resolution[0] = 0.5f, resolution[1] = 0.25f, q.resolution = resolution; }, 0, 15,
         {0x3f000000u, 0x3e800000u, 0, 0}},
    };
    static const vk_tex_desc none[1] = {};
    for (const memo_case &c : cases) {
        SetUp();
        g_exec.uniform_buffers[5][3] = {guest + 0x1000, 1024};
        groups[0] = groups[1] = groups[2] = 1;
        vk_bind_request q = request(5, groups);
        q.textures = none;
        ASSERT_NE(vk_bind_stage(&q), VK_NULL_HANDLE) << c.what;
        vk_bind_counts c0, c1;
        vk_bind_counters(&c0);
        EXPECT_NE(vk_bind_stage(&q), VK_NULL_HANDLE);
        vk_bind_counters(&c1);
        EXPECT_EQ(c1.set_hits - c0.set_hits, 1u) << c.what << ": like binds share the set";
        c.change(q);
        const VkDescriptorSet set = vk_bind_stage(&q);
        ASSERT_NE(set, VK_NULL_HANDLE) << c.what;
        const uint32_t rows[8] = {c.cb0_row};
        EXPECT_EQ(row_of(kit->run(set, rows), c.row), c.want) << c.what;
    }
    vkt::expect_validation_clean();
}

// Image units through the pool: the image slot's handle at 288 + 8 k names
// the texture; the probe loads one texel and stores another through the
// storage view, and a formatted access on RGBA8 is audited once.
const char *kImageShader = R"(#version 450
layout(local_size_x = 1) in;
layout(set = 0, binding = 100, r32ui) uniform uimage2D i0;
layout(std430, set = 0, binding = 17) buffer GMem { uint w[]; } gmem_;
void main() {
  gmem_.w[0x2000u] = imageLoad(i0, ivec2(1, 1)).x;
  imageStore(i0, ivec2(0, 0), uvec4(0x11223344u));
}
)";

TEST_F(VkBind, ImageUnitsThroughThePool)
{
    nvn_texture *t = cleared_texture();
    ASSERT_TRUE(vk_tex_add_storage(t, vk_cmd()) || (t->backend && t->backend->storage));
    static compute_kit image_kit(kImageShader);
    vk_exec_defaults();
    bind_pool_with_slot_2(t);
    g_exec.image_units[5][0] = 2;
    res.tex_count = 1;
    res.tex[0].handle_offset = 288;
    res.tex[0].type = 1;
    res.tex[0].image = 1;
    vk_bind_request q = request(5);
    q.bindings = image_kit.bindings.data();
    q.binding_count = (uint32_t)image_kit.bindings.size();
    q.layout = image_kit.set_layout;
    VkDescriptorSet set = vk_bind_stage(&q);
    ASSERT_NE(set, VK_NULL_HANDLE);
    const uint32_t rows[8] = {};
    const std::vector<uint32_t> out = image_kit.run(set, rows);
    EXPECT_EQ(out[0], 0x004080ffu) << "texel (1, 1) of the cleared RGBA8 image as raw bits";

    // The stored texel, read back through the sampled probe.
    vk_exec_defaults();
    bind_pool_with_slot_2(t);
    g_exec.texture_units[5][1] = 2;
    std::memset(&res, 0, sizeof res);
    res.cbuf_size[0] = 2048;
    res.tex_count = 2;  // t0 reads texel (1, 1), t1 texel (0, 0), both of unit 1
    res.tex[0].handle_offset = res.tex[1].handle_offset = 40;
    res.tex[0].type = res.tex[1].type = 1;
    const vk_bind_request s = request(5);
    const uint32_t none[8] = {};
    const std::vector<uint32_t> seen = kit->run(vk_bind_stage(&s), none);
    EXPECT_EQ(row_of(seen, 12), (std::vector<uint32_t>{255, 128, 64, 0})) << "texel (1, 1) unchanged";
    EXPECT_EQ(row_of(seen, 13), (std::vector<uint32_t>{0x44, 0x33, 0x22, 0x11})) << "texel (0, 0) stored";

    // Formatted access on a non-integer image: said once.
    vk_exec_defaults();
    bind_pool_with_slot_2(t);
    g_exec.image_units[5][0] = 2;
    res.tex[0] = {};
    res.tex[0].handle_offset = 288;
    res.tex[0].type = 1;
    res.tex[0].image = 1;
    res.tex[0].image_components = 1;
    testing::internal::CaptureStderr();
    vk_bind_stage(&q);
    vk_bind_stage(&q);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(gmt::count_of(err, "[audit] SULD/SUST formatted (P) mode on non-integer image fmt 0x25 (vk "), 1u) << err;
    renderer_flush();
    vkt::expect_validation_clean();
}

// The texture view memo. A texture sampled from guest memory: a unit bound
// again in the same frame takes the memo's view; in the next frame the
// unit must see the texels the game wrote in between, and a view dropped
// (the view generation) or an alias made in between must not be served.
uint64_t g_test_frame = 1;
uint64_t test_frame(void) { return g_test_frame; }

// An RGBA8 4x4 2D texture read from guest memory, every texel `rgba`.
struct guest_texture {
    alignas(16) uint8_t box[256] = {};
    nvn_texture *t = reinterpret_cast<nvn_texture *>(box);
    explicit guest_texture(uint32_t format = 37)
    {
        t->target = NVN_TARGET_2D;
        t->format = format;
        t->width = t->height = 4;
        t->depth = t->levels = 1;
        for (int i = 0; i < 4; i++) t->swizzle[i] = (uint8_t)(2 + i);
        t->layout.format = nvn_format_info(format);
        t->layout.width = t->layout.height = 4;
        t->layout.depth = t->layout.layers = t->layout.levels = 1;
        tegra_layout_init(&t->layout);
        t->address = nvt::galloc(tegra_total_size(&t->layout));
    }
    void fill(uint32_t rgba)
    {
        for (uint64_t i = 0; i < tegra_total_size(&t->layout) / 4; i++) gmt::poke<uint32_t>(t->address + 4 * i, rgba);
    }
    ~guest_texture() { backend_texture_destroyed((uint64_t)t); }
};

class VkBindMemo : public VkBind {
protected:
    void SetUp() override
    {
        VkBind::SetUp();
        vk_tex_frame_source(test_frame);
        g_test_frame += 100;
        setenv("TAVO_TEX_EXACT", "1", 1);  // every frame checks the texels
    }
    void TearDown() override
    {
        unsetenv("TAVO_TEX_EXACT");
        vk_tex_frame_source(nullptr);
        vk_alias_reset();
        renderer_flush();
        vkt::expect_validation_clean();
    }
    // Unit 1 names pool entry 2, which holds t.
    void bind_unit(nvn_texture *t)
    {
        vk_exec_defaults();
        bind_pool_with_slot_2(t);
        g_exec.texture_units[5][1] = 2;
        res.tex_count = 1;
        res.tex[0].handle_offset = 40;
        res.tex[0].type = 1;
    }
    std::vector<uint32_t> sampled()
    {
        const vk_bind_request q = request(5);
        const uint32_t rows[8] = {};
        return row_of(kit->run(vk_bind_stage(&q), rows), 12);
    }
    VkImageView view_of_unit()
    {
        vk_tex_desc d;
        float scale[2];
        uint32_t size[2];
        vk_bind_texture(5, &res.tex[0], &d, scale, size);
        return d.view;
    }
};

TEST_F(VkBindMemo, ChangedTexelsReachTheNextFrame)
{
    guest_texture g;
    g.fill(0x04030201u);
    bind_unit(g.t);
    EXPECT_EQ(sampled(), (std::vector<uint32_t>{1, 2, 3, 4}));
    const uint64_t hits = vk_view_memo_hits();
    EXPECT_NE(view_of_unit(), VK_NULL_HANDLE);
    EXPECT_EQ(vk_view_memo_hits(), hits + 1) << "the same unit again in the frame: the memo's view";

    g.fill(0x40302010u);
    g_test_frame++;
    EXPECT_EQ(sampled(), (std::vector<uint32_t>{0x10, 0x20, 0x30, 0x40})) << "the next frame sees the new texels";
}

TEST_F(VkBindMemo, DroppedViewsAreNotServed)
{
    guest_texture g;
    g.fill(0x04030201u);
    bind_unit(g.t);
    const VkImageView first = view_of_unit();
    ASSERT_NE(first, VK_NULL_HANDLE);
    EXPECT_EQ(view_of_unit(), first);
    vk_views_forget(g.t->backend);  // the view is destroyed once the GPU is done
    const VkImageView again = view_of_unit();
    EXPECT_NE(again, first) << "a dropped view served from the memo";
    EXPECT_EQ(sampled(), (std::vector<uint32_t>{1, 2, 3, 4}));
}

TEST_F(VkBindMemo, AliasMadeInTheFrameIsFollowed)
{
    guest_texture src(50), dst(50);  // two D16 depth textures of one size
    vk_tex(src.t, 1);
    vk_tex(dst.t, 1);
    bind_unit(src.t);
    const VkImageView source_view = view_of_unit();
    bind_unit(dst.t);
    const VkImageView own = view_of_unit();
    ASSERT_NE(own, source_view);
    ASSERT_EQ(vk_alias_try(src.t, dst.t), 1);
    EXPECT_EQ(view_of_unit(), source_view) << "the destination reads the source's image while the alias holds";
}

// TOLVENAR_VK_NO_TEX_MEMO: every bind makes its view through vk_view.
TEST(VkBindChild, NoTexMemo)
{
    if (!vkt::is_child()) GTEST_SKIP() << "run by VkBindMemoSwitch";
    vkt::device_up();
    guest_texture g;
    g.fill(1);
    alignas(16) static nvn_texture_pool_entry entry;
    entry.texture = (uint64_t)g.t;
    uint8_t mismatch;
    const uint64_t hits = vk_view_memo_hits();
    EXPECT_NE(vk_view_memo(g.t, &entry, 1, &mismatch), VK_NULL_HANDLE);
    EXPECT_NE(vk_view_memo(g.t, &entry, 1, &mismatch), VK_NULL_HANDLE);
    EXPECT_EQ(vk_view_memo_hits(), hits);
    renderer_flush();
}

TEST(VkBindMemoSwitch, OffByEnvironment)
{
    if (vkt::is_child()) GTEST_SKIP();
    gmt::child("VkBindChild.NoTexMemo", {{"TOLVENAR_VK_NO_TEX_MEMO", "1"}});
}

}  // namespace
