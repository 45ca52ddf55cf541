#pragma once
// Render targets for the executor's GPU tests (clears and copies, draws,
// compute, counters): NVN texture records in test memory with guest storage,
// bound through hand-written lists and read back from their Vulkan images,
// the fixture those tests share, and programs of the demo's shaders.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

extern "C" {
#include "demo/gamelib/demo_shaders.h"
}
#include "runtime/nvn/nvn_program.h"
#include "runtime/nvn/vulkan/exec/vk_exec_state.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/textures/vk_texture.h"
#include "runtime/nvn/vulkan/device/vkq.h"
#include "tests/runtime/nvn/vulkan/vk_exec_lists.h"
#include "tests/runtime/nvn/vulkan/vk_test_support.h"
#include "tests/runtime/nvn/vulkan/vk_tex_kit.h"

namespace vdk {

// Textures that live until clear() or the end of the test, their backend
// images destroyed once the GPU is done with them.
class textures {
public:
    ~textures() { clear(); }
    nvn_texture *make(uint32_t format, uint32_t w, uint32_t h)
    {
        boxes_.push_back(std::make_unique<tex_box>());
        nvn_texture *t = boxes_.back()->t();
        t->address = nvt::galloc(describe_2d(t, format, w, h));
        return t;
    }
    void clear()
    {
        if (boxes_.empty()) return;
        renderer_flush();
        for (auto &b : boxes_) backend_texture_destroyed((uint64_t)b->t());
        renderer_flush();
        vk_collect_dead();
        boxes_.clear();
    }

private:
    std::vector<std::unique_ptr<tex_box>> boxes_;
};

// The texels of one aspect of the texture's image, after everything submitted.
inline std::vector<uint8_t> read_texels(nvn_texture *t, VkImageAspectFlags aspect, uint32_t bytes_per_texel)
{
    renderer_flush();
    vk_tex_backend *b = t->backend;
    EXPECT_NE(b, nullptr);
    if (!b) return {};
    const uint64_t size = (uint64_t)b->width * b->height * bytes_per_texel;
    vkt::buffer buf = vkt::make_buffer(size);
    VkCommandBuffer cb = vk_cmd();
    vk_full_barrier(cb);
    VkBufferImageCopy c{};
    c.imageSubresource = {aspect, 0, 0, 1};
    c.imageExtent = {b->width, b->height, 1};
    q_vkCmdCopyImageToBuffer(cb, b->image, VK_IMAGE_LAYOUT_GENERAL, buf.buf, 1, &c);
    vk_full_barrier(cb);
    renderer_flush();
    std::vector<uint8_t> out(size);
    std::memcpy(out.data(), buf.mapped, size);
    vkt::free_buffer(buf);
    return out;
}

// The texels of a colour image (4 bytes each).
inline std::vector<uint8_t> read_rgba8(nvn_texture *t) { return read_texels(t, VK_IMAGE_ASPECT_COLOR_BIT, 4); }

// A copy of n bytes at p, to compare guest memory with what a test expects.
inline std::vector<uint8_t> bytes(const void *p, size_t n)
{
    std::vector<uint8_t> out(n);
    std::memcpy(out.data(), p, n);
    return out;
}

// The device once per suite, the executor's defaults before each test and
// nothing reported by validation after it.
class exec_test : public testing::Test {
protected:
    static void SetUpTestSuite() { vkt::device_up(); }
    void SetUp() override
    {
        renderer_flush();
        vk_exec_defaults();
    }
    void TearDown() override
    {
        renderer_flush();
        vkt::expect_validation_clean();
    }
};

// A program of two demo shaders (vertex, fragment) copied into guest memory;
// the tests that use it build demo/gamelib/demo_shaders.c.
struct demo_program {
    nvn_program p{};
    live_object live{NVN_HOST_PROGRAM, &p};
    demo_program(const char *vs_name, const char *fs_name)
    {
        const demo_shader *sh[2] = {demo_shader_find(vs_name), demo_shader_find(fs_name)};
        for (int s = 0; s < 2; s++) {
            const uint64_t code = nvt::galloc(sh[s]->size + 256);
            std::memcpy(reinterpret_cast<void *>(code), sh[s]->code, sh[s]->size);
            p.stages[s].stage = (uint32_t)s;
            p.stages[s].code = code;
            p.stages[s].code_size = sh[s]->size;
            p.stages[s].code_hash = nvn_program_code_hash(sh[s]->code, sh[s]->size, 0);
        }
        p.stage_mask = 3;
    }
};

}  // namespace vdk
