// The post passes' shaders: every text compiles to valid SPIR-V and is a
// built-in shader of the renderer; on lavapipe
// (validation on) EASU and RCAS equal a reference computed here in double
// precision from their formulas, and SMAA leaves a flat picture alone and
// blends only along a hard diagonal edge.
#include <gtest/gtest.h>

#include <shaderc/shaderc.h>
#include <spirv-tools/libspirv.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "runtime/nvn/vulkan/pipelines/smaa_data.h"
#include "runtime/nvn/vulkan/temporal/output_scale.h"
#include "runtime/nvn/vulkan/device/vk_fatal.h"
#include "runtime/nvn/vulkan/frame/vk_post_internal.h"
#include "runtime/nvn/vulkan/pipelines/vk_post_shaders.h"
#include "runtime/nvn/vulkan/pipelines/vk_shaders.h"
#include "tests/runtime/nvn/vulkan/frame/vk_post_reference.h"
#include "tests/runtime/nvn/vulkan/vk_test_support.h"

namespace {

using namespace post_ref;

// Fragment shader names the post family must supply. The first test checks each of them.
const char *const k_names[] = {"easu.frag", "rcas.frag", "smaa_edge.frag", "smaa_weight.frag", "smaa_blend.frag"};

// Returns SPIR-V words, or an empty vector when compiling or validating fails. Compiler errors and
// validator messages are appended to log.
std::vector<uint32_t> compile(const char *text, shaderc_shader_kind kind, const char *name, std::string *log)
{
    // The compiler is created once for the process and reused by every call.
    static shaderc_compiler_t compiler = shaderc_compiler_initialize();
    shaderc_compile_options_t opts = shaderc_compile_options_initialize();
    // Targets Vulkan 1.2, the same environment the validator below uses.
    shaderc_compile_options_set_target_env(opts, shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_2);
    shaderc_compilation_result_t r =
        shaderc_compile_into_spv(compiler, text, std::strlen(text), kind, name, "main", opts);
    std::vector<uint32_t> words;
    if (shaderc_result_get_compilation_status(r) == shaderc_compilation_status_success) {
        // The result length is in bytes; SPIR-V words are 4 bytes each.
        words.resize(shaderc_result_get_length(r) / 4);
        std::memcpy(words.data(), shaderc_result_get_bytes(r), words.size() * 4);
        spvtools::SpirvTools tools(SPV_ENV_VULKAN_1_2);
        tools.SetMessageConsumer([log](spv_message_level_t, const char *, const spv_position_t &, const char *m) {
            *log += std::string("spirv-val: ") + m + "\n";
        });
        // Clearing the words makes a validation failure look the same as a compile failure to
        // callers that test for empty.
        if (!tools.Validate(words)) words.clear();
    } else {
        *log += shaderc_result_get_error_message(r);
    }
    shaderc_result_release(r);
    shaderc_compile_options_release(opts);
    return words;
}

TEST(PostShaders, EveryTextCompilesToValidSpirv)
{
    for (const char *name : k_names) {
        const char *text = vk_post_shader_text(name);
        ASSERT_NE(text, nullptr) << name;
        std::string log;
        EXPECT_FALSE(compile(text, shaderc_fragment_shader, name, &log).empty()) << name << "\n" << log;
    }
    // Names outside the post family, and non-fragment stages, have no text.
    EXPECT_EQ(vk_post_shader_text("present.frag"), nullptr);
    EXPECT_EQ(vk_post_shader_text("smaa_edge.vert"), nullptr);
    // The SMAA texts hold the whole SMAA library, assembled once.
    const std::string edge = vk_post_shader_text("smaa_edge.frag");
    EXPECT_NE(edge.find(smaa_hlsl_src), std::string::npos);
    // Comparing the returned pointers checks that the text is built once and then handed back from
    // the same storage.
    EXPECT_EQ(vk_post_shader_text("smaa_edge.frag"), vk_post_shader_text("smaa_edge.frag"));
}

// ---- a small post-pass runner on the runtime's device ----

struct rgba_image {
    vkt::image im;
    VkImageView view = VK_NULL_HANDLE;
};

// A minimal harness that creates images, runs one post pipeline per pass as a full-screen draw,
// and reads results back. Every call waits for the GPU before it returns.
struct runner {
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkSampler sampler = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkCommandPool cmd_pool = VK_NULL_HANDLE;
    // A deque keeps elements in place on push_back, so the pointers that image() returns stay
    // valid while later images are added.
    std::deque<rgba_image> images;  // stable addresses

    // Uses the post family's own set and pipeline layouts, so descriptor sets and push constants
    // match what vk_post_pipeline expects.
    runner()
    {
        vkt::device_up();
        // The post family's own layouts, as the post passes bind them.
        set_layout = vk_post_set_layout();
        layout = vk_post_layout();
        VkSamplerCreateInfo si{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
        si.magFilter = si.minFilter = VK_FILTER_LINEAR;
        si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
        // maxLod 0.25 keeps every sample on the base level. Each image here has a single level
        // anyway.
        si.maxLod = 0.25f;
        VK_CHECK(vkCreateSampler(g_vk.dev, &si, nullptr, &sampler));
        // Room for 32 sets of three combined samplers. Each pass() allocates one set and never
        // frees it, so one runner supports at most 32 passes.
        VkDescriptorPoolSize ps{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 3 * 32};
        VkDescriptorPoolCreateInfo pi{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
        pi.maxSets = 32;
        pi.poolSizeCount = 1;
        pi.pPoolSizes = &ps;
        VK_CHECK(vkCreateDescriptorPool(g_vk.dev, &pi, nullptr, &pool));
        VkCommandPoolCreateInfo ci{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
        ci.queueFamilyIndex = g_vk.queue_family;
        VK_CHECK(vkCreateCommandPool(g_vk.dev, &ci, nullptr, &cmd_pool));
    }
    ~runner()
    {
        // Waiting for idle first ensures no submitted work still uses the views, images or pools
        // destroyed below.
        vkDeviceWaitIdle(g_vk.dev);
        for (rgba_image &i : images) {
            vkDestroyImageView(g_vk.dev, i.view, nullptr);
            vkt::free_image(i.im);
        }
        vkDestroyCommandPool(g_vk.dev, cmd_pool, nullptr);
        vkDestroyDescriptorPool(g_vk.dev, pool, nullptr);
        vkDestroySampler(g_vk.dev, sampler, nullptr);
    }

    // The post family's pipeline of the fragment shader (the renderer's
    // full-screen triangle, its shader compiler, kept by the renderer).
    static VkPipeline pipeline(const char *name) { return vk_post_pipeline(name); }

    // One-shot command buffer, submitted and waited for.
    template <class F>
    void submit(F record)
    {
        VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        ai.commandPool = cmd_pool;
        ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        ai.commandBufferCount = 1;
        VkCommandBuffer cmd = VK_NULL_HANDLE;
        VK_CHECK(vkAllocateCommandBuffers(g_vk.dev, &ai, &cmd));
        VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        // The buffer is recorded once, and the fence wait below lets it be freed at once.
        bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        VK_CHECK(vkBeginCommandBuffer(cmd, &bi));
        record(cmd);
        VK_CHECK(vkEndCommandBuffer(cmd));
        VkFenceCreateInfo fi{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
        VkFence fence = VK_NULL_HANDLE;
        VK_CHECK(vkCreateFence(g_vk.dev, &fi, nullptr, &fence));
        VkSubmitInfo s{VK_STRUCTURE_TYPE_SUBMIT_INFO};
        s.commandBufferCount = 1;
        s.pCommandBuffers = &cmd;
        VK_CHECK(vkQueueSubmit(g_vk.queue, 1, &s, fence));
        // Blocking here makes every submit complete in order. Staging and readback buffers can be
        // freed or read right after the call.
        VK_CHECK(vkWaitForFences(g_vk.dev, 1, &fence, VK_TRUE, UINT64_MAX));
        vkDestroyFence(g_vk.dev, fence, nullptr);
        vkFreeCommandBuffers(g_vk.dev, cmd_pool, 1, &cmd);
    }

    // One broad barrier over all stages and memory. Images stay in the general layout, so no
    // layout transitions are needed, only this visibility between successive writes and reads.
    static void full_barrier(VkCommandBuffer cmd)
    {
        VkMemoryBarrier2 mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
        mb.srcStageMask = mb.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        mb.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
        mb.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
        VkDependencyInfo di{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
        di.memoryBarrierCount = 1;
        di.pMemoryBarriers = &mb;
        g_vk.pipeline_barrier2(cmd, &di);
    }

    // An image in the general layout, with bytes (w x h texels of
    // bytes_per_texel) when given.
    rgba_image *image(uint32_t w, uint32_t h, VkFormat format, const uint8_t *bytes = nullptr, size_t texel = 4)
    {
        rgba_image out;
        VkImageUsageFlags usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                  VK_IMAGE_USAGE_SAMPLED_BIT;
        // Only RGBA8 images are render targets. The R8 and R8G8 lookup textures are only sampled.
        if (format == VK_FORMAT_R8G8B8A8_UNORM) usage |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
        out.im = vkt::make_image(w, h, 1, 1, format, usage);
        VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        vi.image = out.im.img;
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vi.format = format;
        vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        VK_CHECK(vkCreateImageView(g_vk.dev, &vi, nullptr, &out.view));
        vkt::buffer staging;
        if (bytes) {
            // The staging size is w*h*texel, with 4 bytes for RGBA, 2 for the area texture and 1
            // for the search texture.
            staging = vkt::make_buffer((uint64_t)w * h * texel);
            std::memcpy(staging.mapped, bytes, staging.size);
        }
        submit([&](VkCommandBuffer cmd) {
            vkt::image_to_general(cmd, out.im);
            // Without bytes the image is only moved to the general layout; its contents stay
            // undefined until a pass writes it.
            if (!bytes) return;
            full_barrier(cmd);
            VkBufferImageCopy r{};
            r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            r.imageExtent = {w, h, 1};
            vkCmdCopyBufferToImage(cmd, staging.buf, out.im.img, VK_IMAGE_LAYOUT_GENERAL, 1, &r);
        });
        // Freeing is safe only because submit has already waited on its fence.
        if (bytes) vkt::free_buffer(staging);
        // A copy of the handles is stored and the caller gets a pointer into the deque, which the
        // destructor later cleans up.
        images.push_back(out);
        return &images.back();
    }

    // One post pass into target; false when its pipeline could not be made.
    bool pass(const char *name, const std::vector<const rgba_image *> &inputs, const rgba_image &target,
              const float push[8], bool clear)
    {
        VkPipeline p = pipeline(name);
        // A missing pipeline is reported as false, and the tests turn that into a failed
        // assertion.
        if (!p) return false;
        VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
        ai.descriptorPool = pool;
        ai.descriptorSetCount = 1;
        ai.pSetLayouts = &set_layout;
        VkDescriptorSet set = VK_NULL_HANDLE;
        VK_CHECK(vkAllocateDescriptorSets(g_vk.dev, &ai, &set));
        VkDescriptorImageInfo ii[3] = {};
        VkWriteDescriptorSet w[3] = {};
        // All three bindings are always written. For example, EASU with one input binds src three
        // times.
        for (size_t i = 0; i < 3; i++) {
            // Unused bindings get the first input.
            const rgba_image *in = inputs[i < inputs.size() ? i : 0];
            ii[i] = {sampler, in->view, VK_IMAGE_LAYOUT_GENERAL};
            w[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
            w[i].dstSet = set;
            w[i].dstBinding = (uint32_t)i;
            w[i].descriptorCount = 1;
            w[i].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
            w[i].pImageInfo = &ii[i];
        }
        vkUpdateDescriptorSets(g_vk.dev, 3, w, 0, nullptr);
        submit([&](VkCommandBuffer cmd) {
            full_barrier(cmd);
            VkRenderingAttachmentInfo ca{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
            ca.imageView = target.view;
            ca.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
            // The attachment info is zeroed apart from sType, so a clear uses colour (0,0,0,0).
            // The SMAA edge and weight passes clear their targets; the other passes skip it.
            ca.loadOp = clear ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_DONT_CARE;
            ca.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
            VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
            ri.renderArea = {{0, 0}, {target.im.w, target.im.h}};
            ri.layerCount = 1;
            ri.colorAttachmentCount = 1;
            ri.pColorAttachments = &ca;
            g_vk.begin_rendering(cmd, &ri);
            vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, p);
            vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &set, 0, nullptr);
            VkViewport v{0, 0, (float)target.im.w, (float)target.im.h, 0, 1};
            vkCmdSetViewport(cmd, 0, 1, &v);
            vkCmdSetScissor(cmd, 0, 1, &ri.renderArea);
            // 32 bytes is the eight floats each caller provides.
            vkCmdPushConstants(cmd, layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, 32, push);
            // Three vertices and no vertex buffer: the renderer's full-screen triangle covers the
            // render area.
            vkCmdDraw(cmd, 3, 1, 0, 0);
            g_vk.end_rendering(cmd);
        });
        return true;
    }

    std::vector<uint8_t> read(const rgba_image &img)
    {
        // The readback buffer assumes 4 bytes per texel, so read() is meant for the RGBA8 images.
        vkt::buffer b = vkt::make_buffer((uint64_t)img.im.w * img.im.h * 4);
        submit([&](VkCommandBuffer cmd) {
            full_barrier(cmd);
            VkBufferImageCopy r{};
            r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            r.imageExtent = {img.im.w, img.im.h, 1};
            vkCmdCopyImageToBuffer(cmd, img.im.img, VK_IMAGE_LAYOUT_GENERAL, b.buf, 1, &r);
        });
        // The bytes come out tightly packed, row by row, in the same layout as picture::rgba.
        std::vector<uint8_t> out((const uint8_t *)b.mapped, (const uint8_t *)b.mapped + b.size);
        vkt::free_buffer(b);
        return out;
    }
};

class PostPasses : public testing::Test {
protected:
    void SetUp() override
    {
        vkt::device_up();
        // Tests are skipped rather than failed on machines without a Vulkan device.
        if (!g_vk.dev) GTEST_SKIP() << "no Vulkan device";
    }
    // After each test, validation must have reported nothing.
    void TearDown() override { vkt::expect_validation_clean(); }
};

TEST_F(PostPasses, EasuAndRcasEqualTheirReference)
{
    runner r;
    // An exact 2x upscale, so sx = sy = 0.5.
    const int iw = 960, ih = 540, ow = 1920, oh = 1080;
    const picture pic = test_picture(iw, ih);
    rgba_image *src = r.image(iw, ih, VK_FORMAT_R8G8B8A8_UNORM, pic.rgba.data());
    rgba_image *up = r.image(ow, oh, VK_FORMAT_R8G8B8A8_UNORM);
    const double sx = (double)iw / ow, sy = (double)ih / oh;
    // The push layout is scale, then offset (0.5*0.5 - 0.5 = -0.25 in each direction), then input
    // size. These are the same terms easu_pixel uses for px and py.
    const float easu_push[8] = {(float)sx, (float)sy, (float)(0.5 * sx - 0.5), (float)(0.5 * sy - 0.5), iw, ih, 0, 0};
    ASSERT_TRUE(r.pass("easu.frag", {src}, *up, easu_push, false));
    picture easu;
    easu.w = ow;
    easu.h = oh;
    easu.rgba = r.read(*up);
    size_t off = 0, bad_alpha = 0;
    // Up to 1920*1080/1000 = 2073 pixels may exceed 2/255.
    compare(easu.rgba, ow, oh, [&](int x, int y, double *out) { easu_pixel(pic, x, y, sx, sy, out); }, &off, &bad_alpha);
    EXPECT_LE(off, (size_t)ow * oh / 1000) << "EASU pixels off by more than 2/255";
    EXPECT_EQ(bad_alpha, 0u);
    // Not a plain copy of the nearest texel: the checker and the edges are
    // filtered, so the output holds values the input never had.
    size_t new_values = 0;
    for (size_t i = 0; i < easu.rgba.size(); i += 4)
        new_values += easu.rgba[i] != 20 && easu.rgba[i] != 230 && easu.rgba[i] != 250 && easu.rgba[i] != 10;
    // Pixels whose red value is not one of 20, 230, 250 or 10 must exceed a third of the output,
    // 691200.
    EXPECT_GT(new_values, (size_t)ow * oh / 3);

    // RCAS on the EASU output, at the default FSR 1 sharpness 0.9 and at 0.
    for (const double sharpness : {0.9, 0.0}) {
        SCOPED_TRACE(sharpness);
        // 0.9 gives 2^-0.2 ≈ 0.8706 and 0 gives 0.25, so sharpness 0 still runs RCAS here.
        const double amount = std::exp2(2 * sharpness - 2);
        rgba_image *sharp = r.image(ow, oh, VK_FORMAT_R8G8B8A8_UNORM);
        // RCAS reads the amount from the first slot and the output size from slots 4 and 5.
        const float rcas_push[8] = {(float)amount, 0, 0, 0, ow, oh, 0, 0};
        ASSERT_TRUE(r.pass("rcas.frag", {up}, *sharp, rcas_push, false));
        const std::vector<uint8_t> got = r.read(*sharp);
        // The reference sharpens the GPU's own 8-bit EASU result, not the double-precision one, so
        // EASU deviations do not count against RCAS.
        compare(got, ow, oh, [&](int x, int y, double *out) { rcas_pixel(easu, x, y, amount, out); }, &off, &bad_alpha);
        EXPECT_LE(off, (size_t)ow * oh / 1000) << "RCAS pixels off by more than 2/255";
        EXPECT_EQ(bad_alpha, 0u);
        size_t changed = 0;
        // The count covers the red channel only.
        for (size_t i = 0; i < got.size(); i += 4) changed += got[i] != easu.rgba[i];
        EXPECT_GT(changed, (size_t)1000) << "sharpening changes the edges";
    }
}

struct smaa_run {
    std::vector<uint8_t> out;
    bool ok = false;
};

// Runs SMAA's three passes. Edges come from the source, weights come from the edges plus the area
// and search lookup textures, and the blend mixes the source by those weights. The && stops at the
// first pass whose pipeline is missing and leaves ok false.
smaa_run run_smaa(runner &r, const picture &pic)
{
    smaa_run res;
    const uint32_t w = pic.w, h = pic.h;
    rgba_image *src = r.image(w, h, VK_FORMAT_R8G8B8A8_UNORM, pic.rgba.data());
    // The area texture has 2 bytes per texel and the search texture 1, matching their formats.
    rgba_image *area = r.image(SMAA_AREA_TEX_WIDTH, SMAA_AREA_TEX_HEIGHT, VK_FORMAT_R8G8_UNORM, smaa_area_tex(), 2);
    rgba_image *search =
        r.image(SMAA_SEARCH_TEX_WIDTH, SMAA_SEARCH_TEX_HEIGHT, VK_FORMAT_R8_UNORM, smaa_search_tex(), 1);
    rgba_image *edges = r.image(w, h, VK_FORMAT_R8G8B8A8_UNORM);
    rgba_image *weights = r.image(w, h, VK_FORMAT_R8G8B8A8_UNORM);
    rgba_image *out = r.image(w, h, VK_FORMAT_R8G8B8A8_UNORM);
    // Reciprocal size, then size: 1/64 and 64 for a 64-pixel width, in the first four floats.
    const float push[8] = {1.0f / w, 1.0f / h, (float)w, (float)h, 0, 0, 0, 0};
    res.ok = r.pass("smaa_edge.frag", {src}, *edges, push, true) &&
             r.pass("smaa_weight.frag", {edges, area, search}, *weights, push, true) &&
             r.pass("smaa_blend.frag", {src, weights}, *out, push, false);
    if (res.ok) res.out = r.read(*out);
    return res;
}

TEST_F(PostPasses, SmaaLeavesAFlatPictureAlone)
{
    runner r;
    const picture flat = make_picture(64, 48, [](int, int, uint8_t *q) {
        q[0] = 120;
        q[1] = 60;
        q[2] = 200;
    });
    const smaa_run s = run_smaa(r, flat);
    ASSERT_TRUE(s.ok);
    // The comparison is byte-exact, alpha included, so even a one-level change anywhere fails.
    EXPECT_EQ(s.out, flat.rgba);
}

// A shallow black-to-white diagonal: the pixels along it are blended, every
// pixel three or more away from it keeps its value.
TEST_F(PostPasses, SmaaBlendsAHardDiagonalEdgeOnly)
{
    runner r;
    // y = 0.4x + 12 rises 38.4 rows across the 96-pixel width, from 12 to 50.4, so it stays inside
    // the 64 rows.
    auto line = [](double x) { return 0.4 * x + 12.0; };
    const picture edge =
        make_picture(96, 64, [&](int x, int y, uint8_t *q) { q[0] = q[1] = q[2] = y + 0.5 > line(x + 0.5) ? 255 : 0; });
    const smaa_run s = run_smaa(r, edge);
    ASSERT_TRUE(s.ok);
    size_t changed = 0, far_changed = 0;
    for (int y = 0; y < edge.h; y++)
        for (int x = 0; x < edge.w; x++) {
            const size_t i = ((size_t)y * edge.w + x) * 4;
            if (std::memcmp(&s.out[i], &edge.rgba[i], 3) == 0) continue;
            changed++;
            // Distance from the pixel's centre to the line, in pixels.
            const double d = std::fabs((y + 0.5) - line(x + 0.5)) / std::sqrt(1 + 0.4 * 0.4);
            far_changed += d >= 3.0;
        }
    // More than 48 changed pixels are required, half the width.
    EXPECT_GT(changed, (size_t)edge.w / 2) << "the edge is blended along its length";
    EXPECT_EQ(far_changed, 0u);
    // Blending must not touch alpha, so every output alpha stays 255.
    for (size_t i = 3; i < s.out.size(); i += 4) ASSERT_EQ(s.out[i], 255) << i / 4;
}

}  // namespace
